// The chat's rules as tables: links and mentions in a body, emoji-only bodies, day labels, who may
// delete a message, mention and shortcode queries, the mention directory and its order, failure
// texts, the long mute timer and the leaving reaction chips.
import { cleanup, render } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import {
  atTime,
  canDeleteMessage,
  chatErrorText,
  communityDirectory,
  countUnread,
  dayLabel,
  emojiShortcodeQuery,
  externalAddress,
  isEmojiOnly,
  MAX_TIMER_MS,
  mentionCandidates,
  mentionQuery,
  orderMentionPeople,
  renderMessageBody,
  type MentionCandidate,
} from "../src/chat";
import { chipsWithLeaving } from "../src/emoji";
import { initI18n } from "../src/i18n";

beforeAll(async () => {
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(navigator, "languages", "get").mockReturnValue(["pt-BR"]);
  await initI18n();
});
afterEach(cleanup);

/** The body as a list of parts: ["link", url], ["mention", text, strong] or ["text", text]. */
function parts(text: string, me: string | null = null) {
  const { container } = render(<p>{renderMessageBody(text, me)}</p>);
  const out: Array<[string, string, boolean?]> = [];
  for (const node of container.firstElementChild!.childNodes) {
    if (node.nodeType === Node.TEXT_NODE) {
      const last = out.at(-1);
      if (last?.[0] === "text") last[1] += node.textContent;
      else out.push(["text", node.textContent ?? ""]);
    } else {
      const el = node as HTMLElement;
      if (el.dataset.slot === "chat-link") out.push(["link", el.getAttribute("href")!]);
      else out.push(["mention", el.textContent!, el.dataset.strong !== undefined]);
    }
  }
  return out;
}

describe("links in a body", () => {
  it.each([
    [
      "(veja https://example.com/a).",
      [
        ["text", "(veja "],
        ["link", "https://example.com/a"],
        ["text", ")."],
      ],
    ],
    ["HTTPS://EXAMPLE.COM/Docs", [["link", "HTTPS://EXAMPLE.COM/Docs"]]],
    ["ftp://example.com/file", [["text", "ftp://example.com/file"]]],
    ["xhttps://example.com", [["text", "xhttps://example.com"]]],
    [
      "fim: https://a.com/b?c=1, e mais!",
      [
        ["text", "fim: "],
        ["link", "https://a.com/b?c=1"],
        ["text", ", e mais!"],
      ],
    ],
    [
      "veja https://a.com/x<b>",
      [
        ["text", "veja "],
        ["link", "https://a.com/x"],
        ["text", "<b>"],
      ],
    ],
    ["http:// nada", [["text", "http:// nada"]]],
    [
      '"https://a.com/q?x=(1)"!',
      [
        ["text", '"'],
        ["link", "https://a.com/q?x=(1"],
        ["text", ')"!'],
      ],
    ],
    [
      "https://a.com/@bia e @bia",
      [
        ["link", "https://a.com/@bia"],
        ["text", " e "],
        ["mention", "@bia", false],
      ],
    ],
  ])("%s", (text, expected) => {
    expect(parts(text)).toEqual(expected);
  });

  it("opens through the host only for http and https, as parsed again", () => {
    expect(externalAddress("https://example.com/a?b=1#c")).toBe("https://example.com/a?b=1#c");
    expect(externalAddress("HTTPS://EXAMPLE.COM")).toBe("https://example.com/");
    expect(externalAddress("javascript:alert(1)")).toBeNull();
    expect(externalAddress("file:///etc/passwd")).toBeNull();
    expect(externalAddress("tellvane://convite/AB12CD34EF")).toBeNull();
    expect(externalAddress("not a url")).toBeNull();
  });
});

describe("mentions in a body", () => {
  it.each([
    [
      "oi @Maria_S.",
      "ana",
      [
        ["text", "oi "],
        ["mention", "@maria_s", false],
        ["text", "."],
      ],
    ],
    ["@ab", "ana", [["text", "@ab"]]],
    ["a@bcd", "ana", [["text", "a@bcd"]]],
    ["x.@bcd e _@bcd", "ana", [["text", "x.@bcd e _@bcd"]]],
    [
      "@todos bora",
      "ana",
      [
        ["mention", "@todos", true],
        ["text", " bora"],
      ],
    ],
    [
      "cadê @ANA?",
      "ana",
      [
        ["text", "cadê "],
        ["mention", "@ana", true],
        ["text", "?"],
      ],
    ],
    [
      "@ana...",
      null,
      [
        ["mention", "@ana", false],
        ["text", "..."],
      ],
    ],
    ["@a..", "ana", [["text", "@a.."]]],
    ["@abcdefghijklmnopqrstu", "ana", [["text", "@abcdefghijklmnopqrstu"]]],
    [
      "@abcdefghijklmnopqrst!",
      "ana",
      [
        ["mention", "@abcdefghijklmnopqrst", false],
        ["text", "!"],
      ],
    ],
    ["@@ana", "ana", [["text", "@@ana"]]],
  ])("%s", (text, me, expected) => {
    expect(parts(text, me)).toEqual(expected);
  });
});

