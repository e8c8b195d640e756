// The room screens' pure rules: the rooms list's markers, the collapsed chat's unread count, who
// may end whose broadcast or remove which guest, the floating chat's box and when the stage
// placeholder fits, and the member list's rows.
import type { PresentUser } from "../../inbox/inbox";
import { isRoomMuted, type NotificationPrefs } from "../../notifications/prefs";
import type { BroadcastInfo, ChatMessage, RoomUser, VoiceMember } from "../../room";
import { countUnread } from "../../chat/ChatPanel";
import { roleRank } from "../api/model";

// ---- rooms list markers ----

export interface MarkerInput {
  roomId: string;
  communityId: string;
  /** the room is on screen */
  current: boolean;
  prefs: NotificationPrefs | null | undefined;
  dots: readonly string[];
  mentions: Readonly<Record<string, number>>;
  presence: Readonly<Record<string, readonly PresentUser[]>>;
  /** the viewed connection: its room and broadcasts */
  viewed: { roomId: string | null; broadcasts: readonly unknown[] };
}

export interface RoomMarkers {
  muted: boolean;
  mentions: number;
  /** in the dots, not muted, not on screen */
  unread: boolean;
  /** drawn as unread: unread or mentioned */
  bold: boolean;
  people: readonly PresentUser[];
  live: boolean;
}

const NOBODY: readonly PresentUser[] = [];

export function roomMarkers({ roomId, communityId, current, prefs, dots, mentions, presence, viewed }: MarkerInput): RoomMarkers {
  const muted = isRoomMuted(prefs, roomId, communityId);
  const mentionCount = current ? 0 : Math.max(0, mentions[roomId] ?? 0);
  const unread = dots.includes(roomId) && !muted && !current;
  const people = current ? NOBODY : (presence[roomId] ?? NOBODY);
  const live = current ? viewed.roomId === roomId && viewed.broadcasts.length > 0 : people.some((p) => p.live === true);
  return { muted, mentions: mentionCount, unread, bold: unread || mentionCount > 0, people, live };
}

// ---- unread messages of the collapsed chat ----

export function roomUnreadCount(
  state: { roomId: string | null; userId: string | null; lastRead: number; messages: readonly Pick<ChatMessage, "seq" | "authorId">[] },
  roomId: string,
): number {
  return state.roomId === roomId ? countUnread(state.messages, state.lastRead, state.userId) : 0;
}

// ---- moderation in the member list ----

/** A person's level: 0 without a role or as a guest. */
export const personRank = (role: string | null | undefined, guest = false): number =>
  guest || !role || role === "guest" ? 0 : (roleRank[role] ?? 0);

export interface Moderator {
  moderateChat: boolean;
  role: string | null;
  userId: string | null;
}

export function canEndBroadcasts(me: Moderator, person: Pick<RoomUser, "role" | "guest">): boolean {
  if (!me.moderateChat || !me.role || me.role === "guest") return false;
  return personRank(me.role) > personRank(person.role, person.guest === true);
}

export function canRemoveGuest(me: Moderator, person: Pick<RoomUser, "guest" | "guestHostId">): boolean {
  if (person.guest !== true) return false;
  return me.moderateChat || (!!me.userId && person.guestHostId === me.userId);
}

// ---- stage and floating chat ----

export const COLLAPSED_CHAT = { width: 288, height: 44 } as const;
export const PLACEHOLDER_MIN_WIDTH = 280;
export const CHAT_MARGIN_X = 32;
export const CHAT_MARGIN_Y = 16;

export interface FloatingChatInput {
  open: boolean;
  hasVideo: boolean;
  chatWidth: number;
  chatHeight: number;
  stageWidth: number;
  stageHeight: number;
}

/** The floating chat's box: collapsed 288×44; open its width and, with video, its height (else the stage's less 16); never past the stage's bounds, never below 0. */
export function floatingChatSize({ open, hasVideo, chatWidth, chatHeight, stageWidth, stageHeight }: FloatingChatInput) {
  const width = open ? chatWidth : COLLAPSED_CHAT.width;
  const height = open ? (hasVideo ? chatHeight : stageHeight - CHAT_MARGIN_Y) : COLLAPSED_CHAT.height;
  return {
    width: Math.max(0, Math.min(width, stageWidth - CHAT_MARGIN_X)),
    height: Math.max(0, Math.min(height, stageHeight - CHAT_MARGIN_Y)),
  };
}

/** The room the open floating chat takes from the stage's right: its width plus 32; nothing when pinned or collapsed. */
export const chatSpace = (pinned: boolean, open: boolean, chatWidth: number): number => (!pinned && open ? chatWidth + CHAT_MARGIN_X : 0);

export const placeholderFits = (stageWidth: number, space: number): boolean => stageWidth - space >= PLACEHOLDER_MIN_WIDTH;

// ---- member list rows ----

export interface MemberRowInput {
  users: readonly RoomUser[];
  broadcasts: readonly BroadcastInfo[];
  voice: readonly VoiceMember[];
  /** one's own room connection and user */
  connectionId: string | null;
  userId: string | null;
  /** one's voice id in this room (its speaking flag is `me`) */
  myVoiceId: string | null;
  speaking: Readonly<Record<string, boolean>>;
  /** one's watch of a broadcast, or null */
  watchOf: (broadcast: BroadcastInfo) => string | null;
}

export interface MemberRow {
  user: RoomUser;
  self: boolean;
  broadcasts: BroadcastInfo[];
  /** the broadcasts of other connections */
  watchable: Array<{ broadcast: BroadcastInfo; watchId: string | null }>;
  /** the one watchable broadcast when there is exactly one */
  single: { broadcast: BroadcastInfo; watchId: string | null } | null;
  inVoice: boolean;
  muted: boolean;
  speaking: boolean;
}

export function memberRows(input: MemberRowInput): MemberRow[] {
  return input.users.map((user) => {
    const broadcasts = input.broadcasts.filter((b) => b.userId === user.userId);
    const watchable = broadcasts
      .filter((b) => b.connectionId !== input.connectionId)
      .map((broadcast) => ({ broadcast, watchId: input.watchOf(broadcast) }));
    const voice = input.voice.filter((v) => v.userId === user.userId);
    const speakingOf = (v: VoiceMember) => input.speaking[input.myVoiceId !== null && v.voiceId === input.myVoiceId ? "me" : v.voiceId];
    return {
      user,
      self: input.userId !== null && user.userId === input.userId,
      broadcasts,
      watchable,
      single: watchable.length === 1 ? watchable[0] : null,
      inVoice: voice.length > 0,
      muted: voice.length > 0 && voice.every((v) => v.muted),
      speaking: voice.some((v) => speakingOf(v) === true),
    };
  });
}

/** What screen readers hear after the name: ", Ao vivo", ", na voz", then the microphone's state. */
export function memberSuffix(row: Pick<MemberRow, "broadcasts" | "inVoice" | "muted" | "speaking">, t: (key: string) => string): string {
  let text = "";
  if (row.broadcasts.length > 0) text += `, ${t("broadcast.liveShort")}`;
  if (row.inVoice) {
    text += `, ${t("voice.inVoice")}`;
    if (row.muted) text += `, ${t("voice.muted")}`;
    else if (row.speaking) text += `, ${t("voice.talking")}`;
  }
  return text;
}

/** People ordered live first, each group in its given order. */
export const liveFirst = <T extends { live?: boolean }>(people: readonly T[]): T[] => [
  ...people.filter((p) => p.live === true),
  ...people.filter((p) => p.live !== true),
];
