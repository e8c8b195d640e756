// The channel switch flow: the pending request, the switch itself and the invitation kept
// across the restart.
import { create } from "zustand";
import { useMe } from "../lib/api";
import { releaseChannel, setChannelHooks, type ChannelSwitchRequest } from "../lib/channel";
import { writeLog } from "../lib/log";
import { desktopPlatform } from "../lib/platform";

export type { ChannelSwitchRequest };

export const PENDING_INVITE_KEY = "tellvane-pending-invite";

export const channelSwitchStore = create<{ request: ChannelSwitchRequest | null }>(() => ({ request: null }));

export function requestChannelSwitch(request: ChannelSwitchRequest): void {
  if (request.target !== releaseChannel() || request.inviteCode) channelSwitchStore.setState({ request });
}

export function clearChannelSwitchRequest(): void {
  channelSwitchStore.setState({ request: null });
}

export async function switchChannel(request: ChannelSwitchRequest): Promise<void> {
  clearChannelSwitchRequest();
  writeLog("info", "Trocando o canal para " + request.target + (request.inviteCode ? " para abrir um convite" : ""));
  if (request.inviteCode) {
    try {
      localStorage.setItem(PENDING_INVITE_KEY, JSON.stringify({ code: request.inviteCode, channel: request.target }));
    } catch {
      // the invitation just will not open by itself after the restart
    }
  }
  try {
    await desktopPlatform.setChannel(request.target);
  } catch (error) {
    try {
      localStorage.removeItem(PENDING_INVITE_KEY);
    } catch {
      // nothing kept
    }
    writeLog("warn", "Não foi possível trocar o canal", error);
    throw error;
  }
}

export function takePendingInvite(): string | null {
  try {
    const raw = localStorage.getItem(PENDING_INVITE_KEY);
    localStorage.removeItem(PENDING_INVITE_KEY);
    if (!raw) return null;
    const value = JSON.parse(raw) as { code?: unknown; channel?: unknown } | null;
    if (!value || typeof value !== "object") return null;
    if (value.channel !== releaseChannel()) return null;
    return typeof value.code === "string" && /^[A-Za-z0-9]{10}$/.test(value.code) ? value.code : null;
  } catch {
    return null;
  }
}

function useCanSwitchChannel(): boolean | null | undefined {
  const me = useMe().data;
  return me ? me.canSwitchChannel : undefined;
}

setChannelHooks({ requestChannelSwitch, useCanSwitchChannel });
