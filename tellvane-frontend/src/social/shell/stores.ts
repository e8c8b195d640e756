// Small stores of the shell: the place switcher's open flag (so a shortcut can open it) and
// the member-list slot that the sidebar entry of the room on screen registers.
import { useCallback, useRef } from "react";
import { create } from "zustand";

export const switcherStore = create<{ open: boolean }>(() => ({ open: false }));

export const setSwitcherOpen = (open: boolean) => switcherStore.setState({ open });

export const memberListSlot = create<{ el: HTMLElement | null }>(() => ({ el: null }));

export const setMemberListSlot = (el: HTMLElement | null) => memberListSlot.setState({ el });

/**
 * A ref callback for a slot element: registers it while mounted and clears the slot when it
 * goes away, unless another entry has registered its own meanwhile.
 */
export function useMemberListSlotRef(): (el: HTMLElement | null) => void {
  const mine = useRef<HTMLElement | null>(null);
  return useCallback((el: HTMLElement | null) => {
    if (el) {
      mine.current = el;
      setMemberListSlot(el);
    } else {
      if (mine.current && memberListSlot.getState().el === mine.current) setMemberListSlot(null);
      mine.current = null;
    }
  }, []);
}
