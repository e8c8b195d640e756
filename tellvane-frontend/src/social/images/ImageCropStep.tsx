// The crop step of an image upload: the hint, the cropper, the error line and the two
// buttons. The parent encodes and uploads the reported part when the first button is used.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { Button, DialogFooter, dialogHintClass, FormError } from "../../ui";
import type { CropRect } from "./cropMath";
import { ImageCropper } from "./ImageCropper";

export interface ImageCropStepProps {
  image: HTMLImageElement;
  aspect: number;
  round?: boolean;
  /** The cropper's viewport width (see ImageCropper). */
  viewWidth?: number;
  /** The confirming button's text. */
  useLabel: string;
  busy: boolean;
  error?: string | null;
  onUse: (rect: CropRect) => void;
  onCancel: () => void;
}

export function ImageCropStep({ image, aspect, round, viewWidth, useLabel, busy, error, onUse, onCancel }: ImageCropStepProps) {
  const { t } = useTranslation();
  const [rect, setRect] = useState<CropRect | null>(null);
  return (
    <div data-slot="image-crop-step">
      <p className={dialogHintClass}>{t("image.cropHint")}</p>
      <ImageCropper image={image} aspect={aspect} round={round} viewWidth={viewWidth} onChange={setRect} />
      {error && <FormError className="mt-3" text={error} />}
      <DialogFooter>
        <Button variant="secondary" disabled={busy} onClick={onCancel}>
          {t("common.cancel")}
        </Button>
        <Button disabled={busy} onClick={() => rect && onUse(rect)}>
          {busy ? t("common.sending") : useLabel}
        </Button>
      </DialogFooter>
    </div>
  );
}
