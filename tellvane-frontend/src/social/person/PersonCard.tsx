// The person card: banner, avatar with status, name, the actions of the relation, and in a
// community the member's role with the moderation menu.
import { Link } from "@tanstack/react-router";
import { Suspense } from "react";
import { EllipsisIcon } from "lucide-react";
import { useTranslation } from "react-i18next";
import { ProfileBanner } from "../../app/accountLoader";
import { inbox } from "../../inbox/inbox";
import { isApiError, useMe } from "../../lib/api";
import {
  Button,
  buttonVariants,
  cn,
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuTrigger,
  Hint,
  LiveDot,
  PopoverTitle,
  Skeleton,
  UserAvatar,
  type PresenceStatus,
} from "../../ui";
import { personName, useCommunity } from "../api";
import { MemberModerationPanel, useMember, type ModerationMember } from "../moderation";
import { displayStatus, presenceDot, usePresence } from "../presence";
import { usePersonActions, type PersonAction, type PersonTarget } from "./actions";
import type { PersonDialogs } from "./dialogs";
import { RoleBadge } from "./RoleBadge";
import { usePersonRelation, type PersonRecord, type Relation } from "./relation";

function ActionButton({ action, done }: { action: PersonAction; done?: () => void }) {
  const Icon = action.icon;
  const variant = action.primary ? "default" : "secondary";
  const button = action.conversation ? (
    <Link
      to="/conversa/$userId"
      params={{ userId: action.conversation }}
      data-action={action.key}
      data-primary={action.primary ? "" : undefined}
      className={buttonVariants({ variant, size: "sm" })}
      onClick={done}
    >
      <Icon />
      {action.label}
    </Link>
  ) : (
    <Button
      variant={variant}
      size="sm"
      data-action={action.key}
      data-primary={action.primary ? "" : undefined}
      disabled={action.disabled}
      onClick={action.run}
    >
      <Icon />
      {action.label}
    </Button>
  );
  return (
    <Hint label={action.hint} wrap={action.disabled}>
      {button}
    </Hint>
  );
}

export interface PersonActionsRowProps {
  relation: Relation;
  main: PersonAction[];
  more: PersonAction[];
  loading?: boolean;
  done?: () => void;
}

export function PersonActionsRow({ relation, main, more, loading, done }: PersonActionsRowProps) {
  const { t } = useTranslation();
  if (loading) {
    return (
      <div data-slot="person-actions" aria-busy="true" className="mt-3 flex gap-2">
        <Skeleton className="h-8 w-28 bg-secondary" />
        <Skeleton className="h-8 w-20 bg-secondary" />
      </div>
    );
  }
  const mine = relation === "me";
  // My own card has no "more" menu: its actions stand in the row.
  const buttons = mine ? [...main, ...more] : main;
  return (
    <div data-slot="person-actions" className="mt-3">
      {relation === "outgoing" && <p className="mb-2 text-meta text-muted-foreground">{t("person.requestSent")}</p>}
      <div className="flex flex-wrap items-center gap-2">
        {buttons.map((action) => (
          <ActionButton key={action.key} action={action} done={done} />
        ))}
        {!mine && more.length > 0 && (
          <DropdownMenu>
            <Hint label={t("common.more")}>
              <DropdownMenuTrigger
                render={<Button variant="secondary" size="icon-sm" aria-label={t("common.more")} />}
                data-slot="person-more"
              >
                <EllipsisIcon />
              </DropdownMenuTrigger>
            </Hint>
            <DropdownMenuContent align="start" className="w-auto min-w-48">
              {more.map((action) => {
                const Icon = action.icon;
                return (
                  <DropdownMenuItem
                    key={action.key}
                    data-action={action.key}
                    variant={action.destructive ? "destructive" : "default"}
                    disabled={action.disabled}
                    onClick={action.run}
                  >
                    <Icon />
                    {action.label}
                  </DropdownMenuItem>
                );
              })}
            </DropdownMenuContent>
          </DropdownMenu>
        )}
      </div>
    </div>
  );
}

/** The person's role in the community and the moderation menu, or nothing. */
export function PersonCommunityRow({ communityId, user }: { communityId: string; user: PersonRecord }) {
  const community = useCommunity(communityId).data;
  const membership = useMember(communityId, user.id);
  if (!community) return null;
  let member: ModerationMember | null = null;
  // A 404 wins over an older answer kept in the cache: the person has left (or was banned).
  if (isApiError(membership.error) && membership.error.status === 404) {
    if (community.permissions.manageBans) member = { user, role: null, canCreateRooms: false, chatMutedUntil: null };
  } else if (membership.data) member = membership.data;
  if (!member) return null;
  return (
    <div data-slot="person-community" className="mt-3 flex min-h-8 items-center gap-2 border-t pt-3">
      <span className="min-w-0 truncate text-meta text-muted-foreground" data-slot="person-community-name">
        {community.name}
      </span>
      {member.role && <RoleBadge role={member.role} />}
      <MemberModerationPanel community={community} member={member} className="ml-auto" />
    </div>
  );
}

export interface PersonCardProps extends PersonTarget {
  live?: boolean;
  dialogs: PersonDialogs;
  done?: () => void;
}

export function PersonCard({ userId, name, avatarUrl, place, watch, live, dialogs, done }: PersonCardProps) {
  const { t } = useTranslation();
  const me = useMe().data;
  const { user, relation, loading } = usePersonRelation(userId, name, place, avatarUrl);
  const { main, more } = usePersonActions({ user, relation, watch, dialogs, done });
  const { presence } = usePresence(relation === "me" ? me : null);
  const friend = inbox((s) => s.friends[userId]);
  let status: PresenceStatus | undefined;
  if (relation === "me") status = presenceDot[presence];
  else if (relation === "friend") status = displayStatus(friend, false);
  const shownName = personName(user);
  return (
    <div data-slot="person-card" data-relation={relation}>
      <div className="aspect-[3/1] w-full bg-secondary">
        <Suspense fallback={null}>
          <ProfileBanner id={user.id} url={user.bannerUrl} className="size-full" />
        </Suspense>
      </div>
      <div className="px-4 pb-4">
        <span className="-mt-10 mb-1.5 inline-flex rounded-full bg-popover p-1">
          <UserAvatar id={user.id} name={shownName} url={user.avatarUrl} size={72} status={status} dotBorder="var(--popover)" />
        </span>
        <PopoverTitle className="mb-0 flex min-w-0 items-baseline gap-1.5 text-title">
          <span className="truncate" data-slot="person-name">
            {shownName}
          </span>
          {relation === "me" && <span className="shrink-0 text-meta font-normal text-muted-foreground">{t("members.you")}</span>}
        </PopoverTitle>
        {user.username && (
          <div className="truncate text-meta text-muted-foreground" data-slot="person-username">
            @{user.username}
          </div>
        )}
        {live && (
          <div className={cn("mt-1.5 flex items-center gap-2 text-meta font-medium text-live")} data-slot="person-live">
            <LiveDot />
            {t("friends.broadcasting")}
          </div>
        )}
        <PersonActionsRow relation={relation} main={main} more={more} loading={loading} done={done} />
        {place?.communityId && <PersonCommunityRow communityId={place.communityId} user={user} />}
      </div>
    </div>
  );
}
