// The signed-in home: the user's communities as cards, with their mention and unread marks.
import { Link } from "@tanstack/react-router";
import { CompassIcon, EllipsisIcon, LayoutGridIcon, PlusIcon, Trash2Icon } from "lucide-react";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { openCreateCommunity } from "../../lib/appStore";
import {
  Button,
  buttonVariants,
  Dialog,
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuTrigger,
  EmptyState,
  Hint,
  iconButtonClass,
  LoadError,
  Skeleton,
} from "../../ui";
import type { Community } from "../api/model";
import { useCommunities } from "../api/queries";
import { CommunityTile, CountBadge, UnreadDot } from "../shell/pieces";
import { useInboxTotals } from "../shell/totals";
import { CommunityBanner } from "./CommunityBanner";
import { CommunityTrash } from "./trash";

function CommunityCard({ community, mentions, dot }: { community: Community; mentions: number; dot: boolean }) {
  const { t } = useTranslation();
  return (
    <Link
      to="/comunidade/$id"
      params={{ id: community.id }}
      data-community={community.id}
      className="group flex flex-col overflow-hidden rounded-xl border bg-card transition-colors outline-none hover:border-subtle focus-visible:ring-2 focus-visible:ring-ring/60"
    >
      <div className="relative">
        <CommunityBanner community={community} className="aspect-[4/1] w-full" />
        {mentions > 0 ? (
          <span
            data-slot="card-mark"
            className="absolute top-2 right-2 flex items-center gap-1.5 rounded-full bg-black/60 py-0.5 pr-2.5 pl-0.5 text-caption font-medium text-white backdrop-blur-sm"
          >
            <CountBadge count={mentions} />
            {t("rooms.mentions", { count: mentions })}
          </span>
        ) : dot ? (
          <span
            data-slot="card-mark"
            className="absolute top-2 right-2 flex items-center gap-1.5 rounded-full bg-black/60 px-2.5 py-1 text-caption text-white backdrop-blur-sm"
          >
            <UnreadDot />
            {t("rooms.newMessages")}
          </span>
        ) : null}
      </div>
      <div className="flex items-start gap-3 p-3.5">
        <CommunityTile community={community} size="lg" className="relative -mt-8 ring-4 ring-card" />
        <div className="min-w-0 flex-1">
          <div className="truncate text-body font-semibold">{community.name}</div>
          <div className="truncate text-meta text-muted-foreground">
            {t("community.members", { count: community.memberCount ?? 0 })} ·{" "}
            {t(community.visibility === "public" ? "community.public" : "community.private")}
          </div>
        </div>
      </div>
    </Link>
  );
}

function PlaceholderCard() {
  return (
    <div aria-hidden="true" className="overflow-hidden rounded-xl border bg-card">
      <Skeleton className="aspect-[4/1] w-full rounded-none" />
      <div className="flex gap-3 p-3.5">
        <Skeleton className="size-12 rounded-xl" />
        <div className="flex flex-1 flex-col gap-2 pt-1">
          <Skeleton className="h-3.5 w-2/3" />
          <Skeleton className="h-3 w-1/2" />
        </div>
      </div>
    </div>
  );
}

export function CommunitiesHome() {
  const { t } = useTranslation();
  const communities = useCommunities();
  const totals = useInboxTotals();
  const list = communities.data ?? [];
  const [trashOpen, setTrashOpen] = useState(false);
  // With no community yet the empty state below carries the one create button.
  const empty = communities.isSuccess && list.length === 0;
  return (
    <div data-page="communities-home" className="mx-auto w-full max-w-5xl px-6 py-8">
      <header className="mb-6 flex items-center gap-3">
        <h1 className="flex-1 text-page font-semibold tracking-tight">{t("shell.yourCommunities")}</h1>
        {!empty && (
          <Button size="sm" onClick={openCreateCommunity} data-action="create-community">
            <PlusIcon />
            {t("community.create")}
          </Button>
        )}
        <DropdownMenu>
          <Hint label={t("common.more")}>
            <DropdownMenuTrigger aria-label={t("common.more")} data-slot="home-more" className={iconButtonClass()}>
              <EllipsisIcon />
            </DropdownMenuTrigger>
          </Hint>
          <DropdownMenuContent align="end" className="w-auto min-w-48">
            <DropdownMenuItem data-entry="deleted-communities" onClick={() => setTrashOpen(true)}>
              <Trash2Icon />
              {t("shell.deletedCommunities")}
            </DropdownMenuItem>
          </DropdownMenuContent>
        </DropdownMenu>
      </header>
      <Dialog open={trashOpen} onOpenChange={setTrashOpen} title={t("shell.deletedCommunities")} size="md">
        {trashOpen && <CommunityTrash close={() => setTrashOpen(false)} />}
      </Dialog>
      {communities.isError && (
        <LoadError
          className="mb-4"
          text={t("shell.communitiesFailed")}
          retrying={communities.isFetching}
          onRetry={() => void communities.refetch()}
        />
      )}
      {communities.isPending && (
        <div className="grid grid-cols-[repeat(auto-fill,minmax(220px,1fr))] gap-4">
          <PlaceholderCard />
          <PlaceholderCard />
          <PlaceholderCard />
        </div>
      )}
      {empty && (
        <EmptyState icon={<LayoutGridIcon />} text={t("shell.noCommunities")} className="mt-16">
          <Button onClick={openCreateCommunity} data-action="create-community">
            <PlusIcon />
            {t("community.create")}
          </Button>
          <Link to="/explorar" className={buttonVariants({ variant: "secondary" })}>
            <CompassIcon />
            {t("explore.title")}
          </Link>
        </EmptyState>
      )}
      {list.length > 0 && (
        <div className="grid grid-cols-[repeat(auto-fill,minmax(220px,1fr))] gap-4">
          {list.map((community) => (
            <CommunityCard
              key={community.id}
              community={community}
              mentions={totals.mentionsByCommunity[community.id] ?? 0}
              dot={totals.communitiesWithDots.has(community.id)}
            />
          ))}
        </div>
      )}
    </div>
  );
}
