// A dialog's picture edits: the file choice and its crop, one request at a time with its busy
// mark, the error shown under the crop or the form, and the crop step itself.
import { useState, type ReactElement } from "react";
import { useTranslation } from "react-i18next";
import { DialogStep } from "../../ui";
import { errorText } from "../../lib/api";
import { writeLog } from "../../lib/log";
import type { CropRect } from "./cropMath";
import { encodeCroppedImage } from "./encode";
import { ImageCropStep } from "./ImageCropStep";
import type { ImageLimits } from "./limits";
import { useImageChoice, type ImageChoice } from "./useImageChoice";

/** Where a crop goes: its output limits, the upload, and the log lines of failure and success. */
export interface ImageUpload {
  limits: ImageLimits;
  send: (blob: Blob) => Promise<void>;
  failLog: string;
  doneLog: string;
}

/** How a kind of picture is framed: its shape, the cropper's width, the confirming button's text. */
export interface ImageFrame {
  aspect: number;
  round?: boolean;
  viewWidth?: number;
  useLabel: string;
}

export interface ImageEdits<K extends string> extends ImageChoice<K> {
  busy: boolean;
  error: string | null;
  setError: (error: string | null) => void;
  /** Runs one request: busy, the error cleared; on failure the log line and the error text. False when it failed or run said so. */
  run: (failLog: string, request: () => Promise<boolean | void>) => Promise<boolean>;
  /** The dialog step of the crop in progress (none without one): framed as `frame` says, sent to `upload`. */
  cropStep: (frame: (kind: K) => ImageFrame, upload: (kind: K) => ImageUpload) => ReactElement | null;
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

  /** Encodes the framed part of the image, uploads it, and ends the crop once it is sent. */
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

  function cropStep(frame: (kind: K) => ImageFrame, upload: (kind: K) => ImageUpload): ReactElement | null {
    const crop = choice.crop;
    if (!crop) return null;
    const { aspect, round, viewWidth, useLabel } = frame(crop.kind);
    return (
      <DialogStep key={`crop-${crop.kind}`} data-view="crop" data-kind={crop.kind}>
        <ImageCropStep
          image={crop.image}
          aspect={aspect}
          round={round}
          viewWidth={viewWidth}
          useLabel={useLabel}
          busy={busy}
          error={error}
          onUse={(rect) => void applyCrop(crop.image, rect, upload(crop.kind))}
          onCancel={() => {
            setError(null);
            choice.endCrop();
          }}
        />
      </DialogStep>
    );
  }

  return { ...choice, busy, error, setError, run, cropStep };
}
