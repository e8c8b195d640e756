// App-wide pieces of the root layout: channel switch dialog, problem report dialog, tray
// quit dialog with the tray hint, update banner with release notes, and the toast view.
import { AlertCircleIcon, CheckCircle2Icon, DownloadIcon, TriangleAlertIcon, XIcon } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { t } from "../i18n";
import { getRoomLinks, isAnythingActive, useAnythingActive } from "../lib/activity";
import { channelSwitchAllowed, releaseChannel, runPageHideHandlers, useMe } from "../lib/api";
import {
  closeReport,
  fetchReporterToken,
  hideToast,
  reportEndpoint,
  requestRoomLogs,
  sendProblemReport,
  showToast,
  useAppStore,
  type Toast,
} from "../lib/appStore";
import { DOWNLOAD_PAGE_URL } from "../lib/config";
import { writeLog } from "../lib/log";
import { desktopPlatform, type UpdateStatus } from "../lib/platform";
import { sendUsageEvent } from "../lib/telemetry";
import { createTurnstileWidget, type TurnstileHandle } from "../lib/turnstile";
import { Button, cn, Dialog, DialogFooter, iconButtonClass, Textarea } from "../ui";
import { channelSwitchStore, clearChannelSwitchRequest, switchChannel } from "./channelSwitch";

// ---- channel switch ----

export function ChannelSwitchDialog() {
  const { t } = useTranslation();
  const request = channelSwitchStore((s) => s.request);
  const me = useMe();
  const active = useAnythingActive();
  const code = request?.inviteCode;
  const meLoading = me.data === undefined && me.isPending;
  const refused = !!request && !!code && !meLoading && !channelSwitchAllowed(me.data?.canSwitchChannel);
  const silent = !!request && !code && !active;

  useEffect(() => {
    if (!request) return;
    if (refused) {
      clearChannelSwitchRequest();
      showToast(t("invites.otherChannelStaging"), "error");
    } else if (silent) {
      switchChannel(request).catch(() => showToast(t("channel.failed"), "error"));
    }
  }, [request, refused, silent, t]);

  const open = !!request && !(code && meLoading) && !refused && !silent;
  const perform = () => {
    if (request) switchChannel(request).catch(() => showToast(t("channel.failed"), "error"));
  };
  const target = request?.target ?? "stable";
  return (
    <Dialog
      open={open}
      onOpenChange={(next) => {
        if (!next) clearChannelSwitchRequest();
      }}
      title={t(code ? "channel.inviteTitle" : "channel.switchTitle")}
    >
      <div data-slot="channel-switch" className="space-y-2 text-body text-muted-foreground">
        {code ? (
          <>
            <p>{t(target === "beta" ? "channel.inviteToBeta" : "channel.inviteToStable")}</p>
            <p>{t("channel.otherAccount")}</p>
          </>
        ) : (
          <p>{t(target === "beta" ? "channel.switchToBeta" : "channel.switchToStable")}</p>
        )}
        {active && <p data-slot="channel-ends-room">{t("channel.endsRoom")}</p>}
      </div>
      <DialogFooter>
        <Button variant="secondary" onClick={() => clearChannelSwitchRequest()}>
          {t("common.cancel")}
        </Button>
        <Button onClick={perform}>
          {code ? t(target === "beta" ? "channel.openOnBeta" : "channel.openOnStable") : t("channel.switchAndRestart")}
        </Button>
      </DialogFooter>
    </Dialog>
  );
}

// ---- problem report ----

const REPORT_MAX = 1000;
const REPORT_CLOSE_MS = 2000;

export function ReportDialog() {
  const open = useAppStore((s) => s.reportOpen);
  return (
    <Dialog open={open} onOpenChange={(next) => !next && closeReport()} title={t("report.button")} size="md">
      {open && <ReportForm />}
    </Dialog>
  );
}

