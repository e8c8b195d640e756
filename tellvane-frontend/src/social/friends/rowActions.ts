import { useRef, useState } from "react";
import { errorText } from "../../lib/api";
import { writeLog } from "../../lib/log";

/**
 * Actions on the rows of a list: each row is busy exactly while its own request runs, a second
 * start for a running row is refused at once (before any re-render), and the list keeps the last
 * failure's text (cleared when an action starts).
 */
export function useRowActions(): {
  running: ReadonlySet<string>;
  error: string | null;
  start: (id: string, work: () => Promise<void>, failedLog: string) => void;
} {
  const guard = useRef(new Set<string>());
  const [running, setRunning] = useState<ReadonlySet<string>>(() => new Set());
  const [error, setError] = useState<string | null>(null);
  const start = (id: string, work: () => Promise<void>, failedLog: string) => {
    if (guard.current.has(id)) return;
    guard.current.add(id);
    setRunning(new Set(guard.current));
    setError(null);
    work()
      .catch((failure: unknown) => {
        writeLog("warn", failedLog, failure);
        setError(errorText(failure));
      })
      .finally(() => {
        guard.current.delete(id);
        setRunning(new Set(guard.current));
      });
  };
  return { running, error, start };
}
