// One backend action behind a button: refused while it runs (before any re-render), busy meanwhile,
// and on failure the warn log and the failure's text for the button's error line.
import { useRef, useState } from "react";
import { errorText } from "../lib/api";
import { writeLog } from "../lib/log";

export interface ActionOptions {
  /** the warn log's phrase, ending in a colon */
  failed: string;
  /** the failure's text (default `errorText`) */
  text?: (error: unknown) => string;
  /** stay busy after success (the page is leaving) */
  stayBusy?: boolean;
}

export function useAction(): { busy: boolean; error: string | null; run: (work: () => Promise<unknown>, options: ActionOptions) => void } {
  const running = useRef(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const run = (work: () => Promise<unknown>, { failed, text = errorText, stayBusy = false }: ActionOptions) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    setError(null);
    const done = () => {
      running.current = false;
      setBusy(false);
    };
    work().then(
      () => {
        if (!stayBusy) done();
      },
      (failure: unknown) => {
        writeLog("warn", failed, failure);
        setError(text(failure));
        done();
      },
    );
  };
  return { busy, error, run };
}