function ReportForm() {
  const { t } = useTranslation();
  const me = useMe().data;
  const appInRoom = useAppStore((s) => s.inRoom);
  const inRoom = appInRoom || getRoomLinks().isRoomSocketOpen();
  const signedIn = !!me;
  const [text, setText] = useState("");
  const [sending, setSending] = useState(false);
  const [sent, setSent] = useState(false);
  const [status, setStatus] = useState<string | null>(null);
  const widgetBox = useRef<HTMLDivElement>(null);
  const widget = useRef<TurnstileHandle | null>(null);

  useEffect(() => {
    const element = widgetBox.current;
    if (!element) return;
    const handle = createTurnstileWidget("report", element);
    widget.current = handle;
    return () => {
      handle.remove();
      if (widget.current === handle) widget.current = null;
    };
  }, []);

  useEffect(() => {
    if (!sent) return;
    const timer = setTimeout(closeReport, REPORT_CLOSE_MS);
    return () => clearTimeout(timer);
  }, [sent]);

  async function send() {
    setSending(true);
    setStatus(t("report.sending"));
    writeLog("info", "Enviando relato de problema");
    const [turnstileToken, reporterToken] = await Promise.all([
      widget.current ? widget.current.getToken() : Promise.resolve(null),
      signedIn ? fetchReporterToken() : Promise.resolve(null),
    ]);
    if (!turnstileToken) writeLog("warn", "Relato sem token do Turnstile (não carregou ou não respondeu)");
    try {
      const answer = (await sendProblemReport(reportEndpoint, text.trim(), turnstileToken, reporterToken)) as {
        reportId?: unknown;
      } | null;
      writeLog("info", "Relato de problema enviado");
      sendUsageEvent({ event: "problem_reported", withAccount: reporterToken !== null, inRoom, channel: releaseChannel() });
      const reportId = answer && typeof answer === "object" ? answer.reportId : undefined;
      if (typeof reportId === "string" && reportId !== "") requestRoomLogs(reportId);
      setStatus(t("report.sent"));
      setSent(true);
    } catch (error) {
      writeLog("warn", "Falha ao enviar relato de problema:", error);
      setStatus(t("report.failed"));
      setSending(false);
    }
  }

  return (
    <div data-slot="report-form" className="space-y-3">
      <Textarea
        maxLength={REPORT_MAX}
        placeholder={t("report.placeholder")}
        value={text}
        onChange={(e) => setText(e.target.value)}
        rows={5}
      />
      <p className="text-meta text-muted-foreground">
        {t(inRoom ? "report.roomLogs" : "report.appLog")}
        {signedIn ? " " + t("report.account") : ""}
      </p>
      <div ref={widgetBox} data-slot="report-human-check" />
      {status !== null && (
        <p data-slot="report-status" className={cn("text-meta", sent ? "text-success" : "text-warning")}>
          {status}
        </p>
      )}
      <DialogFooter>
        <Button variant="secondary" onClick={() => closeReport()}>
          {t("common.close")}
        </Button>
        <Button disabled={sending} onClick={() => void send()}>
          {t("common.send")}
        </Button>
      </DialogFooter>
    </div>
  );
}

// ---- tray ----

export const TRAY_HINT_KEY = "tellvane-tray-hint";
const QUIT_DELAY_MS = 300;

const trayQuitStore = { open: false, listeners: new Set<(open: boolean) => void>() };
function setTrayConfirm(open: boolean) {
  trayQuitStore.open = open;
  for (const listener of [...trayQuitStore.listeners]) listener(open);
}

export function quitFromTray(): void {
  writeLog("info", "Saindo pela bandeja");
  runPageHideHandlers();
  setTimeout(() => {
    desktopPlatform.tray.quit().catch(() => {});
  }, QUIT_DELAY_MS);
}

function showTrayHint(): void {
  try {
    if (localStorage.getItem(TRAY_HINT_KEY)) return;
    localStorage.setItem(TRAY_HINT_KEY, "1");
  } catch {
    return;
  }
  desktopPlatform.notify({
    title: t("tray.hintTitle"),
    body: t("tray.hintBody"),
    sound: false,
    onClick: () => {},
  });
}

let trayHandlersInstalled = false;

