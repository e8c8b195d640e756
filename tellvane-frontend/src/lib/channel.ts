// Release channel as the host injected it, the backend addresses it decides, and the points
// where the channel-switch flow and the signed-in user's permission plug in.
import { channelAddresses } from "./config";
import { desktopPlatform, type ReleaseChannel } from "./platform";

export type { ReleaseChannel };

export function releaseChannel(): ReleaseChannel {
  return typeof window !== "undefined" && window.__TELLVANE_CHANNEL__ === "beta" ? "beta" : "stable";
}

export function apiBase(): string {
  return channelAddresses[releaseChannel()].apiBase;
}

export function webBase(): string {
  return channelAddresses[releaseChannel()].webBase;
}

export function hostAllowsChannelSwitch(): boolean {
  return typeof window !== "undefined" && window.__TELLVANE_CHANNEL_SWITCH__ === true;
}

export function channelSwitchAllowed(userFlag: boolean | null | undefined): boolean {
  return hostAllowsChannelSwitch() || releaseChannel() === "beta" || userFlag === true;
}

export interface ChannelSwitchRequest {
  target: ReleaseChannel;
  inviteCode?: string;
}

export interface ChannelHooks {
  /** Asks for a channel switch (the app dialogs replace this with their confirmation flow). */
  requestChannelSwitch: (request: ChannelSwitchRequest) => void;
  /** React hook: the signed-in user's `canSwitchChannel` (the session layer replaces this). */
  useCanSwitchChannel: () => boolean | null | undefined;
}

export const channelHooks: ChannelHooks = {
  requestChannelSwitch: ({ target }) => {
    if (target !== releaseChannel()) desktopPlatform.setChannel(target).catch(() => {});
  },
  useCanSwitchChannel: () => false,
};

export function setChannelHooks(hooks: Partial<ChannelHooks>): void {
  Object.assign(channelHooks, hooks);
}
