// What keeps the media place in reach while another page is on screen: the docks above the
// shell's page content and the floating mini player.
export { BroadcastDock } from "./BroadcastDock";
export { LEFT_VOICE_FROM_DOCK, VoiceDock } from "./VoiceDock";
export { MiniPlayer, STOPPED_IN_MINI_PLAYER } from "./MiniPlayer";
export { PlaceLink, placeRoute, useOtherMediaPlace, type PlaceLinkProps } from "./place";
export * from "./geometry";
