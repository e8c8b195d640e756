// The frame of every signed-in page: a resizable, hideable sidebar (place switcher, the page's
// sidebar content, the user bar) and the main area, with the shell's keyboard shortcuts.
import { PanelLeftCloseIcon, PanelLeftOpenIcon } from "lucide-react";
import { useRef, useState, type CSSProperties, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { HideVersionBadge } from "../../components/VersionBadge";
import type { Me } from "../../lib/api";
import { layoutBounds, setUiValue, toggleSidebar, uiStore } from "../../lib/settings";
import { BroadcastDock, MiniPlayer, VoiceDock } from "../../media/docks";
import { ShortcutsDialog } from "../../media/room/ShortcutsDialog";
import { cn, Hint, iconButtonClass, ResizeHandle, Skeleton } from "../../ui";
import { CreateCommunityDialog } from "../community/CreateCommunityDialog";
import { UserBar } from "../menus/UserBar";
import { shellShortcutRows, useShellShortcuts } from "./shortcuts";
import { Switcher } from "./Switcher";

export const RAIL_WIDTH = 40;
const HEADER = "flex h-14 shrink-0 items-center gap-1 px-2";

export interface AppShellProps {
  user: Me;
  icon: ReactNode;
  title: ReactNode;
  switcherMenu?: (button: ReactNode) => ReactNode;
  actions?: ReactNode;
  sidebar: ReactNode;
  children?: ReactNode;
}

/** The width the sidebar shows: the one being dragged, else the stored one; the rail's while hidden. */
export function visibleSidebarWidth(hidden: boolean, stored: number, dragging: number | null): number {
  return hidden ? RAIL_WIDTH : (dragging ?? stored);
}

export function AppShell({ user, icon, title, switcherMenu, actions, sidebar, children }: AppShellProps) {
  const { t } = useTranslation();
  const hidden = uiStore((s) => s.sidebarHidden);
  const stored = uiStore((s) => s.sidebarWidth);
  const [dragWidth, setDragWidth] = useState<number | null>(null);
  const [dragging, setDragging] = useState(false);
  const [shortcutsOpen, setShortcutsOpen] = useState(false);
  const sidebarRef = useRef<HTMLElement | null>(null);
  useShellShortcuts(sidebarRef, () => setShortcutsOpen(true));

  const bounds = layoutBounds.sidebarWidth;
  const width = dragWidth ?? stored;
  const shown = visibleSidebarWidth(hidden, stored, dragWidth);
  const showLabel = t("shell.showSidebar");
  const hideLabel = t("shell.hideSidebar");
  const rows = shellShortcutRows.map(([keys, key]) => [keys, t(key)] as const);

  return (
    <div data-slot="app-shell" className="flex h-screen overflow-hidden" style={{ "--sidebar-w": `${shown}px` } as CSSProperties}>
      <HideVersionBadge />
      {hidden && (
        <div data-slot="sidebar-rail" className="flex w-10 shrink-0 flex-col items-center border-r bg-sidebar pt-3">
          <Hint label={`${showLabel} (Ctrl+B)`} side="right">
            <button type="button" aria-label={showLabel} onClick={toggleSidebar} className={iconButtonClass()}>
              <PanelLeftOpenIcon />
            </button>
          </Hint>
        </div>
      )}
      <aside
        ref={sidebarRef}
        data-slot="sidebar"
        inert={hidden}
        aria-hidden={hidden || undefined}
        className={cn(
          "relative flex shrink-0 flex-col bg-sidebar",
          !hidden && "border-r",
          !dragging && "transition-[width] duration-200 ease-out motion-reduce:transition-none",
        )}
        style={{ width: hidden ? 0 : width }}
      >
        <div className="flex min-h-0 flex-1 flex-col overflow-hidden">
          <div className={HEADER}>
            <Switcher icon={icon} title={title} menu={switcherMenu} />
            {actions}
            <Hint label={`${hideLabel} (Ctrl+B)`}>
              <button type="button" aria-label={hideLabel} onClick={toggleSidebar} className={iconButtonClass()}>
                <PanelLeftCloseIcon />
              </button>
            </Hint>
          </div>
          <div data-slot="sidebar-content" className="min-h-0 flex-1 overflow-x-hidden overflow-y-auto px-2 pb-3">
            {sidebar}
          </div>
          <UserBar user={user} onShortcuts={() => setShortcutsOpen(true)} />
        </div>
        {!hidden && (
          <ResizeHandle
            edge="right"
            label={t("shell.resizeSidebar")}
            value={width}
            min={bounds.min}
            max={bounds.max}
            initial={bounds.initial}
            onChange={setDragWidth}
            onCommit={(value) => {
              setUiValue("sidebarWidth", value);
              setDragWidth(null);
            }}
            onDragging={setDragging}
          />
        )}
      </aside>
      <main data-slot="shell-main" className="flex min-w-0 flex-1 flex-col">
        <BroadcastDock />
        <VoiceDock />
        <div data-slot="shell-content" className="min-h-0 flex-1 overflow-y-auto">
          {children}
        </div>
      </main>
      <MiniPlayer />
      <CreateCommunityDialog />
      <ShortcutsDialog open={shortcutsOpen} onOpenChange={setShortcutsOpen} rows={rows} />
    </div>
  );
}

const LOADING_BARS = ["88%", "72%", "80%", "64%"];

/** The frame while the signed-in user is loading: the sidebar at its stored width with placeholders. */
export function LoadingShell() {
  const hidden = uiStore((s) => s.sidebarHidden);
  const stored = uiStore((s) => s.sidebarWidth);
  const width = hidden ? RAIL_WIDTH : stored;
  return (
    <div data-slot="loading-shell" aria-busy="true" className="flex h-screen overflow-hidden">
      <div className="flex shrink-0 flex-col gap-3 overflow-hidden border-r bg-sidebar p-2" style={{ width }}>
        <Skeleton className="h-10 w-full" />
        {LOADING_BARS.map((w) => (
          <Skeleton key={w} className="h-7" style={{ width: w }} />
        ))}
      </div>
      <div className="flex-1" />
    </div>
  );
}
