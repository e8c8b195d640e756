// One community: its overview (header card, description, rooms or the join bar) or one of its
// rooms, in the shell with the community's rooms in the sidebar.
import { Link } from "@tanstack/react-router";
import { BellOffIcon, HashIcon, LockIcon } from "lucide-react";
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { inbox } from "../../inbox/inbox";
import { isApiError, type Me } from "../../lib/api";
import { isRoomMuted, useNotificationPrefs } from "../../notifications/prefs";
import { buttonVariants, cn, Skeleton } from "../../ui";
import type { Community, Room } from "../api/model";
import { useCommunity, useRooms } from "../api/queries";
import { AppShell } from "../shell/AppShell";
import { CommunityTile, CountBadge, UnreadDot } from "../shell/pieces";
import { JoinCommunityButton } from "../explore/JoinCommunityButton";
import { CommunityRoomPage } from "../room/CommunityRoomPage";
import { RoomsList } from "../room/RoomsList";
import { CommunityBanner } from "./CommunityBanner";
import { CommunityInviteButton } from "./invites";
import { CommunityContextMenu, CommunityMenu } from "./menu";

/** The line under the name: members, who can join, and "you own it" for the owner. */
function overviewFacts(t: (key: string, values?: Record<string, unknown>) => string, community: Community): string {
  const parts = [
    t("community.members", { count: community.memberCount ?? 0 }),
    t(community.visibility === "public" ? "community.public" : "community.privateInviteOnly"),
  ];
  if (community.role === "owner") parts.push(t("community.youOwn"));
  return parts.join(" · ");
}

function RoomCard({ community, room }: { community: Community; room: Room }) {
  const { t } = useTranslation();
  const prefs = useNotificationPrefs().data;
  const dots = inbox((s) => s.dots);
  const mentions = inbox((s) => s.mentions[room.id] ?? 0);
  const muted = isRoomMuted(prefs, room.id, community.id);
  const unread = (dots.includes(room.id) && !muted) || mentions > 0;
  const restricted = room.visibility === "restricted";
  return (
    <Link
      to="/comunidade/$id/sala/$roomId"
      params={{ id: community.id, roomId: room.id }}
      data-room={room.id}
      data-muted={muted ? "" : undefined}
      data-unread={unread ? "" : undefined}
      className={cn(
        "flex items-center gap-3 rounded-xl border bg-card p-3.5 transition-colors outline-none hover:border-subtle focus-visible:ring-2 focus-visible:ring-ring/60",
        muted && "opacity-60",
      )}
    >
      <span className="flex size-9 shrink-0 items-center justify-center rounded-lg bg-secondary text-muted-foreground [&_svg]:size-4">
        {restricted ? <LockIcon /> : <HashIcon />}
      </span>
      <span className="min-w-0 flex-1">
        <span className={cn("block truncate text-body", unread ? "font-semibold text-foreground" : "text-soft")}>{room.name}</span>
        {restricted && <span className="block text-caption text-muted-foreground">{t("rooms.restricted")}</span>}
      </span>
      {muted && <BellOffIcon aria-label={t("notifications.mutedRoom")} className="size-4 shrink-0 text-subtle" />}
      {mentions > 0 ? (
        <CountBadge count={mentions} title={t("rooms.mentions", { count: mentions })} />
      ) : unread ? (
        <UnreadDot title={t("rooms.newMessages")} />
      ) : null}
    </Link>
  );
}

