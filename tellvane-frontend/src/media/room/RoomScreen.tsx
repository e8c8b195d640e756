// The code room's screen: a header with the code and the room's controls, the people in the
// room, and the stage with the video grid.
import { BugIcon, CheckIcon, CopyIcon, DoorOpenIcon, SettingsIcon, UsersIcon } from "lucide-react";
import { useEffect, useMemo, useState, type CSSProperties } from "react";
import { useTranslation } from "react-i18next";
import { HideVersionBadge } from "@/components/VersionBadge";
import { openReport, useAppStore } from "@/lib/appStore";
import { writeLog } from "@/lib/log";
import { layoutBounds, setUiValue, uiStore } from "@/lib/settings";
import { Button, cn, Hint, iconButtonClass, isEditableTarget, ResizeHandle } from "@/ui";
import { setExcludedApp } from "../broadcast/broadcast";
import { codeRoomPlace, leaveCodeRoom } from "../codeRoom/codeRoom";
import { ViewerEventsOverlay } from "../grid/ViewerEventsOverlay";
import { roomStore } from "../roomMedia/store";
import { BroadcastControls } from "./BroadcastControls";
import { BroadcastSettingsDialog } from "./BroadcastSettingsDialog";
import { CodeRoomPeopleList } from "./CodeRoomPeopleList";
import { CodeRoomStage } from "./CodeRoomStage";
import { LiveIndicator } from "./LiveIndicator";
import { RoomStatusBanner } from "./RoomStatusBanner";
import { errorText } from "./errorText";
import { ShortcutsDialog, type ShortcutRow } from "./ShortcutsDialog";

export const SIDEBAR_HIDDEN_KEY = "tellvane-sidebar-hidden";
export const COPIED_MS = 1500;

/** The rows of the code room's shortcuts dialog: key caps and catalog key. */
export const codeRoomShortcutRows: ReadonlyArray<readonly [readonly string[], string]> = [
  [["S"], "shortcuts.codeRoomList"],
  [["F"], "shortcuts.fullscreen"],
  [["M"], "shortcuts.mute"],
  [["?"], "shortcuts.help"],
];

function readListHidden(): boolean {
  try {
    return localStorage.getItem(SIDEBAR_HIDDEN_KEY) === "1";
  } catch {
    return false;
  }
}

/** The list's next hidden state, stored: "1" when it becomes hidden, "" when it becomes shown. */
function flipListHidden(hidden: boolean): boolean {
  try {
    localStorage.setItem(SIDEBAR_HIDDEN_KEY, hidden ? "" : "1");
  } catch {
    // not kept across restarts
  }
  return !hidden;
}

/** The copy button: "Copiado!" only once the clipboard took the code. */
function CopyCodeButton({ code }: { code: string }) {
  const { t } = useTranslation();
  const [copies, setCopies] = useState(0);
  useEffect(() => {
    if (copies === 0) return;
    const timer = setTimeout(() => setCopies(0), COPIED_MS);
    return () => clearTimeout(timer);
  }, [copies]);
  const copy = () => {
    let writing: Promise<void>;
    try {
      writing = navigator.clipboard.writeText(code);
    } catch (error) {
      writing = Promise.reject(error instanceof Error ? error : new Error(String(error)));
    }
    writing.then(
      () => setCopies((n) => n + 1),
      (error: unknown) => writeLog("warn", "Não foi possível copiar o código da sala:", errorText(error)),
    );
  };
  const copied = copies > 0;
  return (
    <Button variant="secondary" size="xs" onClick={copy} data-action="copy-code" data-copied={copied ? "" : undefined}>
      {copied ? <CheckIcon /> : <CopyIcon />}
      {t(copied ? "common.copied" : "common.copy")}
    </Button>
  );
}

export function RoomScreen() {
  const inRoom = useAppStore((s) => s.inRoom);
  const code = roomStore((s) => s.code);
  if (!inRoom || !code) return null;
  return <CodeRoomView key={code} code={code} />;
}

