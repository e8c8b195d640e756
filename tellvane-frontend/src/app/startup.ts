// Start-up steps: error handlers, crash and update reports, IPv6 probe, the H.264
// preference, start-up telemetry, legacy confirmation links and invitation deep links.
import { i18nMessage, i18nReady, currentLocale } from "../i18n";
import { inviteEnvChannel, inviteEnvMatchesChannel, releaseChannel } from "../lib/api";
import { setAppStatus, setIpv6Missing, useAppStore } from "../lib/appStore";
import { ERROR_SOURCE_HOST, ERROR_SOURCE_PAGE, IPV6_PROBE_URL } from "../lib/config";
import { appVersionReady, setLogRoom, writeLog } from "../lib/log";
import { desktopPlatform, type UpdateStatus } from "../lib/platform";
import { describeBroadcastSettings } from "../lib/settings";
import { SETTINGS_KEY } from "../lib/settingsStorage";
import { describeThrown, replayTelemetryQueue, reportPageError, sendUsageEvent } from "../lib/telemetry";
import { requestChannelSwitch } from "./channelSwitch";

export const UPDATE_REPORTED_KEY = "tellvane-update-reported";
const IPV6_TIMEOUT_MS = 3_000;

// ---- H.264 preference ----

function isVideo(track: MediaStreamTrack | null | undefined): boolean {
  return !!track && track.kind === "video";
}

export function preferH264(pc: RTCPeerConnection): void {
  const caps = typeof RTCRtpSender !== "undefined" && RTCRtpSender.getCapabilities ? RTCRtpSender.getCapabilities("video") : null;
  if (!caps || !caps.codecs || caps.codecs.length === 0) return;
  const h264 = caps.codecs.filter((c) => c.mimeType === "video/H264");
  const others = caps.codecs.filter((c) => c.mimeType !== "video/H264");
  const ordered = [...h264, ...others];
  for (const transceiver of pc.getTransceivers()) {
    const track = transceiver.sender.track ?? transceiver.receiver.track;
    if (!isVideo(track)) continue;
    try {
      transceiver.setCodecPreferences(ordered);
    } catch {
      // a transceiver that refuses keeps its own order
    }
  }
}

let h264Installed = false;

export function installH264Preference(): void {
  if (h264Installed || typeof RTCPeerConnection === "undefined") return;
  h264Installed = true;
  const proto = RTCPeerConnection.prototype;
  const addTrack = proto.addTrack;
  proto.addTrack = function (this: RTCPeerConnection, ...args: Parameters<typeof addTrack>) {
    const sender = addTrack.apply(this, args);
    if (isVideo(sender.track)) preferH264(this);
    return sender;
  } as typeof addTrack;
  const setRemoteDescription = proto.setRemoteDescription;
  proto.setRemoteDescription = async function (this: RTCPeerConnection, ...args: Parameters<typeof setRemoteDescription>) {
    const result = await (setRemoteDescription as (...a: unknown[]) => Promise<void>).apply(this, args);
    preferH264(this);
    return result;
  } as typeof setRemoteDescription;
}

// ---- reports at start ----

function statusOnError(message: string): void {
  if (!useAppStore.getState().inRoom) setAppStatus(i18nMessage("room.status.unexpected", { error: message }));
}

function installErrorHandlers(): void {
  window.addEventListener("error", (event: ErrorEvent) => {
    const message = event.message || String(event);
    writeLog("error", "Erro inesperado:", event.message || event);
    statusOnError(message);
    if (event.error !== undefined && event.error !== null) {
      const described = describeThrown(event.error);
      void reportPageError(ERROR_SOURCE_PAGE, "error", described.message, described.stack);
    } else {
      void reportPageError(ERROR_SOURCE_PAGE, "error", message, null);
    }
  });
  window.addEventListener("unhandledrejection", (event: PromiseRejectionEvent) => {
    const reason = event.reason;
    const text = reason instanceof Error ? reason.message : String(reason);
    writeLog("error", "Promise rejeitada:", reason instanceof Error ? reason.message : reason);
    statusOnError(text);
    const described = describeThrown(reason);
    void reportPageError(ERROR_SOURCE_PAGE, "unhandledrejection", described.message, described.stack);
  });
}

function reportLastPanic(): void {
  desktopPlatform
    .takeLastPanic()
    .then((panic) => {
      if (!panic) return;
      writeLog("warn", "O app fechou por um erro na última vez:", panic.message);
      void reportPageError(ERROR_SOURCE_HOST, "panic", panic.message, panic.location ?? null);
    })
    .catch(() => {});
}

export function probeIpv6(url = IPV6_PROBE_URL): Promise<void> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), IPV6_TIMEOUT_MS);
  return fetch(url, { mode: "no-cors", cache: "no-store", signal: controller.signal, credentials: "omit" })
    .then(
      () => {
        writeLog("info", "IPv6 detectado");
      },
      () => {
        writeLog("warn", "IPv6 não detectado");
        setIpv6Missing(true);
      },
    )
    .finally(() => clearTimeout(timer));
}

