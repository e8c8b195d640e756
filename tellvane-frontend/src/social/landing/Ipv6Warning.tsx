import { ChevronRightIcon, TriangleAlertIcon, XIcon } from "lucide-react";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { useAppStore } from "../../lib/appStore";
import { cn, Hint, iconButtonClass } from "../../ui";

const STEPS = ["ipv6.step1", "ipv6.step2", "ipv6.step3", "ipv6.step4", "ipv6.step5"];

/** The warning shown while the start-up probe found no IPv6, until closed on this page. */
export function Ipv6Warning() {
  const { t } = useTranslation();
  const missing = useAppStore((s) => s.ipv6Missing);
  const [closed, setClosed] = useState(false);
  if (!missing || closed) return null;
  return (
    <div data-slot="ipv6-warning" role="alert" className="rounded-xl border border-warning/30 bg-warning/10 p-3 text-meta">
      <div className="flex items-start gap-2.5">
        <TriangleAlertIcon className="mt-0.5 size-4 shrink-0 text-warning" />
        <p className="flex-1 text-foreground">{t("ipv6.missing")}</p>
        <Hint label={t("common.close")}>
          <button
            type="button"
            aria-label={t("common.close")}
            onClick={() => setClosed(true)}
            className={cn(iconButtonClass(), "-mt-1.5 -mr-1.5 size-7")}
          >
            <XIcon />
          </button>
        </Hint>
      </div>
      <details className="group mt-2 pl-6.5">
        <summary className="flex list-none items-center gap-1 font-medium text-warning [&::-webkit-details-marker]:hidden">
          <ChevronRightIcon className="size-3.5 transition-transform group-open:rotate-90 motion-reduce:transition-none" />
          {t("ipv6.howTo")}
        </summary>
        <ol className="mt-2 ml-5 list-decimal space-y-1 text-soft">
          {STEPS.map((key) => (
            <li key={key}>{t(key)}</li>
          ))}
        </ol>
      </details>
    </div>
  );
}