describe("isEmojiOnly", () => {
  it.each([
    ["👍", true],
    ["👍 🎉  😂", true],
    ["  ❤️ \n", true],
    ["👨‍👩‍👧 🇧🇷 #️⃣", true],
    ["👍🎉😂😮", false],
    ["👍 a", false],
    ["1", false],
    ["❤", false],
    ["", false],
    ["   ", false],
  ])("%j → %s", (text, expected) => {
    expect(isEmojiOnly(text)).toBe(expected);
  });
});

describe("dayLabel", () => {
  const now = new Date(2024, 2, 1, 0, 5); // 1 March 2024, 00:05 local
  it.each([
    [new Date(2024, 2, 1, 0, 0), "Hoje"],
    [new Date(2024, 1, 29, 23, 59), "Ontem"],
    [new Date(2024, 1, 29, 0, 0), "Ontem"],
    [new Date(2024, 1, 28, 23, 59), "28/02/2024"],
    [new Date(2023, 2, 1, 12, 0), "01/03/2023"],
  ])("%s", (date, expected) => {
    expect(dayLabel(date, now)).toBe(expected);
  });
});

describe("chatErrorText", () => {
  it.each([
    ["message_too_long", "A mensagem passou de 500 caracteres."],
    ["chat_muted", "Você está silenciado no chat desta sala."],
    ["not_confirmed", "A conexão caiu antes da confirmação."],
    ["weird_code", "A mensagem não foi enviada."],
  ])("%s", (code, expected) => {
    expect(chatErrorText(code)).toBe(expected);
  });
});

describe("who may delete a message", () => {
  const room = (role: string | null, moderateChat = true, readOnly = false) => ({ role, moderateChat, readOnly });
  const message = (authorId: string | null, authorRole?: string, deleted?: string) => ({ authorId, authorRole, deleted });
  it.each([
    ["my own", message("me", "member"), "me", room("member", false), true],
    ["my own in a read-only room", message("me", "member"), "me", room("member", false, true), false],
    ["an already deleted one", message("me", "member", "author"), "me", room("owner"), false],
    ["a member's, as moderator", message("u2", "member"), "me", room("moderator"), true],
    ["a guest's, as moderator", message("g1", "guest"), "me", room("moderator"), true],
    ["a deleted author's, as moderator", message(null), "me", room("moderator"), true],
    ["another moderator's", message("u2", "moderator"), "me", room("moderator"), false],
    ["an admin's, as moderator", message("u2", "admin"), "me", room("moderator"), false],
    ["the owner's, as admin", message("u2", "owner"), "me", room("admin"), false],
    ["an admin's, as owner", message("u2", "admin"), "me", room("owner"), true],
    ["a member's without moderateChat", message("u2", "member"), "me", room("moderator", false), false],
    ["a member's, as guest", message("u2", "member"), "me", room("guest"), false],
    // On the guest page my id is unknown, and so is a deleted author's: not mine.
    ["a deleted author's, with my id unknown", message(null), null, room("guest", false), false],
  ])("%s", (_name, m, myId, r, expected) => {
    expect(canDeleteMessage(m, myId, r)).toBe(expected);
  });
});

describe("the jump button's count", () => {
  const messages = [
    { seq: 4, authorId: "me" },
    { seq: 5, authorId: "u2" },
    { seq: 6, authorId: null },
    { seq: 7, authorId: "me" },
    { seq: 8, authorId: "u3" },
  ];
  it.each([
    ["my own never count", 4, "me", 3],
    ["only after the read mark", 6, "me", 1],
    ["with my id unknown (a guest), a deleted author's message counts", 3, null, 5],
  ])("%s", (_name, lastRead, myId, expected) => {
    expect(countUnread(messages, lastRead, myId)).toBe(expected);
  });
});

describe("queries under the caret", () => {
  it.each([
    ["oi @", { start: 3, query: "" }],
    ["oi@", null],
    ["@Ana", { start: 0, query: "ana" }],
    ["a\n@bi.a_1", { start: 2, query: "bi.a_1" }],
    ["@abcdefghijklmnopqrstu", null],
    ["@ana ", null],
  ])("mention %j", (before, expected) => {
    expect(mentionQuery(before)).toEqual(expected);
  });

  it.each([
    [":ok", { start: 0, query: "ok" }],
    [":o", null],
    ["a:ok", null],
    ["oi :+1", { start: 3, query: "+1" }],
    ["linha\n:sorri_so", { start: 6, query: "sorri_so" }],
    [":ok ", null],
  ])("shortcode %j", (before, expected) => {
    expect(emojiShortcodeQuery(before)).toEqual(expected);
  });
});

const person = (id: string, username: string, name: string): MentionCandidate => ({ id, username, name, avatarUrl: null });

