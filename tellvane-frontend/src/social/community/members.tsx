// The members dialog (members with a filter, their roles and moderation, and the bans tab for
// those who manage bans) and the role guide.
import { SearchIcon } from "lucide-react";
import { useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { foldText } from "../../i18n";
import { errorText, useMe } from "../../lib/api";
import { Button, cn, Dialog, DialogFooter, focusRing, Input, Tabs, TabsList, TabsPanel, TabsTab } from "../../ui";
import { personName, type Community } from "../api/model";
import { useMembers } from "../api/queries";
import { MemberModerationPanel, type MemberEntry } from "../moderation";
import { PersonPopover, RoleBadge, type BadgeRole } from "../person";
import { BansList } from "./moderationLists";
import { ListNote, PersonAvatar } from "./pieces";

type MemberRow = Pick<MemberEntry, "user" | "role"> & Partial<Pick<MemberEntry, "canCreateRooms" | "chatMutedUntil">>;

/** The filter as it is matched: trimmed, one leading @ dropped, folded. */
export function memberFilterText(raw: string): string {
  return foldText(raw.trim().replace(/^@/, ""));
}

/** Whether a member is shown for a folded filter: its name or its username contains it. */
export function memberMatches(member: Pick<MemberRow, "user">, folded: string): boolean {
  if (folded === "") return true;
  if (foldText(personName(member.user)).includes(folded)) return true;
  const username = member.user.username;
  return !!username && foldText(username).includes(folded);
}

export interface MembersDialogProps {
  community: Pick<Community, "id" | "memberCount" | "role" | "permissions">;
  close: () => void;
}

export function MembersDialog({ community, close }: MembersDialogProps) {
  const { t } = useTranslation();
  const [tab, setTab] = useState<"members" | "bans">("members");
  const members = <MembersView community={community} />;
  return (
    <div data-slot="members-dialog">
      {community.permissions.manageBans ? (
        <Tabs value={tab} onValueChange={(value) => setTab(value as "members" | "bans")}>
          <TabsList>
            <TabsTab value="members" data-tab="members">
              {t("members.title")}
              <span className="ml-1.5 text-muted-foreground tabular-nums">{community.memberCount ?? 0}</span>
            </TabsTab>
            <TabsTab value="bans" data-tab="bans">
              {t("moderation.bans")}
            </TabsTab>
          </TabsList>
          <TabsPanel value="members">{members}</TabsPanel>
          <TabsPanel value="bans">
            <BansList communityId={community.id} />
          </TabsPanel>
        </Tabs>
      ) : (
        members
      )}
      <DialogFooter>
        <Button variant="secondary" onClick={close}>
          {t("common.close")}
        </Button>
      </DialogFooter>
    </div>
  );
}

function MembersView({ community }: { community: MembersDialogProps["community"] }) {
  const { t } = useTranslation();
  const query = useMembers(community.id);
  const [filter, setFilter] = useState("");
  const folded = memberFilterText(filter);
  const loaded = useMemo(() => query.data?.pages.flatMap((page) => page.members as MemberRow[]) ?? [], [query.data]);
  const shown = useMemo(() => loaded.filter((member) => memberMatches(member, folded)), [loaded, folded]);

  return (
    <div data-slot="members-view">
      <div className="mb-3 flex items-center gap-2">
        <div className="relative flex-1">
          <SearchIcon
            aria-hidden="true"
            className="pointer-events-none absolute top-1/2 left-3 size-4 -translate-y-1/2 text-muted-foreground"
          />
          <Input
            data-field="member-filter"
            value={filter}
            onChange={(e) => setFilter(e.target.value)}
            placeholder={t("members.filter")}
            aria-label={t("members.filterLabel")}
            autoComplete="off"
            spellCheck={false}
            className="h-9 py-0 pl-9"
          />
        </div>
        <RoleGuide />
      </div>

      {query.isError && <p className="mb-2 text-meta text-warning">{errorText(query.error)}</p>}
      {query.isPending && <ListNote>{t("common.loading")}</ListNote>}
      {query.isSuccess && folded !== "" && shown.length === 0 && <ListNote>{t("members.noMatch")}</ListNote>}

      {shown.length > 0 && (
        <ul
          data-slot="member-list"
          className="-mx-2 flex max-h-[max(8rem,min(calc(100vh-22rem),460px))] flex-col overflow-y-auto overscroll-contain px-0.5"
        >
          {shown.map((member) => (
            <MemberListRow key={member.user.id} community={community} member={member} />
          ))}
        </ul>
      )}

      {query.isSuccess && (
        <div className="mt-3 flex items-center justify-between gap-3">
          <span data-slot="members-showing" className="text-caption text-muted-foreground">
            {t("members.showing", { count: shown.length, total: community.memberCount ?? 0 })}
          </span>
          {query.hasNextPage && (
            <Button
              size="sm"
              variant="secondary"
              data-action="load-more"
              disabled={query.isFetchingNextPage}
              onClick={() => void query.fetchNextPage()}
            >
              {t("common.loadMore")}
            </Button>
          )}
        </div>
      )}
    </div>
  );
}

function MemberListRow({ community, member }: { community: MembersDialogProps["community"]; member: MemberRow }) {
  const { t } = useTranslation();
  const me = useMe().data;
  const user = member.user;
  const name = personName(user);
  const details = [
    user.username ? `@${user.username}` : null,
    member.canCreateRooms && member.role === "member" ? t("members.createsRooms") : null,
  ]
    .filter(Boolean)
    .join(" · ");
  return (
    <li
      data-member={user.id}
      className="group flex items-center gap-2 rounded-lg px-2 py-1.5 hover:bg-secondary/50 focus-within:bg-secondary/50"
    >
      <PersonPopover
        userId={user.id}
        name={name}
        avatarUrl={user.avatarUrl}
        place={{ communityId: community.id }}
        side="bottom"
        trigger={
          <button
            type="button"
            data-slot="member-person"
            className={cn("flex min-w-0 flex-1 items-center gap-3 rounded-md text-left", focusRing)}
          >
            <PersonAvatar user={user} size={32} />
            <span className="min-w-0 flex-1">
              <span className="block truncate text-body font-medium">
                {name}
                {me?.id === user.id && <span className="text-muted-foreground"> {t("members.you")}</span>}
              </span>
              {details && <span className="block truncate text-caption text-muted-foreground">{details}</span>}
            </span>
          </button>
        }
      />
      {member.role && <RoleBadge role={member.role as BadgeRole} />}
      <span
        data-slot="member-actions"
        className="flex w-8 shrink-0 justify-end opacity-0 group-focus-within:opacity-100 group-hover:opacity-100 has-[[data-popup-open]]:opacity-100 pointer-coarse:opacity-100"
      >
        <MemberModerationPanel community={community} member={member} />
      </span>
    </li>
  );
}

export const roleGuideRoles = ["owner", "admin", "moderator", "member", "guest"] as const;

/** A small button and the dialog it opens: what each role may do. */
export function RoleGuide() {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const intro = useRef<HTMLParagraphElement>(null);
  return (
    <>
      <Button size="sm" variant="ghost" data-action="role-guide" onClick={() => setOpen(true)}>
        {t("members.roleGuide.short")}
      </Button>
      <Dialog open={open} onOpenChange={setOpen} title={t("members.roleGuide.title")} size="lg" initialFocus={intro}>
        <div data-slot="role-guide">
          <p ref={intro} tabIndex={-1} className="mb-4 text-body text-soft outline-none">
            {t("members.roleGuide.intro")}
          </p>
          <dl className="flex flex-col gap-3">
            {roleGuideRoles.map((role) => (
              <div key={role} data-role={role} className="grid grid-cols-[6.5rem_1fr] items-start gap-3">
                <dt className="pt-0.5">
                  <RoleBadge role={role} />
                </dt>
                <dd className="text-meta text-soft">{t(`members.roleGuide.${role}`)}</dd>
              </div>
            ))}
          </dl>
          <p className="mt-4 rounded-lg bg-secondary/60 px-3 py-2.5 text-meta text-muted-foreground">{t("members.roleGuide.hierarchy")}</p>
          <DialogFooter>
            <Button variant="secondary" onClick={() => setOpen(false)}>
              {t("common.close")}
            </Button>
          </DialogFooter>
        </div>
      </Dialog>
    </>
  );
}
