// Community management's rules: the settings change set, the members filter, the usage lines
// of invites and guest codes, the usage bar, the broadcasts one may invite guests to, the 2 s
// copied mark, the moderation log's labels and the links built from server codes.
import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { formatDate, initI18n, shortDateFormat, t } from "../src/i18n";
import { guestInviteLink, inviteLink, permissionFlags, type CommunityPermissions } from "../src/social/api";
import { COPIED_MARK_MS, useCopiedMark } from "../src/social/community/copy";
import { eligibleBroadcasts, guestUsageText, usageFraction, type EligibleInput } from "../src/social/community/guest";
import { inviteUsage } from "../src/social/community/invites";
import { memberFilterText, memberMatches } from "../src/social/community/members";
import { allowedDialogs } from "../src/social/community/menu";
import { moderationAction } from "../src/social/community/moderationLists";
import { communitySettingsSchema, settingsChangeSet, type SettingsValues } from "../src/social/community/settings";

beforeAll(async () => {
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(navigator, "languages", "get").mockReturnValue(["pt-BR"]);
  await initI18n();
});
afterEach(() => {
  vi.useRealTimers();
});

type Flag = (typeof permissionFlags)[number];
const flags = (...on: Flag[]): CommunityPermissions =>
  Object.fromEntries(permissionFlags.map((flag) => [flag, on.includes(flag)])) as CommunityPermissions;

describe("settings change set", () => {
  const current = { name: "Minha Comunidade", description: "Sobre nós", visibility: "private" as const };
  const opened = { name: current.name, description: current.description, visibility: current.visibility, allowGuests: false };
  const parse = (values: SettingsValues) => communitySettingsSchema.parse(values);
  const cases: Array<[string, Partial<SettingsValues>, Record<string, boolean>, Record<string, unknown>]> = [
    ["an untouched form", {}, {}, {}],
    ["a new name", { name: "Outra" }, { name: true }, { name: "Outra" }],
    ["the name with spaces around it", { name: "  Minha Comunidade " }, { name: true }, {}],
    ["spaces around the description", { description: "  Sobre nós \r\n" }, { description: true }, {}],
    ["a cleared description", { description: "   " }, { description: true }, { description: null }],
    ["a description with CR LF", { description: "a\r\nb" }, { description: true }, { description: "a\nb" }],
    ["the guest switch flipped", { allowGuests: true }, { allowGuests: true }, { allowGuests: true }],
    ["the guest switch flipped twice", { allowGuests: false }, { allowGuests: true }, {}],
    ["who can join changed", { visibility: "public" }, { visibility: true }, { visibility: "public" }],
    ["who can join set back", { visibility: "private" }, { visibility: true }, {}],
    ["a value changed without the field edited", { name: "Outra" }, {}, {}],
  ];
  it.each(cases)("%s", (_, change, edited, expected) => {
    expect(settingsChangeSet(current, parse({ ...opened, ...change }), edited, false)).toEqual(expected);
  });

  it("a community without a description stays without one when the field is left empty", () => {
    expect(
      settingsChangeSet({ ...current, description: undefined }, parse({ ...opened, description: "" }), { description: true }, false),
    ).toEqual({});
  });

  it("the switch is compared with the value the form opened with, not with a later copy", () => {
    // The community was refetched with guests on while the form, opened with them off, kept off.
    expect(settingsChangeSet(current, parse({ ...opened, allowGuests: false }), {}, false)).toEqual({});
    expect(settingsChangeSet(current, parse({ ...opened, allowGuests: true }), {}, false)).toEqual({ allowGuests: true });
  });
});

describe("members filter", () => {
  const ana = { user: { id: "u1", username: "ana.souza", displayName: "Ana Souza" } };
  const joao = { user: { id: "u2", username: "jp", displayName: "João Pedro" } };
  const plain = { user: { id: "u3", username: "caio", displayName: null } };
  const gone = { user: { id: "u4", username: null, displayName: null } };
  it.each([
    ["", [ana, joao, plain, gone]],
    ["   ", [ana, joao, plain, gone]],
    ["@ANA", [ana]],
    ["@ana.s", [ana]],
    ["joao", [joao]],
    ["JOÃO", [joao]],
    ["ped", [joao]],
    ["@jp", [joao]],
    ["@@jp", []],
    ["caio", [plain]],
    ["conta", [gone]],
    ["souza pedro", []],
  ])("%j", (filter, expected) => {
    const folded = memberFilterText(filter);
    expect([ana, joao, plain, gone].filter((m) => memberMatches(m, folded))).toEqual(expected);
  });
});

