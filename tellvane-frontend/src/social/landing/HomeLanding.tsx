// The landing page for visitors (and accounts without a username yet): the product in a few
// lines, the account section, and a quick code room that needs no account.
import { LifeBuoyIcon, UsersIcon, UserPlusIcon, ZapIcon, type LucideIcon } from "lucide-react";
import { Suspense } from "react";
import { useTranslation } from "react-i18next";
import { AccountSection } from "../../app/accountLoader";
import { ShowLanguageMenu } from "../../components/LanguageMenu";
import { openReport } from "../../lib/appStore";
import { Button, Skeleton } from "../../ui";
import { CodeRoomEntry } from "./CodeRoomEntry";
import { Ipv6Warning } from "./Ipv6Warning";

export function BrandMark() {
  return (
    <div data-slot="brand-mark" className="flex items-center gap-2.5">
      <svg viewBox="0 0 32 32" aria-hidden="true" className="size-8">
        <rect width="32" height="32" rx="9" fill="var(--primary)" />
        <path d="M9 11.5h14v9H9z" fill="none" stroke="var(--primary-foreground)" strokeWidth="2.2" strokeLinejoin="round" />
        <path d="M14.5 14v4l3.5-2z" fill="var(--primary-foreground)" />
        <path d="M12.5 24h7" stroke="var(--primary-foreground)" strokeWidth="2.2" strokeLinecap="round" />
      </svg>
      <span className="text-title font-bold tracking-tight">Tellvane</span>
    </div>
  );
}

export function LandingReportButton() {
  const { t } = useTranslation();
  return (
    <Button variant="ghost" size="sm" onClick={openReport} className="text-muted-foreground" data-action="report">
      <LifeBuoyIcon />
      {t("report.button")}
    </Button>
  );
}

const FEATURES: Array<[LucideIcon, string, string]> = [
  [UsersIcon, "home.features.communities", "home.features.communitiesHint"],
  [UserPlusIcon, "home.features.friends", "home.features.friendsHint"],
  [ZapIcon, "home.features.p2p", "home.features.p2pHint"],
];

function AccountPlaceholder() {
  return (
    <div aria-hidden="true" className="flex flex-col gap-3">
      <Skeleton className="h-9 w-full" />
      <Skeleton className="h-10 w-full" />
      <Skeleton className="h-10 w-full" />
      <Skeleton className="h-10 w-2/3" />
    </div>
  );
}

const card = "rounded-2xl border bg-card p-5";

export function HomeLanding({ initialCode }: { initialCode?: string }) {
  const { t } = useTranslation();
  return (
    <div data-page="home-landing" className="min-h-screen lg:grid lg:grid-cols-[minmax(0,1fr)_minmax(0,1fr)]">
      <ShowLanguageMenu />
      <aside className="hidden lg:block lg:border-r lg:bg-sidebar">
        <div className="sticky top-0 flex h-screen flex-col justify-between px-12 py-10 xl:px-16">
          <BrandMark />
          <div className="max-w-md">
            <h1 className="text-hero leading-tight font-bold tracking-tight">{t("home.title")}</h1>
            <p className="mt-4 text-title text-muted-foreground">{t("home.subtitle")}</p>
            <ul className="mt-10 flex flex-col gap-6">
              {FEATURES.map(([Icon, title, hint]) => (
                <li key={title} className="flex gap-3.5">
                  <span className="flex size-9 shrink-0 items-center justify-center rounded-lg bg-secondary text-primary [&_svg]:size-[18px]">
                    <Icon />
                  </span>
                  <span>
                    <span className="block text-body font-semibold">{t(title)}</span>
                    <span className="block text-meta text-muted-foreground">{t(hint)}</span>
                  </span>
                </li>
              ))}
            </ul>
          </div>
          <div className="-ml-2.5">
            <LandingReportButton />
          </div>
        </div>
      </aside>
      <main className="flex min-h-screen items-center justify-center px-5 py-10">
        <div className="flex w-full max-w-[400px] flex-col gap-4">
          <div className="mb-2 flex flex-col gap-3 lg:hidden">
            <BrandMark />
            <p className="text-body text-muted-foreground">{t("home.subtitle")}</p>
          </div>
          <Ipv6Warning />
          <section className={card} data-section="account">
            <Suspense fallback={<AccountPlaceholder />}>
              <AccountSection />
            </Suspense>
          </section>
          <section className={card} data-section="code-room">
            <h2 className="text-title font-semibold">{t("codeRooms.title")}</h2>
            <p className="mt-1 mb-4 text-meta text-muted-foreground">{t("codeRooms.hint")}</p>
            <CodeRoomEntry initialCode={initialCode} emphasis="secondary" />
          </section>
          <div className="flex justify-center lg:hidden">
            <LandingReportButton />
          </div>
        </div>
      </main>
    </div>
  );
}
