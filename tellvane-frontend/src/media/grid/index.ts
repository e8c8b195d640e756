// The video grid and the small pieces the media screens share on their stage.
export { VideoGrid, LayoutSwitch } from "./VideoGrid";
export { VideoTile, type VideoTileProps } from "./VideoTile";
export { RotateHint } from "./RotateHint";
export { ViewerAvatars, type ViewerAvatarsProps } from "./ViewerAvatars";
export { StagePlaceholder, type StagePlaceholderProps, type LiveEntry } from "./StagePlaceholder";
export { ViewerEventsOverlay } from "./ViewerEventsOverlay";
export { focusTile, toggleFullscreen, canFullscreen, enterVideoFullscreen, togglePictureInPicture } from "./tileActions";
export { planGrid, viewTransitionName, type GridPlan, type TileRole, type VideoLayout } from "./layout";
