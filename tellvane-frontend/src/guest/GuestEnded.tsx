// The end of the guest's access: what happened and the way home (taken by itself shortly).
import { RadioIcon } from "lucide-react";
import { useTranslation } from "react-i18next";
import { HideVersionBadge } from "@/components/VersionBadge";
import { Button } from "@/ui";

export function GuestEnded({ onHome }: { onHome: () => void }) {
  const { t } = useTranslation();
  return (
    <main data-page="guest" data-face="ended" className="flex min-h-screen items-center justify-center px-5 py-10">
      <HideVersionBadge />
      <section
        role="status"
        className="flex w-full max-w-[448px] flex-col items-center rounded-2xl border bg-card p-8 text-center shadow-lg"
      >
        <div className="mb-4 flex size-12 items-center justify-center rounded-2xl bg-muted text-muted-foreground [&_svg]:size-6">
          <RadioIcon />
        </div>
        <h1 className="text-heading font-semibold tracking-tight">{t("guest.ended")}</h1>
        <p className="mt-1.5 mb-6 text-body text-soft">{t("guest.endedHint")}</p>
        <Button onClick={onHome} data-action="home" autoFocus>
          {t("guest.home")}
        </Button>
      </section>
    </main>
  );
}