describe("mention candidates", () => {
  const people = [
    person("me", "ana", "Ana"),
    ...["Tadeu", "Tainá", "Talita", "Tânia", "Tatiana", "Teo", "Téo Lima", "Tiago"].map((n, i) => person(`t${i}`, `t${i}user`, n)),
  ];
  it("eight matches with @todos allowed: @todos and seven people, never me", () => {
    const list = mentionCandidates(people, true, "t", "me");
    expect(list).toHaveLength(8);
    expect(list[0]).toEqual({ kind: "everyone" });
    expect(list.slice(1).map((c) => (c.kind === "person" ? c.person.name : ""))).toEqual([
      "Tadeu",
      "Tainá",
      "Talita",
      "Tânia",
      "Tatiana",
      "Teo",
      "Téo Lima",
    ]);
  });

  it.each([
    ["", true, ["everyone", "t0", "t1", "t2", "t3", "t4", "t5", "t6"]],
    ["tan", true, ["t3"]], // Tânia, folded
    ["lim", false, ["t6"]], // a later word of the name
    ["t7u", true, ["t7"]], // the username
    ["an", true, []], // myself only
    ["to", true, ["everyone"]],
    ["to", false, []],
  ])("query %j (@todos %s)", (query, everyone, ids) => {
    expect(mentionCandidates(people, everyone, query, "me").map((c) => (c.kind === "everyone" ? "everyone" : c.person.id))).toEqual(ids);
  });

  it("orders people in the room, then authors (newest first), then by name", () => {
    const list = [
      person("a", "a", "Zé"),
      person("b", "b", "Bia"),
      person("c", "c", "Caio"),
      person("d", "d", "Ana"),
      person("e", "e", "Edu"),
    ];
    const messages = [
      { authorId: "b", seq: 3 },
      { authorId: "c", seq: 7 },
      { authorId: "e", seq: 5 },
      { authorId: "e", seq: 1 },
    ];
    expect(orderMentionPeople(list, new Set(["e", "a"]), messages).map((p) => p.id)).toEqual(["e", "a", "c", "b", "d"]);
  });

  it("a community room's directory: public, restricted with and without the allowed list, then the search", () => {
    const user = (id: string) => ({ id, username: id });
    const members = [
      { user: user("own"), role: "owner" },
      { user: user("adm"), role: "admin" },
      { user: user("mod"), role: "moderator" },
      { user: user("m1"), role: "member" },
      { user: user("m2"), role: "member" },
    ];
    const base = { members, presentIds: ["m1"], authorIds: [null, "mod"], search: [user("m9"), user("m1")] };
    const ids = (input: Parameters<typeof communityDirectory>[0]) => communityDirectory(input).map((u) => u.id);
    expect(ids({ ...base, visibility: "public", allowed: undefined })).toEqual(["own", "adm", "mod", "m1", "m2", "m9"]);
    expect(ids({ ...base, visibility: "restricted", allowed: undefined })).toEqual(["own", "adm", "mod", "m1", "m9"]);
    expect(ids({ ...base, visibility: "restricted", allowed: [user("m2")] })).toEqual(["own", "adm", "m2", "m9", "m1"]);
  });
});

describe("a mute weeks ahead", () => {
  it("ends when its time passes, not when one browser timer would overflow", () => {
    vi.useFakeTimers({ now: new Date("2024-05-01T12:00:00Z") });
    try {
      const done = vi.fn();
      const until = new Date(Date.now() + 40 * 86_400_000).toISOString();
      atTime(until, done);
      vi.advanceTimersByTime(MAX_TIMER_MS + 1000);
      expect(done).not.toHaveBeenCalled();
      vi.advanceTimersByTime(40 * 86_400_000 - MAX_TIMER_MS - 1000 + 24);
      expect(done).not.toHaveBeenCalled();
      vi.advanceTimersByTime(2);
      expect(done).toHaveBeenCalledTimes(1);
    } finally {
      vi.useRealTimers();
    }
  });

  it("a cancelled wait never ends", () => {
    vi.useFakeTimers();
    try {
      const done = vi.fn();
      const cancel = atTime(new Date(Date.now() + 3 * MAX_TIMER_MS).toISOString(), done);
      vi.advanceTimersByTime(MAX_TIMER_MS + 5);
      cancel();
      vi.advanceTimersByTime(3 * MAX_TIMER_MS);
      expect(done).not.toHaveBeenCalled();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("leaving reaction chips", () => {
  const g = (emoji: string) => ({ emoji, userIds: ["u1"] });
  it.each([
    ["at its former place", [g("a"), g("c")], [{ group: g("b"), index: 1 }], "a b* c"],
    ["clamped to the end", [g("a")], [{ group: g("b"), index: 4 }], "a b*"],
    ["back before it left", [g("a"), g("b")], [{ group: g("b"), index: 1 }], "a b"],
    [
      "two at once",
      [g("b")],
      [
        { group: g("c"), index: 2 },
        { group: g("a"), index: 0 },
      ],
      "a* b c*",
    ],
  ])("%s", (_name, groups, leaving, expected) => {
    expect(
      chipsWithLeaving(groups, leaving)
        .map((c) => c.group.emoji + (c.leaving ? "*" : ""))
        .join(" "),
    ).toBe(expected);
  });
});
