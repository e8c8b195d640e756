// Mention completion in the composer: who can be mentioned in the viewed room (loaded only after
// the first "@"), the order they are offered in, and the list under the "@" being typed.
import { AtSignIcon } from "lucide-react";
import { useEffect, useId, useMemo, useState, type KeyboardEvent, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { compareText, foldText } from "../i18n";
import { useMe } from "../lib/api";
import { useRoomConnection, type ChatMessage } from "../room";
import { personName, type UserRef } from "../social/api/model";
import { useCommunity, useDirectRooms, useGroups, useMembers, useRoomAllowed, useRoomPeople, useRooms } from "../social/api";
import { UserAvatar } from "../ui";
import { handleListKey, listFieldAttributes, SuggestionList } from "./SuggestionList";

export const MENTION_SEARCH_DELAY_MS = 250;
export const MENTION_MAX = 8;
const EVERYONE = "todos";

export interface MentionCandidate {
  id: string;
  username: string;
  name: string;
  avatarUrl: string | null;
}

export type MentionChoice = { kind: "everyone" } | { kind: "person"; person: MentionCandidate };

export interface TextQuery {
  start: number;
  query: string;
}

/** The "@name" being typed at the end of the text before the caret. */
export function mentionQuery(before: string): TextQuery | null {
  const match = /(?:^|\s)@([a-z0-9_.]{0,20})$/i.exec(before);
  if (!match) return null;
  return { start: before.length - match[1].length - 1, query: match[1].toLowerCase() };
}

export const queryKey = (q: TextQuery | null): string | null => (q ? `${q.start}:${q.query}` : null);

export function mentionCandidate(user: UserRef): MentionCandidate | null {
  if (!user?.id || !user.username) return null;
  return { id: user.id, username: user.username, name: personName(user), avatarUrl: user.avatarUrl ?? null };
}

/** People in the room now first, then authors of the loaded messages, then the rest; newest author first; then by name. */
export function orderMentionPeople(
  people: readonly MentionCandidate[],
  present: ReadonlySet<string>,
  messages: readonly Pick<ChatMessage, "authorId" | "seq">[],
): MentionCandidate[] {
  const latest = new Map<string, number>();
  for (const m of messages) if (m.authorId) latest.set(m.authorId, Math.max(latest.get(m.authorId) ?? 0, m.seq));
  const tier = (p: MentionCandidate) => (present.has(p.id) ? 0 : latest.has(p.id) ? 1 : 2);
  return [...people].sort((a, b) => tier(a) - tier(b) || (latest.get(b.id) ?? 0) - (latest.get(a.id) ?? 0) || compareText(a.name, b.name));
}

export interface CommunityDirectoryInput {
  visibility: "public" | "restricted" | undefined;
  members: ReadonlyArray<{ user: UserRef; role: string }>;
  allowed: readonly UserRef[] | undefined;
  presentIds: readonly string[];
  authorIds: readonly (string | null)[];
  search: readonly UserRef[] | undefined;
}

/** The people of a community room's directory, before ordering. */
export function communityDirectory({ visibility, members, allowed, presentIds, authorIds, search }: CommunityDirectoryInput): UserRef[] {
  let directory: UserRef[];
  if (visibility === "restricted") {
    const admitted = new Set<string>(allowed ? allowed.map((u) => u.id) : [...presentIds, ...authorIds.filter((id): id is string => !!id)]);
    for (const m of members) if (m.role === "owner" || m.role === "admin") admitted.add(m.user.id);
    directory = members.filter((m) => admitted.has(m.user.id)).map((m) => m.user);
  } else {
    directory = members.map((m) => m.user);
  }
  const known = new Set(directory.map((u) => u.id));
  for (const person of search ?? []) {
    if (person?.id && !known.has(person.id)) {
      known.add(person.id);
      directory.push(person);
    }
  }
  return directory;
}

/** "@todos" first when allowed and it matches, then matching people but me, 8 in all. */
export function mentionCandidates(
  directory: readonly MentionCandidate[],
  everyone: boolean,
  query: string,
  myId: string | null,
): MentionChoice[] {
  const folded = foldText(query);
  const out: MentionChoice[] = [];
  if (everyone && EVERYONE.startsWith(folded)) out.push({ kind: "everyone" });
  for (const person of directory) {
    if (out.length >= MENTION_MAX) break;
    if (person.id === myId) continue;
    const words = foldText(person.name).split(/\s+/);
    if (foldText(person.username).startsWith(folded) || words.some((w) => w.startsWith(folded))) out.push({ kind: "person", person });
  }
  return out;
}

export interface MentionPeople {
  people: MentionCandidate[];
  everyone: boolean;
}

/** The mention directory of the viewed room (or of the given people) and whether "@todos" is allowed. */
export function useMentionPeople(enabled: boolean, searchText: string | null, given?: readonly UserRef[]): MentionPeople {
  const roomId = useRoomConnection((s) => s.roomId) ?? "";
  const communityId = useRoomConnection((s) => s.communityId);
  const role = useRoomConnection((s) => s.role);
  const users = useRoomConnection((s) => s.users);
  const messages = useRoomConnection((s) => s.messages);
  const load = enabled && !given && role !== "guest" && roomId !== "";
  const inCommunity = load && !!communityId;
  const cid = communityId ?? "";

  const community = useCommunity(cid, inCommunity);
  const rooms = useRooms(cid, inCommunity);
  const members = useMembers(cid, inCommunity);
  const room = rooms.data?.find((r) => r.id === roomId);
  const restricted = room?.visibility === "restricted";
  const allowed = useRoomAllowed(cid, roomId, inCommunity && restricted && room?.canManage === true);
  const search = useRoomPeople(roomId, searchText ?? "", inCommunity && searchText !== null);
  const groups = useGroups(undefined, load && !communityId);
  const directRooms = useDirectRooms(load && !communityId);

  return useMemo((): MentionPeople => {
    const present = new Set(users.map((u) => u.userId));
    const ordered = (list: readonly UserRef[]) =>
      orderMentionPeople(
        list.map(mentionCandidate).filter((c): c is MentionCandidate => c !== null),
        present,
        messages,
      );
    if (given)
      return {
        people: orderMentionPeople(
          given.map(mentionCandidate).filter((c): c is MentionCandidate => c !== null),
          new Set(),
          [],
        ),
        everyone: true,
      };
    if (!load) return { people: [], everyone: false };
    if (communityId) {
      const firstPage = members.data?.pages[0]?.members ?? [];
      const directory = communityDirectory({
        visibility: room?.visibility as CommunityDirectoryInput["visibility"],
        members: firstPage as CommunityDirectoryInput["members"],
        allowed: allowed.data as UserRef[] | undefined,
        presentIds: users.map((u) => u.userId),
        authorIds: messages.map((m) => m.authorId),
        search: search.data as UserRef[] | undefined,
      });
      return { people: ordered(directory), everyone: community.data?.permissions?.mentionEveryone === true };
    }
    const group = groups.data?.find((g) => g.id === roomId);
    if (group) return { people: ordered(group.people), everyone: true };
    const direct = directRooms.data?.find((r) => r.id === roomId);
    if (direct?.user) return { people: ordered([direct.user]), everyone: true };
    return { people: [], everyone: false };
  }, [
    given,
    load,
    communityId,
    roomId,
    users,
    messages,
    members.data,
    room?.visibility,
    allowed.data,
    search.data,
    community.data,
    groups.data,
    directRooms.data,
  ]);
}

export interface Suggestions {
  list: ReactNode;
  fieldAttributes: Record<string, string>;
  onKeyDown: (event: KeyboardEvent) => boolean;
}

export function useMentionSuggestions(
  text: string,
  caret: number,
  replace: (start: number, end: number, insert: string) => void,
  people?: readonly UserRef[],
): Suggestions {
  const { t } = useTranslation();
  const listId = useId();
  const me = useMe().data;
  const q = mentionQuery(text.slice(0, caret));
  const key = queryKey(q);
  const [seen, setSeen] = useState(false);
  const [searchText, setSearchText] = useState<string | null>(null);
  const [highlight, setHighlight] = useState<{ key: string | null; index: number }>({ key: null, index: 0 });
  const [dismissed, setDismissed] = useState<string | null>(null);

  // The people data loads from the first "@" on, for the composer's life.
  useEffect(() => {
    if (key !== null) setSeen(true);
  }, [key]);
  const enabled = seen || key !== null;
  const query = q?.query ?? null;
  useEffect(() => {
    if (query === null) return;
    const timer = setTimeout(() => setSearchText(query), MENTION_SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [query]);

  const directory = useMentionPeople(enabled, searchText, people);
  const candidates = q ? mentionCandidates(directory.people, directory.everyone, q.query, me?.id ?? null) : [];
  const visible = candidates.length > 0 && key !== dismissed;
  // A new query starts at the first entry.
  const highlighted = highlight.key === key ? Math.min(highlight.index, Math.max(0, candidates.length - 1)) : 0;

  const choose = (index: number) => {
    const choice = candidates[index];
    if (!q || !choice) return;
    replace(q.start, caret, choice.kind === "everyone" ? `@${EVERYONE} ` : `@${choice.person.username} `);
  };
  const list = visible ? (
    <SuggestionList
      id={listId}
      slot="mention-suggestions"
      label={t("chat.mention.suggestions")}
      highlighted={highlighted}
      onHighlight={(index) => setHighlight({ key, index })}
      onChoose={choose}
      options={candidates.map((choice) =>
        choice.kind === "everyone"
          ? {
              key: "@todos",
              content: (
                <>
                  <span className="flex size-6 shrink-0 items-center justify-center rounded-full bg-warning/20 text-warning">
                    <AtSignIcon className="size-3.5" />
                  </span>
                  <span className="font-semibold text-foreground">@{EVERYONE}</span>
                  <span className="truncate text-caption text-muted-foreground">{t("chat.mention.everyone")}</span>
                </>
              ),
            }
          : {
              key: choice.person.id,
              content: (
                <>
                  <UserAvatar id={choice.person.id} name={choice.person.name} url={choice.person.avatarUrl} size={24} />
                  <span data-slot="mention-name" className="truncate font-semibold text-foreground">
                    {choice.person.name}
                  </span>
                  <span className="truncate text-caption text-muted-foreground">@{choice.person.username}</span>
                </>
              ),
            },
      )}
    />
  ) : null;

  return {
    list,
    fieldAttributes: visible ? listFieldAttributes(listId, highlighted) : {},
    onKeyDown: (event) =>
      handleListKey(event, {
        visible,
        count: candidates.length,
        highlighted,
        setHighlighted: (index) => setHighlight({ key, index }),
        choose,
        dismiss: () => setDismissed(key),
      }),
  };
}
