// Stand-in for the social interface's pages module until it lands: the signed-out landing
// with the floating language menu; the signed-in pages render nothing yet.
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { ShowLanguageMenu } from "../components/LanguageMenu";
import type { FriendTab } from "../app/search";

export function HomeLanding({ initialCode }: { initialCode?: string }) {
  const { t } = useTranslation();
  return (
    <main
      data-page="home-landing"
      data-initial-code={initialCode ?? ""}
      className="mx-auto flex min-h-screen max-w-2xl flex-col justify-center gap-3 px-6"
    >
      <ShowLanguageMenu />
      <h1 className="text-hero font-bold tracking-tight">{t("home.title")}</h1>
      <p className="text-base text-muted-foreground">{t("home.subtitle")}</p>
    </main>
  );
}

export function LoggedInHome({ fallback }: { code?: string; fallback: ReactNode }) {
  return <>{fallback}</>;
}

export function CommunityPage(_: { id: string; roomId?: string }) {
  return null;
}
export function ExplorePage() {
  return null;
}
export function InvitePage(_: { code: string }) {
  return null;
}
export function FriendsPage(_: { tab: FriendTab; setTab: (tab: FriendTab) => void }) {
  return null;
}
export function ConversationPage(_: { userId: string }) {
  return null;
}
export function GroupPage(_: { id: string }) {
  return null;
}
export function CodeRoomsPage(_: { code?: string }) {
  return null;
}
