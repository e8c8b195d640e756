// The shell's keyboard shortcuts: which key press does what, and the listener on the document
// while a shell is mounted.
import { useEffect, useRef, type RefObject } from "react";
import { toggleSidebar } from "../../lib/settings";
import { isEditableTarget } from "../../ui";
import { setSwitcherOpen } from "./stores";

export type ShellShortcut = "toggleSidebar" | "openSwitcher" | "navUp" | "navDown" | "help";

export interface ShortcutKey {
  key?: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  target: EventTarget | null;
}

/** The shortcut a key press stands for, or null. "mod" is Ctrl or Meta without Alt. */
export function shellShortcut(e: ShortcutKey): ShellShortcut | null {
  if (!e.key) return null;
  const key = e.key.toLowerCase();
  const mod = (e.ctrlKey || e.metaKey) && !e.altKey;
  if (mod && key === "b") return "toggleSidebar";
  if (mod && key === "k") return "openSwitcher";
  if (e.altKey && !e.ctrlKey && !e.metaKey && (key === "arrowup" || key === "arrowdown")) return key === "arrowup" ? "navUp" : "navDown";
  if (key === "?" && !e.ctrlKey && !e.metaKey && !isEditableTarget(e.target)) return "help";
  return null;
}

/**
 * The entry to open from a list of navigation entries in document order: the next or previous
 * one of the current entry (aria-current="page"), wrapping at both ends, or the first when
 * none is current; null for an empty list.
 */
export function nextNavEntry<T extends Pick<Element, "getAttribute">>(entries: readonly T[], direction: "up" | "down"): T | null {
  if (entries.length === 0) return null;
  const current = entries.findIndex((el) => el.getAttribute("aria-current") === "page");
  if (current < 0) return entries[0];
  const step = direction === "down" ? 1 : -1;
  return entries[(current + step + entries.length) % entries.length];
}

/** The shortcuts dialog's rows, in their order: key caps and the text key. */
export const shellShortcutRows: ReadonlyArray<readonly [string[], string]> = [
  [["Ctrl", "K"], "shortcuts.switcher"],
  [["Ctrl", "B"], "shortcuts.sidebar"],
  [["Alt", "↑", "↓"], "shortcuts.rooms"],
  [["Esc"], "shortcuts.chat"],
  [["F"], "shortcuts.fullscreen"],
  [["M"], "shortcuts.mute"],
  [["?"], "shortcuts.help"],
];

/** One key-down listener on the document while mounted. */
export function useShellShortcuts(sidebar: RefObject<HTMLElement | null>, openHelp: () => void): void {
  const help = useRef(openHelp);
  help.current = openHelp;
  useEffect(() => {
    const onKeyDown = (e: KeyboardEvent) => {
      const action = shellShortcut(e);
      if (!action) return;
      if (action === "navUp" || action === "navDown") {
        const entries = sidebar.current ? [...sidebar.current.querySelectorAll<HTMLElement>("[data-nav]")] : [];
        const next = nextNavEntry(entries, action === "navUp" ? "up" : "down");
        if (!next) return;
        e.preventDefault();
        next.click();
        return;
      }
      e.preventDefault();
      if (action === "toggleSidebar") toggleSidebar();
      else if (action === "openSwitcher") setSwitcherOpen(true);
      else help.current();
    };
    document.addEventListener("keydown", onKeyDown);
    return () => document.removeEventListener("keydown", onKeyDown);
  }, [sidebar]);
}
