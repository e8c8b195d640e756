// Asks a phone user holding the phone upright to turn it; one tap dismisses it for every tile
// until the page reloads.
import { SmartphoneIcon } from "lucide-react";
import { useTranslation } from "react-i18next";
import { create } from "zustand";
import { useMediaQuery } from "./useMediaQuery";

export const PORTRAIT_PHONE_QUERY = "(orientation: portrait) and (pointer: coarse)";

export const rotateHintStore = create<{ dismissed: boolean }>(() => ({ dismissed: false }));

export function RotateHint() {
  const { t } = useTranslation();
  const portrait = useMediaQuery(PORTRAIT_PHONE_QUERY);
  const dismissed = rotateHintStore((s) => s.dismissed);
  if (!portrait || dismissed) return null;
  return (
    <div
      data-slot="rotate-hint"
      className="absolute inset-0 z-30 flex flex-col items-center justify-center gap-2 bg-black/75 text-center text-white"
      onClick={(e) => {
        e.stopPropagation();
        rotateHintStore.setState({ dismissed: true });
      }}
    >
      <SmartphoneIcon className="size-10 animate-rotate-phone motion-reduce:animate-none" />
      <p className="text-body font-semibold">{t("watch.rotate")}</p>
      <p className="text-caption text-white/70">{t("watch.tapToClose")}</p>
    </div>
  );
}
