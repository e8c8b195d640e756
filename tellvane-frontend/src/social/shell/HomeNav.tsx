// The home pages' sidebar: the four home links and the conversation list.
import { Link } from "@tanstack/react-router";
import { CompassIcon, HashIcon, LayoutGridIcon, PlusIcon, UsersIcon } from "lucide-react";
import { useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { inbox } from "../../inbox/inbox";
import { useMe } from "../../lib/api";
import { navItemClass, useSectionCollapsed } from "../../lib/settings";
import { isRoomMuted, useNotificationPrefs } from "../../notifications/prefs";
import { cn, Hint, LoadError, UserAvatar } from "../../ui";
import { groupTitle, personName, type DirectRoom, type Group } from "../api/model";
import { useDirectRooms, useGroups } from "../api/queries";
import { GroupContextMenu } from "../conversations/GroupMenu";
import { NewGroupDialog } from "../conversations/NewGroupDialog";
import { RoomMuteSubmenu } from "../menus/mute";
import { PersonContextMenu } from "../person";
import { displayStatus } from "../presence";
import { ConversationBadge, CountBadge, GroupAvatarPair, SectionAction, SidebarSection, SidebarSkeleton } from "./pieces";
import { useMemberListSlotRef } from "./stores";

/** `communities`, `friends`, `explore`, `codeRooms`, or the open conversation's id (the friend's user id, the group id). */
export type HomeCurrent = string;

type HomeLink = { to: "/" | "/amigos" | "/explorar" | "/salas-por-codigo"; key: string; current: string; icon: typeof UsersIcon };

const HOME_LINKS: HomeLink[] = [
  { to: "/", key: "shell.yourCommunities", current: "communities", icon: LayoutGridIcon },
  { to: "/amigos", key: "friends.title", current: "friends", icon: UsersIcon },
  { to: "/explorar", key: "explore.short", current: "explore", icon: CompassIcon },
  { to: "/salas-por-codigo", key: "shell.codeRooms", current: "codeRooms", icon: HashIcon },
];

export function HomeNav({ current }: { current: HomeCurrent }) {
  const { t } = useTranslation();
  const requests = inbox((s) => s.friendRequests);
  return (
    <>
      <nav aria-label={t("shell.home")} className="mb-3 flex flex-col gap-0.5">
        {HOME_LINKS.map(({ to, key, current: name, icon: Icon }) => (
          <Link
            key={to}
            to={to}
            activeOptions={{ exact: true, includeSearch: false }}
            aria-current={current === name ? "page" : undefined}
            className={navItemClass(current === name)}
          >
            <Icon />
            <span className="truncate">{t(key)}</span>
            {name === "friends" && requests > 0 && <CountBadge count={requests} title={t("friends.pendingRequests")} className="ml-auto" />}
          </Link>
        ))}
      </nav>
      <ConversationList current={current} />
    </>
  );
}

type Item = { kind: "direct"; at: string; room: DirectRoom } | { kind: "group"; at: string; group: Group };

/** Direct rooms with a user and groups, newest first by their creation time texts. */
export function conversationItems(direct: readonly DirectRoom[], groups: readonly Group[]): Item[] {
  const items: Item[] = [
    ...direct.filter((room) => !!room.user).map((room) => ({ kind: "direct" as const, at: room.createdAt ?? "", room })),
    ...groups.map((group) => ({ kind: "group" as const, at: group.createdAt ?? "", group })),
  ];
  return items.sort((a, b) => (a.at < b.at ? 1 : a.at > b.at ? -1 : 0));
}

const itemId = (item: Item) => (item.kind === "direct" ? item.room.id : item.group.id);
const itemCurrent = (item: Item) => (item.kind === "direct" ? item.room.user.id : item.group.id);

export function ConversationList({ current }: { current: HomeCurrent }) {
  const { t } = useTranslation();
  const me = useMe().data;
  const direct = useDirectRooms();
  const groups = useGroups();
  const unread = inbox((s) => s.unread);
  const friends = inbox((s) => s.friends);
  const prefs = useNotificationPrefs().data;
  const collapsed = useSectionCollapsed("conversations");
  const slotRef = useMemberListSlotRef();
  const [newGroup, setNewGroup] = useState(false);

  const loaded = direct.isSuccess && groups.isSuccess;
  const items = conversationItems(direct.data ?? [], groups.data ?? []);
  const mutedOf = (item: Item) => isRoomMuted(prefs, itemId(item));
  const unreadOf = (item: Item) => unread[itemId(item)] ?? 0;
  const anyUnread = items.some((item) => unreadOf(item) > 0 && !mutedOf(item));
  const shown = collapsed ? items.filter((item) => itemCurrent(item) === current) : items;

  const entry = (item: Item): ReactNode => {
    const isCurrent = itemCurrent(item) === current;
    const count = unreadOf(item);
    const muted = mutedOf(item);
    const bold = count > 0 && !muted && !isCurrent;
    let row: ReactNode;
    if (item.kind === "group") {
      const { group } = item;
      row = (
        <GroupContextMenu group={group}>
          <div>
            <Hint label={t("groups.people", { count: group.people.length })} side="right">
              <Link
                to="/grupo/$id"
                params={{ id: group.id }}
                data-nav=""
                aria-current={isCurrent ? "page" : undefined}
                className={navItemClass(isCurrent, bold, true)}
              >
                <GroupAvatarPair people={group.people} myId={me?.id} />
                <span className="min-w-0 truncate">{groupTitle(group, me?.id)}</span>
                <ConversationBadge count={count} muted={muted} />
              </Link>
            </Hint>
          </div>
        </GroupContextMenu>
      );
    } else {
      const { room } = item;
      const user = room.user;
      const name = personName(user);
      const readOnly = room.readOnly === true;
      const status = displayStatus(friends[user.id]);
      const link = (
        <Link
          to="/conversa/$userId"
          params={{ userId: user.id }}
          data-nav=""
          aria-current={isCurrent ? "page" : undefined}
          className={navItemClass(isCurrent, bold, true)}
        >
          <UserAvatar
            id={user.id}
            name={name}
            url={user.avatarUrl}
            size={26}
            live={!readOnly && status === "live"}
            status={readOnly || status === "live" ? undefined : status}
            dotBorder="var(--sidebar)"
            className={cn(readOnly && "opacity-50")}
          />
          <span className="min-w-0 truncate">
            {name}
            {readOnly && <span className="font-normal text-subtle"> · {t("friends.readOnlyShort")}</span>}
          </span>
          <ConversationBadge count={count} muted={muted} />
        </Link>
      );
      row = (
        <PersonContextMenu
          userId={user.id}
          name={name}
          avatarUrl={user.avatarUrl}
          extra={<RoomMuteSubmenu roomId={room.id} target="direct" />}
        >
          <div>
            {readOnly ? (
              <Hint label={t("friends.readOnlyConversation")} side="right">
                {link}
              </Hint>
            ) : (
              link
            )}
          </div>
        </PersonContextMenu>
      );
    }
    return (
      <li key={`${item.kind}:${itemId(item)}`}>
        {row}
        {isCurrent && <div ref={slotRef} data-slot="member-list-slot" />}
      </li>
    );
  };

  return (
    <section data-section="conversations">
      <SidebarSection
        id="conversations"
        title={t("friends.conversations")}
        count={loaded ? items.length : undefined}
        unread={anyUnread}
        action={<SectionAction title={t("groups.new")} icon={PlusIcon} onClick={() => setNewGroup(true)} />}
      />
      <NewGroupDialog open={newGroup} close={() => setNewGroup(false)} />
      {(direct.isError || groups.isError) && (
        <LoadError
          className="px-2 py-1"
          text={t("friends.conversationsFailed")}
          retrying={direct.isFetching || groups.isFetching}
          onRetry={() => {
            if (direct.isError) void direct.refetch();
            if (groups.isError) void groups.refetch();
          }}
        />
      )}
      {(direct.isPending || groups.isPending) && !collapsed && <SidebarSkeleton />}
      {loaded && items.length === 0 && !collapsed && (
        <p className="px-2 py-1 text-meta text-muted-foreground">{t("friends.noConversations")}</p>
      )}
      <ul className="flex flex-col gap-0.5">{shown.map(entry)}</ul>
    </section>
  );
}
