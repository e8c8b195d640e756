// The media layer's door for screens: the media place, broadcasts and watches in it, code rooms,
// voice chat.
export {
  claimMediaPlace,
  isBroadcastAnnounced,
  leaveMediaPlace,
  mediaPlaceStore,
  registerVoiceSession,
  releaseMediaPlaceIfIdle,
  startBroadcast,
  stopAllWatching,
  stopBroadcastByButton,
  telemetryRoomKind,
  watchBroadcast,
  watchingPeerIdFor,
  type MediaPlace,
  type MediaPlaceKind,
  type VoiceRegistration,
} from "./place/place";
export { setExcludedApp, switchPresentation } from "./broadcast/broadcast";
export { stopWatching } from "./watch/watch";
export { codeRoomPlace, createCodeRoom, isCodeRoomCode, isCodeRoomCodeFormat, joinCodeRoom, leaveCodeRoom } from "./codeRoom/codeRoom";
export { roomStore, mediaEventsStore, type RoomMediaState, type WatchedVideo, type ViewerEntry, type MediaEvent } from "./roomMedia/store";
export {
  joinVoice,
  leaveVoice,
  setVoiceMuted,
  setMicMonitor,
  voiceStore,
  VoiceSettingsDialog,
  VoiceVolumeControl,
  type VoiceState,
  type VoiceStatus,
} from "./voice";
