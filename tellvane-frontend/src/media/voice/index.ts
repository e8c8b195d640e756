// Voice: the call (join, leave, mute), the microphone chain, the native microphone, the
// suppressors, the voice store and the settings views.
export { ChainFallbackError, openMicInput, type MicChainInfo, type MicHandlers, type MicInput } from "./chain";
export {
  ECHO_CHOICES,
  NOISE_CHOICES,
  noiseLatencyMs,
  normalizeVoiceInput,
  voiceComboAllowed,
  type EchoChoice,
  type NoiseChoice,
  type VoiceChoice,
} from "./choices";
export { nativeMic, openNativeMic, type MicConfig, type NativeMic, type NativeMicStats } from "./nativeMic";
export { setDeepFilterNetLoader, type DeepFilterNetLoader, type DeepFilterNetOptions, type DeepFilterNetWorklet } from "./suppressors";
export {
  currentMicInfo,
  currentMicLevel,
  micMonitor,
  setMicMonitor,
  setSessionMicSource,
  voiceStore,
  type VoiceState,
  type VoiceStatus,
} from "./store";
export { installVoice, joinVoice, leaveVoice, setVoiceMuted } from "./session";
export { mungeOpusFmtp } from "./opusFmtp";
export { VoiceSettingsDialog } from "./VoiceSettingsDialog";
export { VoiceVolumeControl } from "./VoiceVolumeControl";
