// Whether the user holds a media place (broadcasting, watching or in voice), for the logout
// hint. The media layer names its store with setMediaPlaceSource.
import { useSyncExternalStore } from "react";

export interface MediaPlaceSource {
  getState: () => { place: unknown };
  subscribe: (listener: () => void) => () => void;
}

let source: MediaPlaceSource | null = null;
const swapListeners = new Set<() => void>();

/** Names the store whose `place` tells whether media is active (null: never active). */
export function setMediaPlaceSource(store: MediaPlaceSource | null): void {
  source = store;
  for (const listener of [...swapListeners]) listener();
}

function subscribe(listener: () => void): () => void {
  let inner = source?.subscribe(listener);
  const onSwap = () => {
    inner?.();
    inner = source?.subscribe(listener);
    listener();
  };
  swapListeners.add(onSwap);
  return () => {
    swapListeners.delete(onSwap);
    inner?.();
  };
}

const holdsPlace = () => {
  const place = source?.getState().place;
  return place !== null && place !== undefined;
};

export function useHoldsMediaPlace(): boolean {
  return useSyncExternalStore(subscribe, holdsPlace, holdsPlace);
}
