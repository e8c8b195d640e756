// The frame of the pages that e-mail links open: one 360 px card in the middle of the page,
// the floating language menu, and the way back home under it.
import { Link } from "@tanstack/react-router";
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { ShowLanguageMenu } from "../components/LanguageMenu";
import { buttonVariants, cn } from "../ui";

export function LinkPage({ page, title, children }: { page: string; title: ReactNode; children: ReactNode }) {
  const { t } = useTranslation();
  return (
    <main data-page={page} className="flex min-h-screen flex-col items-center justify-center gap-4 px-5 py-10">
      <ShowLanguageMenu />
      <section className="w-full max-w-[360px] rounded-2xl border bg-card p-6">
        <h1 className="mb-3 text-heading font-semibold tracking-tight">{title}</h1>
        <div className="text-body text-soft">{children}</div>
      </section>
      <Link to="/" className={cn(buttonVariants({ variant: "ghost", size: "sm" }), "text-muted-foreground")}>
        {t("common.backHome")}
      </Link>
    </main>
  );
}