describe("usage lines", () => {
  const now = Date.parse("2025-03-10T12:00:00Z");
  const inHours = (h: number) => new Date(now + h * 3_600_000).toISOString();
  const date = (iso: string) => formatDate(iso, shortDateFormat);
  it.each([
    [{ usesCount: 0, maxUses: null, expiresAt: null }, "0 usos, sem limite · não expira", false],
    [{ usesCount: 1, maxUses: null, expiresAt: null }, "1 uso, sem limite · não expira", false],
    [{ usesCount: 7, maxUses: null, expiresAt: null }, "7 usos, sem limite · não expira", false],
    [{ usesCount: 0, maxUses: 5, expiresAt: inHours(168) }, `0 de 5 usos · vale até ${date(inHours(168))}`, false],
    [{ usesCount: 2, maxUses: 5, expiresAt: inHours(25) }, `2 de 5 usos · vale até ${date(inHours(25))}`, false],
    [{ usesCount: 0, maxUses: 1, expiresAt: inHours(23) }, `0 de 1 uso · vale até ${date(inHours(23))}`, true],
    [{ usesCount: 0, maxUses: 1, expiresAt: inHours(-1) }, `0 de 1 uso · vale até ${date(inHours(-1))}`, true],
  ])("invite %j", (invite, text, soon) => {
    expect(inviteUsage(t, invite, now)).toEqual({ text, soon });
  });

  it("the invite date reads DD/MM/YYYY in pt-BR", () => {
    expect(date("2025-03-17T15:00:00Z")).toBe("17/03/2025");
  });

  it.each([
    [{ usesCount: 0, maxUses: 5 }, "0 de 5 entradas"],
    [{ usesCount: 7, maxUses: 5 }, "7 de 5 entradas"],
    [{ usesCount: 2, maxUses: 20 }, "2 de 20 entradas"],
    [{ usesCount: 1, maxUses: 1 }, "1 de 1 entrada"],
  ])("guest code %j", (counts, uses) => {
    const expiresAt = "2025-03-10T21:05:00";
    expect(guestUsageText(t, { code: "ABCDEFGH", broadcasterId: "u1", expiresAt, ...counts })).toBe(
      `${uses} · até ${formatDate(expiresAt, { hour: "2-digit", minute: "2-digit" })}`,
    );
    expect(formatDate(expiresAt, { hour: "2-digit", minute: "2-digit" })).toBe("21:05");
  });

  it.each([
    [0, 5, 0],
    [2, 4, 0.5],
    [5, 5, 1],
    [7, 5, 1],
    [3, 0, 1],
    [3, null, 1],
    [3, undefined, 1],
    [-1, 5, 0],
  ])("bar of %d of %s is %d", (used, max, fraction) => {
    expect(usageFraction(used, max)).toBe(fraction);
  });
});

describe("broadcasts open to guest invites", () => {
  const rooms = [
    { id: "r1", name: "Geral" },
    { id: "r2", name: "Jogos" },
  ];
  const base = (over: Partial<EligibleInput> = {}): EligibleInput => ({
    community: { allowGuests: true, permissions: flags() },
    myId: "me",
    rooms,
    connection: {
      roomId: "r2",
      broadcasts: [
        { peerId: "p1", userId: "me", connectionId: "c-me", name: "Eu" },
        { peerId: "p2", userId: "bia", connectionId: "c-bia", name: "Bia" },
        { peerId: "p3", userId: "g1", connectionId: "c-g1", name: "Visita" },
      ],
      users: [
        { userId: "me", name: "Eu", connectionId: "c-me", avatarUrl: "https://x/me.png" },
        { userId: "bia", name: "Bia", connectionId: "c-bia" },
        { userId: "g1", name: "Visita", connectionId: "c-g1", guest: true },
      ],
    },
    presence: {
      r1: [
        { userId: "caio", name: "Caio", live: true },
        { userId: "dani", name: "Dani", live: false },
        { userId: "g2", name: "Convidado", live: true, guest: true },
      ],
      r2: [{ userId: "bia", name: "Bia", live: true }],
      r9: [{ userId: "eva", name: "Eva", live: true }],
    },
    ...over,
  });
  const keys = (input: EligibleInput) => eligibleBroadcasts(input).map((b) => b.key);

  it("a member sees only their own broadcast", () => {
    expect(eligibleBroadcasts(base())).toEqual([
      { key: "r2:me", roomId: "r2", roomName: "Jogos", userId: "me", name: "Eu", avatarUrl: "https://x/me.png" },
    ]);
  });

  it("a moderator sees every broadcast but guests', room by room, each once", () => {
    expect(keys(base({ community: { allowGuests: true, permissions: flags("moderateChat") } }))).toEqual(["r1:caio", "r2:me", "r2:bia"]);
  });

  it.each([
    ["guests not allowed", { community: { allowGuests: false, permissions: flags("moderateChat") } }],
    ["the user not loaded yet", { myId: null }],
  ])("nothing when %s", (_, over) => {
    expect(keys(base(over as Partial<EligibleInput>))).toEqual([]);
  });

  it("my broadcast known only from the inbox counts too", () => {
    expect(
      keys(base({ connection: { roomId: null, broadcasts: [], users: [] }, presence: { r1: [{ userId: "me", name: "Eu", live: true }] } })),
    ).toEqual(["r1:me"]);
  });
});

