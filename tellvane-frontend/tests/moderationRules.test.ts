// Who may moderate whom: the role order, the roles one may give, and which menu entries (and so
// whether the panel at all) a role with given flags is offered.
import { describe, expect, it } from "vitest";
import { permissionFlags, type CommunityPermissions } from "../src/social/api";
import { givableRoles, mayAct, moderationEntries, showsModerationPanel, type ModerationMember } from "../src/social/moderation";

type Role = "owner" | "admin" | "moderator" | "member";
type Flag = (typeof permissionFlags)[number];

const flags = (...on: Flag[]): CommunityPermissions =>
  Object.fromEntries(permissionFlags.map((flag) => [flag, on.includes(flag)])) as CommunityPermissions;
const allFlags = flags(...permissionFlags);
const community = (role: Role | null, permissions: CommunityPermissions) => ({ id: "c1", role, permissions });
const member = (role: Role | null, extra: Partial<ModerationMember> = {}): ModerationMember => ({
  user: { id: "u9", username: "bia", displayName: "Bia" },
  role,
  canCreateRooms: false,
  chatMutedUntil: null,
  ...extra,
});

describe("who may act", () => {
  // rows: my role; columns: the member's role (owner, admin, moderator, member)
  const matrix: Array<[Role | null, [boolean, boolean, boolean, boolean]]> = [
    ["owner", [false, true, true, true]],
    ["admin", [false, false, true, true]],
    ["moderator", [false, false, false, true]],
    ["member", [false, false, false, false]],
    [null, [false, false, false, false]],
  ];
  const columns: Role[] = ["owner", "admin", "moderator", "member"];
  it.each(matrix)("%s on owner, admin, moderator, member", (mine, expected) => {
    expect(columns.map((theirs) => mayAct(community(mine, allFlags), member(theirs)))).toEqual(expected);
  });

  it.each([
    ["owner", flags(), false],
    ["moderator", flags("banMembers"), false],
    ["moderator", flags("manageBans"), true],
    [null, flags("manageBans"), true],
  ] as const)("a non-member, as %s with %o: %s (only manageBans counts)", (mine, permissions, expected) => {
    expect(mayAct(community(mine, permissions), member(null))).toBe(expected);
  });
});

describe("the roles I may give", () => {
  it.each([
    ["owner", "admin", flags("promoteAdmin"), ["moderator", "member"]],
    ["owner", "admin", flags("manageModerators"), []],
    ["owner", "moderator", flags("promoteAdmin", "manageModerators"), ["admin", "member"]],
    ["owner", "member", flags("promoteAdmin"), ["admin"]],
    ["owner", "member", flags("manageModerators"), ["moderator"]],
    ["admin", "member", flags("manageModerators", "promoteAdmin"), ["moderator"]],
    ["admin", "moderator", flags("manageModerators"), ["member"]],
    ["admin", "member", flags(), []],
    ["admin", "admin", allFlags, []],
    ["moderator", "member", allFlags, []],
    ["moderator", "admin", allFlags, []],
    ["owner", null, allFlags, []],
  ] as const)("%s to %s with %o: %o", (mine, theirs, permissions, expected) => {
    expect(givableRoles(community(mine, permissions), member(theirs))).toEqual(expected);
  });
});

describe("the panel's entries and visibility", () => {
  // Every flag alone, for an admin looking at a plain member and at a non-member. The panel
  // shows exactly when one entry at least is offered: a ban-only or rooms-only role sees it, a
  // flag that offers nothing here (promoteAdmin for an admin) never gives an empty menu.
  const single: Array<[Flag | "none", string[], string[]]> = [
    ["none", [], []],
    ["banMembers", ["ban"], []],
    ["manageBans", [], ["ban"]],
    ["removeMembers", ["remove"], []],
    ["moderateChat", ["mute"], []],
    ["manageModerators", ["changeRole"], []],
    ["promoteAdmin", [], []],
    ["manageCanCreateRooms", ["rooms"], []],
    ["transferCommunity", ["transfer"], []],
    ["manageCommunity", [], []],
    ["viewModerationLog", [], []],
  ];
  it.each(single)("an admin holding only %s: member %o, non-member %o", (flag, onMember, onNonMember) => {
    const permissions = flag === "none" ? flags() : flags(flag);
    expect(moderationEntries(community("admin", permissions), member("member"))).toEqual(onMember);
    expect(moderationEntries(community("admin", permissions), member(null))).toEqual(onNonMember);
    expect(showsModerationPanel(community("admin", permissions), member("member"))).toBe(onMember.length > 0);
    expect(showsModerationPanel(community("admin", permissions), member(null))).toBe(onNonMember.length > 0);
  });

  it.each([
    ["owner", member("member"), ["changeRole", "rooms", "mute", "transfer", "remove", "ban"]],
    [
      "owner",
      member("member", { chatMutedUntil: "2030-01-01T00:00:00Z" }),
      ["changeRole", "rooms", "mute", "unmute", "transfer", "remove", "ban"],
    ],
    ["owner", member("moderator"), ["changeRole", "mute", "transfer", "remove", "ban"]],
    ["owner", member("admin"), ["changeRole", "mute", "transfer", "remove", "ban"]],
    ["owner", member("owner"), []],
    ["owner", member(null), ["ban"]],
    ["admin", member("admin"), []],
    ["moderator", member("admin"), []],
    ["moderator", member("member"), ["rooms", "mute", "transfer", "remove", "ban"]],
  ] as const)("%s with every flag on %o", (mine, target, expected) => {
    expect(moderationEntries(community(mine, allFlags), target)).toEqual(expected);
  });

  it("keeps the order of the role guide's moderator (chat, removal, banning) and shows no rooms entry for non-members of that role", () => {
    const moderator = flags("moderateChat", "removeMembers", "banMembers", "mentionEveryone");
    expect(moderationEntries(community("moderator", moderator), member("member"))).toEqual(["mute", "remove", "ban"]);
    expect(moderationEntries(community("moderator", moderator), member(null))).toEqual([]);
  });
});
