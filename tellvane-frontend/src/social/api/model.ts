// The social data's shapes, cache keys, role order, default permissions, form schemas and
// small helpers.
import { z } from "zod";
import { fieldError, t } from "../../i18n";
import { webBase } from "../../lib/api";

export const socialQueryKeys = {
  friends: ["friends"] as const,
  friendRequests: ["friend-requests"] as const,
  blocks: ["blocks"] as const,
  directRooms: ["direct-rooms"] as const,
  communities: ["communities"] as const,
  community: (id: string) => ["community", id] as const,
  rooms: (id: string) => ["community", id, "rooms"] as const,
  deletedRooms: (id: string) => ["community", id, "rooms", "deleted"] as const,
  roomAllowed: (id: string, roomId: string) => ["community", id, "rooms", roomId, "allowed"] as const,
  members: (id: string) => ["community", id, "members"] as const,
  invites: (id: string) => ["community", id, "invites"] as const,
  deletedCommunities: ["communities", "deleted"] as const,
  communitySearch: (text: string) => ["communities", "search", text] as const,
  communitySuggestions: ["communities", "suggestions"] as const,
  invite: (code: string) => ["invite", code] as const,
  guestInvites: (roomId: string) => ["room", roomId, "guest-invites"] as const,
  roomPeople: (roomId: string, text: string) => ["room-people", roomId, text] as const,
  groups: ["groups"] as const,
  notificationPrefs: ["notification-prefs"] as const,
  me: ["me"] as const,
};

export interface UserRef {
  id: string;
  username?: string | null;
  displayName?: string | null;
  avatarUrl?: string | null;
  [field: string]: unknown;
}

export interface Friend {
  user: UserRef;
  roomId?: string;
  [field: string]: unknown;
}

export interface FriendRequestEntry {
  user: UserRef;
  [field: string]: unknown;
}

export interface FriendRequests {
  incoming: FriendRequestEntry[];
  outgoing: FriendRequestEntry[];
}

export interface DirectRoom {
  id: string;
  user: UserRef;
  createdAt: string;
  [field: string]: unknown;
}

export interface Group {
  id: string;
  name: string | null;
  people: UserRef[];
  createdAt: string;
  [field: string]: unknown;
}

export interface Room {
  id: string;
  name: string;
  visibility?: "public" | "restricted";
  /** the signed-in user may configure it */
  canManage?: boolean;
  [field: string]: unknown;
}

/** An active invitation link of a community. */
export interface CommunityInvite {
  id: string;
  code: string;
  usesCount: number;
  /** null: no limit */
  maxUses: number | null;
  /** null: never expires */
  expiresAt: string | null;
  [field: string]: unknown;
}

export const permissionFlags = [
  "manageCommunity",
  "manageRooms",
  "manageInvites",
  "enterRestrictedRooms",
  "manageCanCreateRooms",
  "manageModerators",
  "viewModerationLog",
  "manageBans",
  "mentionEveryone",
  "moderateChat",
  "removeMembers",
  "banMembers",
  "promoteAdmin",
  "transferCommunity",
  "deleteCommunity",
] as const;
export type CommunityPermissions = Record<(typeof permissionFlags)[number], boolean>;

const OWNER_FLAGS = new Set([
  "manageCommunity",
  "manageRooms",
  "manageInvites",
  "enterRestrictedRooms",
  "manageCanCreateRooms",
  "mentionEveryone",
  "removeMembers",
  "transferCommunity",
  "deleteCommunity",
]);

export interface Community {
  id: string;
  name: string;
  description?: string | null;
  visibility?: "public" | "private";
  allowGuests?: boolean;
  iconUrl?: string | null;
  bannerUrl?: string | null;
  memberCount?: number;
  canCreateRooms?: boolean;
  role?: string | null;
  permissions: CommunityPermissions;
  [field: string]: unknown;
}

export function withDefaultPermissions(community: Omit<Community, "permissions"> & { permissions?: CommunityPermissions }): Community {
  if (community.permissions) return community as Community;
  const owner = community.role === "owner";
  const permissions = Object.fromEntries(permissionFlags.map((flag) => [flag, owner && OWNER_FLAGS.has(flag)])) as CommunityPermissions;
  return { ...community, permissions } as Community;
}

export const roleRank: Record<string, number> = { member: 0, moderator: 1, admin: 2, owner: 3 };
export const outranks = (a: string, b: string): boolean => (roleRank[a] ?? -1) > (roleRank[b] ?? -1);

// ---- schemas ----

const OTHER = /\p{C}/u;
const OTHER_BUT_LF = /(?!\n)\p{C}/u;

const nameSchema = (requiredKey: string) =>
  z
    .string()
    .transform((v) => v.trim())
    .pipe(
      z
        .string()
        .min(1, fieldError(requiredKey))
        .max(50, fieldError("fields.maxLength", { count: 50 }))
        .refine((v) => !OTHER.test(v), fieldError("fields.nameInvalid")),
    );

export const communityNameSchema = nameSchema("fields.communityNameRequired");
export const roomNameSchema = nameSchema("fields.roomNameRequired");

export const communityDescriptionSchema = z
  .string()
  .transform((v) => v.replace(/\r\n?/g, "\n").trim())
  .pipe(
    z
      .string()
      .max(500, fieldError("fields.maxLength", { count: 500 }))
      .refine((v) => !OTHER_BUT_LF.test(v), fieldError("fields.descriptionInvalid")),
  )
  .transform((v) => (v === "" ? null : v));

export const groupNameSchema = z
  .string()
  .transform((v) => v.trim())
  .pipe(
    z
      .string()
      .max(50, fieldError("fields.maxLength", { count: 50 }))
      .refine((v) => !OTHER.test(v), fieldError("fields.nameInvalid")),
  )
  .transform((v) => (v === "" ? null : v));

// ---- small helpers ----

/** The invitation link of a code; the code is one path segment, whatever the server sent. */
export const inviteLink = (code: string): string => `${webBase()}/convite/${encodeURIComponent(code)}`;
/** The guest link of a guest code, encoded as inviteLink. */
export const guestInviteLink = (code: string): string => `${webBase()}/convidado/${encodeURIComponent(code)}`;

const TRASH_MS = 2_592_000_000;
const DAY_MS = 86_400_000;

export function trashDaysLeft(deletedAt: string | number | Date, now = Date.now()): number {
  const at = new Date(deletedAt).getTime();
  return Math.max(1, Math.ceil((at + TRASH_MS - now) / DAY_MS));
}

export function personName(user: { displayName?: string | null; username?: string | null } | null | undefined): string {
  if (user?.displayName) return user.displayName;
  if (user?.username) return user.username;
  return t("users.deleted");
}

export function initials(name: string): string {
  return name
    .trim()
    .split(/\s+/)
    .filter(Boolean)
    .slice(0, 2)
    .map((word) => String.fromCodePoint(word.codePointAt(0)!))
    .join("")
    .toUpperCase();
}

export function groupTitle(group: Pick<Group, "name" | "people">, myId: string | null | undefined): string {
  if (group.name) return group.name;
  const others = (group.people ?? []).filter((p) => p.id !== myId).map(personName);
  return others.length > 0 ? others.join(", ") : t("groups.onlyYou");
}