function reportFirstRun(profileUsedBefore: boolean): void {
  desktopPlatform
    .takeFirstRun()
    .then((first) => {
      if (first !== true) return;
      if (profileUsedBefore) {
        writeLog("info", "Primeira abertura nesta pasta, mas com dados de antes: não conta como instalação");
        return;
      }
      writeLog("info", "Primeira abertura do app nesta pasta: instalação nova");
      sendUsageEvent({ event: "app_installed", channel: releaseChannel() });
    })
    .catch(() => {});
}

function reportFinishedUpdate(): void {
  let decided = false;
  let unlisten: (() => void) | null = null;
  const decide = (status: UpdateStatus | null) => {
    if (decided || !status || !status.currentVersion) return;
    decided = true;
    unlisten?.();
    const version = status.installedVersion || status.failedVersion;
    if (!version) return;
    try {
      if (sessionStorage.getItem(UPDATE_REPORTED_KEY)) return;
    } catch {
      // unreadable: report anyway
    }
    try {
      sessionStorage.setItem(UPDATE_REPORTED_KEY, "1");
    } catch {
      // the report still goes out
    }
    const event: Record<string, unknown> = { event: "update_finished", outcome: status.installedVersion ? "installed" : "failed" };
    if (status.previousVersion) event.from = status.previousVersion;
    event.to = version;
    event.channel = releaseChannel();
    sendUsageEvent(event as { event: string });
  };
  desktopPlatform.updates
    .onStatus(decide)
    .then((remove) => {
      if (decided) remove();
      else unlisten = remove;
    })
    .catch(() => {});
  desktopPlatform.updates.status().then(decide, () => {});
}

// ---- startApp ----

let started = false;

export function startApp(): void {
  if (started) return;
  started = true;
  let fromLanding = false;
  try {
    const url = new URL(location.href);
    if (url.searchParams.has("from")) {
      fromLanding = url.searchParams.get("from") === "landing";
      url.searchParams.delete("from");
      history.replaceState(history.state, "", url.pathname + url.search + url.hash);
    }
  } catch {
    // an address without a query
  }
  let profileUsedBefore = false;
  try {
    profileUsedBefore = localStorage.getItem(SETTINGS_KEY) !== null;
  } catch {
    profileUsedBefore = false;
  }
  installH264Preference();
  installErrorHandlers();
  reportLastPanic();
  document.addEventListener("visibilitychange", () => {
    writeLog("info", document.hidden ? "Página oculta (minimizada, coberta ou em outra aba)" : "Página visível");
  });
  setLogRoom("");
  void probeIpv6();
  void appVersionReady.then(() => {
    writeLog("info", "Configurações de transmissão:", describeBroadcastSettings());
    void i18nReady.then(() => {
      const event: Record<string, unknown> = {
        event: "app_opened",
        channel: releaseChannel(),
        device: desktopPlatform.deviceKind(),
        language: currentLocale(),
      };
      if (fromLanding) event.from = "landing";
      sendUsageEvent(event as { event: string });
    });
    reportFinishedUpdate();
    reportFirstRun(profileUsedBefore);
    void replayTelemetryQueue();
  });
}

// ---- addresses ----

/** Rewrites an old confirmation link (`/#access_token=...`) to `/confirmar-email`. */
export function rewriteLegacyConfirmationLink(): void {
  if (location.pathname !== "/" || !location.hash.includes("=")) return;
  const fragment = new URLSearchParams(location.hash.slice(1));
  const type = fragment.get("type");
  let result: string | null = null;
  if (fragment.has("error_code") || fragment.has("error")) result = "invalid";
  else if (fragment.has("access_token") && (type === "signup" || type === "email_change")) result = "confirmed";
  else if (fragment.has("message")) result = "pending";
  if (!result) return;
  writeLog("info", "Link de confirmação antigo: " + result);
  const query = new URLSearchParams({ result });
  if (type === "email_change") query.set("type", "email_change");
  history.replaceState(null, "", `/confirmar-email?${query.toString()}`);
}

const DEEP_LINK = /^[a-z-]+:\/\/convite\/([A-Za-z0-9]{10})\/?(?:\?env=([a-z]+))?$/;

export interface DeepLinkNavigation {
  navigateToInvite: (code: string) => void;
}

export function handleDeepLinkWith(url: string, nav: DeepLinkNavigation): void {
  const match = DEEP_LINK.exec(url);
  if (!match) {
    writeLog("info", "Link do app não reconhecido");
    return;
  }
  const [, code, env] = match;
  writeLog("info", "Convite aberto pelo link do app" + (env ? ` (${env})` : ""));
  if (inviteEnvMatchesChannel(env)) {
    nav.navigateToInvite(code);
    return;
  }
  writeLog("warn", "Convite de outro ambiente: pedindo para trocar de canal");
  requestChannelSwitch({ target: inviteEnvChannel(env), inviteCode: code });
}
