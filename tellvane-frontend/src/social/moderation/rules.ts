// What the signed-in user may do to one community member: from the community's permissions
// and the role order.
import { outranks, type CommunityPermissions } from "../api";
import type { MemberEntry, MemberRole } from "./api";

export interface ModerationCommunity {
  id: string;
  role?: string | null;
  permissions: CommunityPermissions;
}

export type ModerationMember = Pick<MemberEntry, "user" | "role"> & Partial<Pick<MemberEntry, "canCreateRooms" | "chatMutedUntil">>;

export type ModerationEntry = "changeRole" | "rooms" | "mute" | "unmute" | "transfer" | "remove" | "ban";

const givable: readonly MemberRole[] = ["admin", "moderator", "member"];

/** A non-member only with `manageBans`; a member only when my role outranks theirs (an equal role never does). */
export function mayAct(community: ModerationCommunity, member: ModerationMember): boolean {
  if (member.role === null) return community.permissions.manageBans === true;
  return !!community.role && outranks(community.role, member.role);
}

/** The roles I may give: not the present one, outranked by mine, under `promoteAdmin` when admin is given or taken, else `manageModerators`. */
export function givableRoles(community: ModerationCommunity, member: ModerationMember): MemberRole[] {
  const present = member.role;
  const mine = community.role;
  if (present === null || !mine || !mayAct(community, member)) return [];
  const { promoteAdmin, manageModerators } = community.permissions;
  return givable.filter(
    (role) => role !== present && outranks(mine, role) && (role === "admin" || present === "admin" ? promoteAdmin : manageModerators),
  );
}

/** The menu's entries in their order, each under its condition; empty when I may not act. */
export function moderationEntries(community: ModerationCommunity, member: ModerationMember): ModerationEntry[] {
  if (!mayAct(community, member)) return [];
  const p = community.permissions;
  const isMember = member.role !== null;
  const entries: ModerationEntry[] = [];
  if (givableRoles(community, member).length > 0) entries.push("changeRole");
  if (p.manageCanCreateRooms && member.role === "member") entries.push("rooms");
  if (p.moderateChat && isMember) {
    entries.push("mute");
    if (member.chatMutedUntil) entries.push("unmute");
  }
  if (p.transferCommunity && isMember) entries.push("transfer");
  if (p.removeMembers && isMember) entries.push("remove");
  if (isMember ? p.banMembers : p.manageBans) entries.push("ban");
  return entries;
}

/** The panel shows exactly when I may act and at least one entry is offered. */
export const showsModerationPanel = (community: ModerationCommunity, member: ModerationMember): boolean =>
  moderationEntries(community, member).length > 0;
