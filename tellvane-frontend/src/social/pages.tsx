// The social pages module: the page components the route tree shows, and the landing page.
// Each signed-in page decides first who it is for (useSignedInUser): nothing or the loading
// frame while the user loads, a redirect home (replacing the history entry) when signed out.
import { Navigate } from "@tanstack/react-router";
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import type { FriendTab } from "../app/search";
import { userDisplayName, type Me } from "../lib/api";
import { CommunitiesHome } from "./community/CommunitiesHome";
import { CommunityView } from "./community/CommunityPage";
import { DirectConversation } from "./conversations/DirectConversation";
import { GroupConversation } from "./conversations/GroupConversation";
import { ExploreView } from "./explore/ExploreView";
import { FriendsView } from "./friends/FriendsView";
import { CodeRoomEntry } from "./landing/CodeRoomEntry";
import { LandingReportButton } from "./landing/HomeLanding";
import { Ipv6Warning } from "./landing/Ipv6Warning";
import { AppShell, LoadingShell } from "./shell/AppShell";
import { HomeNav, type HomeCurrent } from "./shell/HomeNav";
import { HomeTile } from "./shell/pieces";
import { useSignedInUser } from "./signedIn";

export { HomeLanding } from "./landing/HomeLanding";

function HomeShell({ user, current, children }: { user: Me; current: HomeCurrent; children?: ReactNode }) {
  const { t } = useTranslation();
  return (
    <AppShell user={user} icon={<HomeTile />} title={t("shell.home")} sidebar={<HomeNav current={current} />}>
      {children}
    </AppShell>
  );
}

/** A signed-in page: the loading frame, a redirect home when signed out, else the page. */
function SignedInPage({ children }: { children: (user: Me) => ReactNode }) {
  const signed = useSignedInUser();
  if (signed.status === "pending") return <LoadingShell />;
  if (signed.status === "signedOut") return <Navigate to="/" replace />;
  return <>{children(signed.user)}</>;
}

export function LoggedInHome({ code, fallback }: { code?: string; fallback: ReactNode }) {
  const signed = useSignedInUser();
  if (signed.status === "pending") return null;
  if (signed.status === "signedOut") return <>{fallback}</>;
  if (code !== undefined) return <Navigate to="/salas-por-codigo" search={{ code }} replace />;
  return (
    <HomeShell user={signed.user} current="communities">
      <CommunitiesHome />
    </HomeShell>
  );
}

export function CommunityPage({ id, roomId }: { id: string; roomId?: string }) {
  return <SignedInPage>{(user) => <CommunityView key={id} user={user} id={id} roomId={roomId} />}</SignedInPage>;
}

export function ExplorePage() {
  return (
    <SignedInPage>
      {(user) => (
        <HomeShell user={user} current="explore">
          <ExploreView />
        </HomeShell>
      )}
    </SignedInPage>
  );
}

export function FriendsPage({ tab, setTab }: { tab: FriendTab; setTab: (tab: FriendTab) => void }) {
  return (
    <SignedInPage>
      {(user) => (
        <HomeShell user={user} current="friends">
          <FriendsView tab={tab} setTab={setTab} />
        </HomeShell>
      )}
    </SignedInPage>
  );
}

export function ConversationPage({ userId }: { userId: string }) {
  return (
    <SignedInPage>
      {(user) => (
        <HomeShell user={user} current={userId}>
          <DirectConversation key={userId} userId={userId} />
        </HomeShell>
      )}
    </SignedInPage>
  );
}

export function GroupPage({ id }: { id: string }) {
  return (
    <SignedInPage>
      {(user) => (
        <HomeShell user={user} current={id}>
          <GroupConversation key={id} id={id} />
        </HomeShell>
      )}
    </SignedInPage>
  );
}

export { InvitePage } from "./invite/InvitePage";

function CodeRoomsContent({ user, code }: { user: Me; code?: string }) {
  const { t } = useTranslation();
  return (
    <div data-page="code-rooms" className="mx-auto flex w-full max-w-[440px] flex-col gap-4 px-6 py-10">
      <Ipv6Warning />
      <section className="rounded-2xl border bg-card p-5">
        <h1 className="text-title font-semibold">{t("shell.codeRooms")}</h1>
        <p className="mt-1 mb-4 text-meta text-muted-foreground">{t("codeRooms.loggedHint")}</p>
        <CodeRoomEntry initialCode={code} defaultName={userDisplayName(user)} />
      </section>
      <div className="flex justify-center">
        <LandingReportButton />
      </div>
    </div>
  );
}

export function CodeRoomsPage({ code }: { code?: string }) {
  const signed = useSignedInUser();
  if (signed.status === "pending") return <LoadingShell />;
  if (signed.status === "signedOut") return <Navigate to="/" search={code !== undefined ? { code } : {}} replace />;
  return (
    <HomeShell user={signed.user} current="codeRooms">
      <CodeRoomsContent user={signed.user} code={code} />
    </HomeShell>
  );
}