function installTrayHandlers(): void {
  if (trayHandlersInstalled) return;
  trayHandlersInstalled = true;
  desktopPlatform.tray.onQuitRequested(() => {
    if (!isAnythingActive()) {
      quitFromTray();
      return;
    }
    void desktopPlatform.tray.show();
    setTrayConfirm(true);
  });
  desktopPlatform.tray.onHiddenChange((hidden) => {
    if (hidden) showTrayHint();
  });
}

export function TrayQuitDialog() {
  const { t, i18n: instance } = useTranslation();
  const [open, setOpen] = useState(trayQuitStore.open);
  useEffect(() => {
    installTrayHandlers();
    trayQuitStore.listeners.add(setOpen);
    return () => {
      trayQuitStore.listeners.delete(setOpen);
    };
  }, []);
  const language = instance.resolvedLanguage ?? instance.language;
  useEffect(() => {
    desktopPlatform.tray.setLabels(t("tray.open"), t("tray.quit"));
  }, [language, t]);
  return (
    <Dialog open={open} onOpenChange={(next) => setTrayConfirm(next)} title={t("tray.confirmTitle")}>
      <p data-slot="tray-confirm" className="text-body text-muted-foreground">
        {t("tray.confirmBody")}
      </p>
      <DialogFooter>
        <Button variant="secondary" onClick={() => setTrayConfirm(false)}>
          {t("common.cancel")}
        </Button>
        <Button
          variant="destructive"
          onClick={() => {
            setTrayConfirm(false);
            quitFromTray();
          }}
        >
          {t("tray.confirmQuit")}
        </Button>
      </DialogFooter>
    </Dialog>
  );
}

// ---- update banner ----