export function CommunityOverview({ community, rooms, roomsLoading }: { community: Community; rooms?: Room[]; roomsLoading?: boolean }) {
  const { t } = useTranslation();
  const member = !!community.role;
  return (
    <div data-page="community-overview" className="mx-auto w-full max-w-4xl px-6 py-8">
      <section className="overflow-hidden rounded-2xl border bg-card">
        <CommunityBanner community={community} className="aspect-[4/1] w-full" />
        <div className="px-5 pb-5">
          <CommunityTile community={community} size="lg" className="relative -mt-7 size-16 rounded-2xl text-title ring-4 ring-card" />
          <div className="mt-3 flex flex-wrap items-end gap-3">
            <div className="min-w-0 flex-1">
              <h1 className="truncate text-display font-semibold tracking-tight">{community.name}</h1>
              <p data-slot="community-facts" className="mt-0.5 text-meta text-muted-foreground">
                {overviewFacts(t, community)}
              </p>
            </div>
            <CommunityInviteButton community={community} />
          </div>
          {community.description && (
            <p data-slot="community-description" className="mt-4 text-body whitespace-pre-line text-soft">
              {community.description}
            </p>
          )}
        </div>
      </section>
      {!member && (
        <div data-slot="not-member" className="mt-4 flex items-center gap-3 rounded-xl border bg-card px-4 py-3">
          <p className="flex-1 text-body text-soft">{t("community.notMember")}</p>
          {community.visibility === "public" && <JoinCommunityButton community={community} />}
        </div>
      )}
      {member && (
        <section className="mt-8" data-section="rooms">
          <h2 className="mb-3 text-title font-semibold">{t("rooms.title")}</h2>
          <div className="grid grid-cols-[repeat(auto-fill,minmax(220px,1fr))] gap-3">
            {roomsLoading && !rooms
              ? [0, 1, 2].map((i) => <Skeleton key={i} className="h-[66px] rounded-xl" />)
              : (rooms ?? []).map((room) => <RoomCard key={room.id} community={community} room={room} />)}
          </div>
        </section>
      )}
    </div>
  );
}

function LoadError({ notFound }: { notFound: boolean }) {
  const { t } = useTranslation();
  return (
    <div data-slot="community-error" className="flex min-h-full flex-col items-center justify-center gap-2 px-6 py-16 text-center">
      <h1 className="text-heading font-semibold">{t(notFound ? "community.notFound" : "common.somethingWrong")}</h1>
      <p className="max-w-sm text-body text-muted-foreground">{t(notFound ? "community.notFoundHint" : "community.loadFailed")}</p>
      <Link to="/" className={buttonVariants({ variant: "secondary", className: "mt-4" })}>
        {t("common.backHome")}
      </Link>
    </div>
  );
}

function OverviewPlaceholder() {
  return (
    <div aria-busy="true" className="mx-auto w-full max-w-4xl px-6 py-8">
      <Skeleton className="aspect-[4/1] w-full rounded-2xl" />
      <Skeleton className="mt-6 h-6 w-1/3" />
      <Skeleton className="mt-2 h-4 w-1/4" />
    </div>
  );
}

/** The community page's content for a signed-in user; the page component wraps it in the shell. */
export function CommunityView({ user, id, roomId }: { user: Me; id: string; roomId?: string }) {
  const { t } = useTranslation();
  const query = useCommunity(id);
  const community = query.data;
  const member = !!community?.role;
  const rooms = useRooms(id, member);

  let content: ReactNode;
  const notFound = query.isError && isApiError(query.error) && query.error.status === 404;
  if (query.isError && (community === undefined || notFound)) content = <LoadError notFound={notFound} />;
  else if (roomId && member)
    content = (
      <CommunityRoomPage
        communityId={id}
        communityName={community?.name}
        room={rooms.data?.find((r) => r.id === roomId)}
        loaded={rooms.isSuccess || rooms.isError}
      />
    );
  else if (community)
    content = <CommunityOverview community={community} rooms={member ? rooms.data : undefined} roomsLoading={rooms.isPending} />;
  else content = <OverviewPlaceholder />;

  const icon = community ? <CommunityTile community={community} size="md" /> : <Skeleton className="size-7 rounded-md" />;
  const sidebar = !community ? null : member ? (
    <RoomsList community={community} rooms={rooms.data} loading={rooms.isPending} currentRoomId={roomId} />
  ) : (
    <p className="px-2 py-2 text-meta text-muted-foreground">{t("community.roomsForMembers")}</p>
  );
  return (
    <AppShell
      user={user}
      icon={icon}
      title={community?.name ?? ""}
      actions={community && member ? <CommunityMenu community={community} /> : undefined}
      switcherMenu={
        community && member ? (button) => <CommunityContextMenu community={community}>{button}</CommunityContextMenu> : undefined
      }
      sidebar={sidebar}
    >
      {content}
    </AppShell>
  );
}