function CodeRoomView({ code }: { code: string }) {
  const { t } = useTranslation();
  const place = useMemo(() => codeRoomPlace(code), [code]);
  const [listHidden, setListHidden] = useState(readListHidden);
  const [listWidth, setListWidth] = useState(() => uiStore.getState().codeRoomListWidth);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [shortcutsOpen, setShortcutsOpen] = useState(false);
  const watchingAny = roomStore((s) => s.watching.length > 0);
  const bounds = layoutBounds.codeRoomListWidth;

  const toggleList = () => setListHidden(flipListHidden);

  // S and ? on the document; F and M belong to the main video tile.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.ctrlKey || e.metaKey || e.altKey || !e.key || isEditableTarget(e.target)) return;
      if (e.key === "s" || e.key === "S") setListHidden(flipListHidden);
      else if (e.key === "?") setShortcutsOpen(true);
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);

  const rows: ShortcutRow[] = codeRoomShortcutRows.map(([keys, key]) => [keys, t(key)] as const);
  const toggleLabel = t("room.toggleList");

  return (
    <div data-slot="room-screen" className="flex h-screen flex-col overflow-hidden bg-background">
      <HideVersionBadge />
      <header
        data-slot="room-header"
        className="@container flex min-h-14 shrink-0 flex-wrap items-center gap-x-3 gap-y-2 border-b px-3 py-2"
      >
        <div className="flex min-w-0 items-center gap-2">
          <Hint label={toggleLabel} side="bottom">
            <button
              type="button"
              aria-label={toggleLabel}
              aria-pressed={!listHidden}
              onClick={toggleList}
              className={iconButtonClass()}
              data-action="toggle-list"
            >
              <UsersIcon />
            </button>
          </Hint>
          <span className="text-meta text-muted-foreground">{t("room.label")}</span>
          <span data-slot="room-code" className="font-mono text-title font-bold tracking-[3px] select-all">
            {code}
          </span>
          <CopyCodeButton code={code} />
        </div>
        <div className="ml-auto flex flex-wrap items-center justify-end gap-2">
          <RoomStatusBanner />
          <LiveIndicator />
          <BroadcastControls place={place} />
          <div className="flex items-center gap-0.5">
            <Hint label={t("report.button")} side="bottom">
              <button type="button" aria-label={t("report.button")} onClick={openReport} className={iconButtonClass()} data-action="report">
                <BugIcon />
              </button>
            </Hint>
            <Hint label={t("settings.title")} side="bottom">
              <button
                type="button"
                aria-label={t("settings.title")}
                onClick={() => setSettingsOpen(true)}
                className={iconButtonClass()}
                data-action="settings"
              >
                <SettingsIcon />
              </button>
            </Hint>
          </div>
          <Hint label={t("room.leave")} side="bottom">
            <Button
              variant="outline"
              size="sm"
              onClick={() => leaveCodeRoom(null, "botão Sair")}
              data-action="leave"
              className="@max-2xl:w-8 @max-2xl:px-0"
            >
              <DoorOpenIcon />
              <span className="@max-2xl:sr-only">{t("room.leave")}</span>
            </Button>
          </Hint>
        </div>
      </header>
      <div data-slot="room-body" className="flex min-h-0 flex-1 flex-col sm:flex-row">
        {!listHidden && (
          <aside
            data-slot="room-people"
            className="relative flex max-h-[35%] shrink-0 flex-col border-b bg-sidebar sm:max-h-none sm:w-(--list-w) sm:border-r sm:border-b-0"
            style={{ "--list-w": `${listWidth}px` } as CSSProperties}
          >
            <div className="min-h-0 flex-1 overflow-y-auto p-2">
              <h2 className="px-2 pt-1 pb-2 text-caption font-semibold tracking-wide text-muted-foreground uppercase">
                {t("room.inRoom")}
              </h2>
              <CodeRoomPeopleList place={place} />
            </div>
            <ResizeHandle
              edge="right"
              label={t("shell.resizeSidebar")}
              value={listWidth}
              min={bounds.min}
              max={bounds.max}
              initial={bounds.initial}
              onChange={setListWidth}
              onCommit={(value) => setUiValue("codeRoomListWidth", value)}
              className="hidden sm:flex"
            />
          </aside>
        )}
        <main
          data-slot="room-stage"
          className={cn("relative min-h-0 min-w-0 flex-1 p-3", watchingAny ? "overflow-hidden" : "overflow-y-auto")}
        >
          <CodeRoomStage place={place} />
          <ViewerEventsOverlay scope="mine" />
        </main>
      </div>
      <BroadcastSettingsDialog open={settingsOpen} onOpenChange={setSettingsOpen} onSaved={setExcludedApp} />
      <ShortcutsDialog open={shortcutsOpen} onOpenChange={setShortcutsOpen} rows={rows} />
    </div>
  );
}