export function ReleaseNotes({ notes }: { notes: string }) {
  const out: ReactNode[] = [];
  notes.split("\n").forEach((raw, i) => {
    const line = raw.trim();
    if (line === "") return;
    if (line.startsWith("#")) {
      out.push(
        <h3 key={i} className="mt-3 text-body font-semibold first:mt-0">
          {line.replace(/^#+\s*/, "")}
        </h3>,
      );
    } else {
      out.push(
        <p key={i} className="text-body text-muted-foreground">
          {line.replace(/^[-*]\s*/, "• ")}
        </p>,
      );
    }
  });
  return (
    <div data-slot="release-notes" className="space-y-1">
      {out}
    </div>
  );
}

export function UpdateBanner() {
  const { t } = useTranslation();
  const [status, setStatus] = useState<UpdateStatus | null>(null);
  const [dismissed, setDismissed] = useState(false);
  const [notesOpen, setNotesOpen] = useState(false);
  const [confirmOpen, setConfirmOpen] = useState(false);

  useEffect(() => {
    let live = true;
    let unlisten: (() => void) | null = null;
    desktopPlatform.updates
      .onStatus((next) => live && setStatus(next))
      .then((remove) => (live ? (unlisten = remove) : remove()))
      .catch(() => {});
    desktopPlatform.updates
      .status()
      .then((current) => live && setStatus((known) => known ?? current))
      .catch(() => {});
    return () => {
      live = false;
      unlisten?.();
    };
  }, []);

  if (!status) return null;
  const phase = status.phase;
  const failure = !!status.failedVersion && !dismissed && phase !== "ready" && phase !== "installing";
  if (phase === "idle" && !failure) return null;

  const install = () => {
    setConfirmOpen(false);
    writeLog("info", "Atualizar clicado");
    desktopPlatform.updates.install().catch((error) => {
      writeLog("error", "Falha ao instalar a atualização:", error);
      showToast(t("update.installFailed"), "error");
    });
  };
  const onUpdate = () => (isAnythingActive() ? setConfirmOpen(true) : install());

  let content: ReactNode = null;
  if (phase === "downloading") {
    content = (
      <>
        <DownloadIcon className="size-4 shrink-0" />
        <span>
          {t("update.downloading", { from: status.currentVersion, to: status.version ?? "" })}
          {status.progress !== null && status.progress !== undefined ? ` ${Math.round(status.progress * 100)}%` : ""}
        </span>
      </>
    );
  } else if (phase === "ready" || phase === "installing") {
    content = (
      <>
        <span>{t("update.ready", { version: status.version ?? "" })}</span>
        {status.notes ? (
          <Button size="xs" variant="ghost" onClick={() => setNotesOpen(true)}>
            {t("update.whatsNew")}
          </Button>
        ) : null}
        <Button size="sm" disabled={phase === "installing"} onClick={onUpdate}>
          {phase === "installing" ? t("update.installing") : t("update.update")}
        </Button>
      </>
    );
  } else if (failure) {
    content = (
      <>
        <TriangleAlertIcon className="size-4 shrink-0 text-warning" />
        <span>{t("update.failed", { version: status.failedVersion })}</span>
        <a href={DOWNLOAD_PAGE_URL} target="_blank" rel="noreferrer" className="text-primary underline-offset-4 hover:underline">
          {t("update.downloadSite")}
        </a>
        <button type="button" aria-label={t("common.close")} className={iconButtonClass()} onClick={() => setDismissed(true)}>
          <XIcon />
        </button>
      </>
    );
  }

  return (
    <>
      <div
        data-slot="update-banner"
        data-phase={phase}
        role="status"
        aria-live="polite"
        className="toast-row fixed left-1/2 z-[55] flex -translate-x-1/2 items-center gap-2 rounded-xl border bg-card px-3 py-2 text-meta shadow-lg"
      >
        {content}
      </div>
      <Dialog open={notesOpen} onOpenChange={setNotesOpen} size="md" title={t("update.notesTitle", { version: status.version ?? "" })}>
        <ReleaseNotes notes={status.notes ?? ""} />
      </Dialog>
      <Dialog open={confirmOpen} onOpenChange={setConfirmOpen} title={t("update.confirmTitle")}>
        <p data-slot="update-confirm" className="text-body text-muted-foreground">
          {t("update.confirmBody")}
        </p>
        <DialogFooter>
          <Button variant="secondary" onClick={() => setConfirmOpen(false)}>
            {t("common.cancel")}
          </Button>
          <Button onClick={install}>{t("update.confirmUpdate")}</Button>
        </DialogFooter>
      </Dialog>
    </>
  );
}

// ---- toasts ----

export function ToastView() {
  const { t } = useTranslation();
  const toast = useAppStore((s) => s.toast);
  const [shown, setShown] = useState<Toast | null>(toast);
  const [leaving, setLeaving] = useState(false);
  useEffect(() => {
    if (toast) {
      setShown(toast);
      setLeaving(false);
    } else {
      setLeaving(true);
    }
  }, [toast]);
  const reduced = typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
  useEffect(() => {
    if (leaving && reduced) setShown(null);
  }, [leaving, reduced]);
  return (
    // Above the bottom row of the window, where a chat's composer sits, so the message box stays usable.
    <div aria-live="polite" role="status" className="pointer-events-none fixed bottom-24 left-1/2 z-[100] -translate-x-1/2">
      {shown && (
        <div
          key={shown.id}
          data-slot="toast"
          data-kind={shown.kind}
          data-leaving={leaving ? "" : undefined}
          onAnimationEnd={() => {
            if (leaving) setShown(null);
          }}
          className={cn(
            "pointer-events-auto flex items-center gap-2 rounded-xl border bg-card px-3 py-2 text-body shadow-lg",
            leaving ? "animate-out fade-out slide-out-to-bottom-2 fill-mode-forwards" : "animate-in fade-in slide-in-from-bottom-2",
            "motion-reduce:animate-none",
          )}
        >
          {shown.kind === "error" ? (
            <AlertCircleIcon className="size-4 shrink-0 text-destructive" />
          ) : (
            <CheckCircle2Icon className="size-4 shrink-0 text-success" />
          )}
          <span data-slot="toast-text">{shown.text}</span>
          <button type="button" aria-label={t("common.close")} className={iconButtonClass(true)} onClick={() => hideToast()}>
            <XIcon />
          </button>
        </div>
      )}
    </div>
  );
}
