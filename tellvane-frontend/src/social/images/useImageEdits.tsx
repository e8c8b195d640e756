// A dialog's picture edits: the file choice and its crop, one request at a time with its busy
// mark, and the error shown under the crop or the form.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { errorText } from "../../lib/api";
import { writeLog } from "../../lib/log";
import type { CropRect } from "./cropMath";
import { encodeCroppedImage } from "./encode";
import type { ImageLimits } from "./limits";
import { useImageChoice, type ImageChoice } from "./useImageChoice";

/** Where a crop goes: its output limits, the upload, and the log lines of failure and success. */
export interface ImageUpload {
  limits: ImageLimits;
  send: (blob: Blob) => Promise<void>;
  failLog: string;
  doneLog: string;
}

export interface ImageEdits<K extends string> extends ImageChoice<K> {
  busy: boolean;
  error: string | null;
  setError: (error: string | null) => void;
  /** Runs one request: busy, the error cleared; on failure the log line and the error text. False when it failed or run said so. */
  run: (failLog: string, request: () => Promise<boolean | void>) => Promise<boolean>;
  /** Encodes the framed part of the image, uploads it, and ends the crop once it is sent. */
  applyCrop: (image: HTMLImageElement, rect: CropRect, upload: ImageUpload) => Promise<void>;
}

export function useImageEdits<K extends string>(): ImageEdits<K> {
  const { t } = useTranslation();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const choice = useImageChoice<K>({
    onOpenFailed: (failure) => {
      writeLog("warn", "Falha ao abrir a imagem:", failure);
      setError(t("image.openFailed"));
    },
    onOpened: () => setError(null),
  });

  async function run(failLog: string, request: () => Promise<boolean | void>): Promise<boolean> {
    setBusy(true);
    setError(null);
    try {
      return (await request()) !== false;
    } catch (failure) {
      writeLog("warn", failLog, failure);
      setError(errorText(failure));
      return false;
    } finally {
      setBusy(false);
    }
  }

  async function applyCrop(image: HTMLImageElement, rect: CropRect, upload: ImageUpload) {
    const done = await run(upload.failLog, async () => {
      const blob = await encodeCroppedImage(image, rect, upload.limits);
      if (!blob) {
        setError(t("image.prepareFailed"));
        return false;
      }
      await upload.send(blob);
      writeLog("info", upload.doneLog);
    });
    if (done) choice.endCrop();
  }

  return { ...choice, busy, error, setError, run, applyCrop };
}
