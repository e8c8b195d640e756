// The code-room screen and the pieces the social room page reuses.
export { RoomScreen, codeRoomShortcutRows, SIDEBAR_HIDDEN_KEY } from "./RoomScreen";
export { RoomStatusBanner, useCountdown, bannerLine, secondsLeft } from "./RoomStatusBanner";
export { ShortcutsDialog, type ShortcutRow } from "./ShortcutsDialog";
export {
  BroadcastSettingsDialog,
  BroadcastSettingsForm,
  excludedAppChoices,
  appLabel,
  type BroadcastSettingsDialogProps,
  type BroadcastSettingsFormProps,
} from "./BroadcastSettingsDialog";
export { useShareScreenCheck } from "./useShareScreenCheck";
export { LiveIndicator } from "./LiveIndicator";
export { BroadcastControls, BroadcastToggle, type BroadcastToggleProps } from "./BroadcastControls";
export { CodeRoomPeopleList } from "./CodeRoomPeopleList";
export { CodeRoomStage } from "./CodeRoomStage";
