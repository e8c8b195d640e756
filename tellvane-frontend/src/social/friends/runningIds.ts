import { useRef, useState } from "react";

/**
 * The ids whose request is running: each row is busy exactly while its own request runs, and a
 * second start for a running id is refused at once (before any re-render).
 */
export function useRunningIds(): { running: ReadonlySet<string>; start: (id: string, work: () => Promise<void>) => void } {
  const guard = useRef(new Set<string>());
  const [running, setRunning] = useState<ReadonlySet<string>>(() => new Set());
  const start = (id: string, work: () => Promise<void>) => {
    if (guard.current.has(id)) return;
    guard.current.add(id);
    setRunning(new Set(guard.current));
    void work().finally(() => {
      guard.current.delete(id);
      setRunning(new Set(guard.current));
    });
  };
  return { running, start };
}
