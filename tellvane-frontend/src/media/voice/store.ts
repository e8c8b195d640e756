// The voice store and the session's microphone as the settings dialog reads them. The voice
// session plugs its microphone in with `setSessionMicSource`; without one both readers give null.
import { create } from "zustand";
import { uiStore } from "@/lib/settings";
import type { MicChainInfo, MicInput } from "./chain";
import { voiceDevices } from "./choices";

export type VoiceStatus = "off" | "joining" | "on";

export interface VoiceState {
  status: VoiceStatus;
  roomId: string | null;
  voiceId: string | null;
  muted: boolean;
  /** Voice id → talking; the user's own entry is `me`. */
  speaking: Record<string, boolean>;
}

export const initialVoiceState: VoiceState = { status: "off", roomId: null, voiceId: null, muted: false, speaking: {} };

export const voiceStore = create<VoiceState>()(() => ({ ...initialVoiceState }));

/** Whether the user wants to hear the own microphone (set by the settings dialog). */
export const micMonitor = { on: false };

let sessionMic: () => MicInput | null = () => null;

/** The voice session's microphone, read on each call (null: no session). */
export function setSessionMicSource(source: (() => MicInput | null) | null): void {
  sessionMic = source ?? (() => null);
}

export const chosenOutputId = (): string => voiceDevices(uiStore.getState().voiceInput).outputId;

export function setMicMonitor(on: boolean): void {
  micMonitor.on = on;
  sessionMic()?.setMonitor(on, chosenOutputId());
}

export const currentMicInfo = (): MicChainInfo | null => sessionMic()?.info() ?? null;
export const currentMicLevel = (): number | null => sessionMic()?.level() ?? null;
