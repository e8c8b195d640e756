// The mute menus' states and the status line, rendered in jsdom with preferences in the cache.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { initI18n, t } from "../src/i18n";
import { notificationPrefsKey, type NotificationPrefs } from "../src/notifications/prefs";
import { RoomMuteMenu } from "../src/social/menus/mute";
import { presenceLine } from "../src/social/menus/UserBar";

beforeAll(async () => {
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(navigator, "languages", "get").mockReturnValue(["pt-BR"]);
  await initI18n();
});
afterEach(cleanup);

const FUTURE = "2999-01-01T00:00:00Z";
const PAST = "2000-01-01T00:00:00Z";

async function openMenu(prefs: NotificationPrefs) {
  const qc = new QueryClient({ defaultOptions: { queries: { retry: false, staleTime: Infinity } } });
  qc.setQueryData(notificationPrefsKey, prefs);
  render(
    <QueryClientProvider client={qc}>
      <RoomMuteMenu roomId="r1" communityId="c1" target="room" />
    </QueryClientProvider>,
  );
  const button = screen.getByRole("button");
  const label = button.getAttribute("aria-label");
  await act(async () => {
    fireEvent.click(button);
  });
  const items = (await screen.findAllByRole("menuitem")).map((el) => el.textContent);
  return { label, items };
}

const durations = () => [
  t("notifications.forHours", { count: 1 }),
  t("notifications.forHours", { count: 8 }),
  t("notifications.untilITurnOn"),
];

describe("room mute menu", () => {
  it.each([
    ["nothing muted", [], "notifications.mute", durations],
    [
      "the room muted until turned back on",
      [{ kind: "room", id: "r1", until: null }],
      "notifications.roomMuted",
      () => ["Silenciada até você reativar", t("notifications.unmute")],
    ],
    [
      "only the community muted",
      [{ kind: "community", id: "c1", until: FUTURE }],
      "notifications.communityMuted",
      () => [t("notifications.wholeCommunityMuted"), ...durations()],
    ],
    ["a room mute whose end has passed", [{ kind: "room", id: "r1", until: PAST }], "notifications.mute", durations],
    ["another room's mute", [{ kind: "room", id: "r2", until: null }], "notifications.mute", durations],
  ] as const)("%s", async (_name, mutes, labelKey, items) => {
    const shown = await openMenu({ mutes: [...mutes], doNotDisturb: null });
    expect(shown.label).toBe(t(labelKey));
    expect(shown.items).toEqual(items());
  });
});

describe("status line", () => {
  it.each([
    ["available", undefined, "Disponível"],
    ["away", undefined, "Ausente"],
    ["invisible", undefined, "Invisível"],
    ["busy", null, "Ocupado até você desligar"],
  ] as const)("%s", (presence, until, line) => {
    expect(presenceLine(t, presence, until)).toBe(line);
  });
  it("busy with an end today shows the time only", () => {
    const end = new Date();
    end.setHours(23, 59, 0, 0);
    expect(presenceLine(t, "busy", end.toISOString())).toMatch(/^Ocupado até \d\d:\d\d$/);
  });
});