describe("copied mark", () => {
  it("a second copy within 2 s takes the mark, and the first copy's timer leaves it", () => {
    vi.useFakeTimers();
    const { result } = renderHook(() => useCopiedMark<string>());
    act(() => result.current.mark("a"));
    expect(result.current.copied).toBe("a");
    act(() => vi.advanceTimersByTime(1500));
    act(() => result.current.mark("b"));
    expect(result.current.copied).toBe("b");
    act(() => vi.advanceTimersByTime(COPIED_MARK_MS - 1500));
    expect(result.current.copied).toBe("b");
    act(() => vi.advanceTimersByTime(1499));
    expect(result.current.copied).toBe("b");
    act(() => vi.advanceTimersByTime(1));
    expect(result.current.copied).toBeNull();
  });

  it("copying the same invite again keeps it marked for 2 s more", () => {
    vi.useFakeTimers();
    const { result } = renderHook(() => useCopiedMark<string>());
    act(() => result.current.mark("a"));
    act(() => vi.advanceTimersByTime(1900));
    act(() => result.current.mark("a"));
    act(() => vi.advanceTimersByTime(1900));
    expect(result.current.copied).toBe("a");
    act(() => vi.advanceTimersByTime(100));
    expect(result.current.copied).toBeNull();
  });
});

describe("moderation log labels", () => {
  it.each([
    ["role_changed", "Cargo alterado", true],
    ["unbanned", "Banimento removido", true],
    ["guest_invite_created", "Convite de transmissão criado", true],
    ["foo_bar", "foo_bar", false],
    ["role_changed.x", "role_changed.x", false],
    ["constructor", "constructor", false],
    ["__proto__", "__proto__", false],
    ["", "", false],
  ])("%j", (action, label, known) => {
    const shown = moderationAction(action);
    expect({ label: shown.label, known: shown.known }).toEqual({ label, known });
    expect(typeof shown.icon).toBe("object");
  });
});

describe("links from server codes", () => {
  it("keep well-formed codes and encode anything else as one path segment", () => {
    expect(inviteLink("AbCdEfGhIj")).toBe("https://tellvane.app/convite/AbCdEfGhIj");
    expect(inviteLink("AB/CD?x")).toBe("https://tellvane.app/convite/AB%2FCD%3Fx");
    expect(guestInviteLink("ABCD2345")).toBe("https://tellvane.app/convidado/ABCD2345");
    expect(guestInviteLink("AB/CD?x")).toBe("https://tellvane.app/convidado/AB%2FCD%3Fx");
    expect(guestInviteLink("../me#x")).toBe("https://tellvane.app/convidado/..%2Fme%23x");
  });
});

describe("dialogs the menu offers", () => {
  const allowed = (p: CommunityPermissions, live = 0) =>
    Object.entries(allowedDialogs({ permissions: p }, live))
      .filter(([, on]) => on)
      .map(([kind]) => kind);
  it.each([
    ["a member", flags(), 0, ["members", "trash", "leave"]],
    ["a member live where guests are allowed", flags(), 1, ["members", "invites", "trash", "leave"]],
    ["a moderator", flags("moderateChat", "banMembers", "removeMembers"), 0, ["members", "trash", "leave"]],
    [
      "an admin",
      flags("manageInvites", "manageCommunity", "viewModerationLog"),
      0,
      ["members", "invites", "settings", "moderation-log", "trash", "leave"],
    ],
  ])("%s", (_, permissions, live, expected) => {
    expect(allowed(permissions, live)).toEqual(expected);
  });
});
