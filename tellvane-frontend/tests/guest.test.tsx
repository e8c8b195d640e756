// The guest's join: the request body, the kept resume token, the 20 s bound on a join that never
// settles (fake timers), and the entry form's rules around it.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { createMemoryHistory, createRootRoute, createRouter, RouterProvider } from "@tanstack/react-router";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { initI18n, t } from "../src/i18n";
import { ApiError } from "../src/lib/api";
import { GuestEntryForm } from "../src/guest/GuestEntryForm";
import { GUEST_JOIN_TIMEOUT_MS, guestTokenKey, joinAsGuest, readResumeToken } from "../src/guest/join";

const api = vi.hoisted(() => ({ request: vi.fn() }));
vi.mock("@/lib/api", async (orig) => ({ ...(await orig<typeof import("@/lib/api")>()), apiRequest: api.request }));

// One widget per creation; each hands out "ts-<n>".
const widgets = vi.hoisted(() => ({ made: 0, removed: 0 }));
vi.mock("@/lib/turnstile", () => ({
  createTurnstileWidget: () => {
    const n = ++widgets.made;
    return { getToken: async () => `ts-${n}`, remove: () => void widgets.removed++ };
  },
}));

vi.mock("@/lib/log", async (orig) => ({ ...(await orig<typeof import("@/lib/log")>()), writeLog: () => "" }));

// The room view is another test's matter: here it only shows that the form gave way.
vi.mock("../src/guest/GuestRoomView", () => ({
  GuestRoomView: ({ entry }: { entry: { room: { id: string } } }) => <div data-testid="guest-room">{entry.room.id}</div>,
}));

beforeAll(async () => {
  vi.spyOn(navigator, "languages", "get").mockReturnValue(["pt-BR"]);
  await initI18n();
});
beforeEach(() => {
  api.request.mockReset();
  widgets.made = 0;
  widgets.removed = 0;
  sessionStorage.clear();
  localStorage.clear();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const ANSWER = { token: "conn-1", iceServers: [], resumeToken: "res-new", room: { id: "r1", name: "Geral", communityName: "Cinema" } };
const never = () => new Promise<never>(() => {});

describe("joinAsGuest", () => {
  it("sends the kept resume token or else the human check's token, keys in order, and keeps or forgets the resume token", async () => {
    const cases: Array<{ name: string; kept: string | null; token: string | null; body: Record<string, unknown> }> = [
      { name: "no kept token", kept: null, token: "ts-9", body: { code: "ABCD2345", name: "Visita", turnstileToken: "ts-9" } },
      { name: "no kept token, check gave none", kept: null, token: null, body: { code: "ABCD2345", name: "Visita" } },
      { name: "kept token", kept: "res-old", token: "ts-9", body: { code: "ABCD2345", name: "Visita", resumeToken: "res-old" } },
    ];
    for (const c of cases) {
      sessionStorage.clear();
      if (c.kept) sessionStorage.setItem(guestTokenKey("ABCD2345"), c.kept);
      const getToken = vi.fn(async () => c.token);
      api.request.mockResolvedValueOnce(ANSWER);
      expect(await joinAsGuest("ABCD2345", "Visita", getToken), c.name).toEqual(ANSWER);
      const [method, path, body] = api.request.mock.calls.at(-1)!;
      expect([method, path], c.name).toEqual(["POST", "/guest/join"]);
      expect(JSON.stringify(body), c.name).toBe(JSON.stringify(c.body));
      expect(getToken.mock.calls.length, c.name).toBe(c.kept ? 0 : 1);
      expect(sessionStorage.getItem("tellvane-guest:ABCD2345"), c.name).toBe("res-new");
    }
    // A refusal forgets the kept token, so the next attempt goes through the human check again.
    api.request.mockRejectedValueOnce(new ApiError(401, "unauthenticated"));
    await expect(joinAsGuest("ABCD2345", "Visita", async () => "ts-1")).rejects.toMatchObject({ code: "unauthenticated" });
    expect(readResumeToken("ABCD2345")).toBeNull();
    // An answer without a room is no entry.
    sessionStorage.setItem(guestTokenKey("ABCD2345"), "res-old");
    api.request.mockResolvedValueOnce({ token: "x" });
    await expect(joinAsGuest("ABCD2345", "Visita", async () => null)).rejects.not.toBeInstanceOf(ApiError);
    expect(readResumeToken("ABCD2345")).toBeNull();
  });

  it("gives up on a join that never settles after 20 s, as network, and ignores its late answer", async () => {
    vi.useFakeTimers();
    let answer: (value: unknown) => void = () => {};
    api.request.mockReturnValueOnce(new Promise((resolve) => (answer = resolve)));
    sessionStorage.setItem(guestTokenKey("ABCD2345"), "res-old");
    const outcome = joinAsGuest("ABCD2345", "Visita", async () => null).then(
      () => "joined",
      (e: unknown) => (e instanceof ApiError ? e.code : "other"),
    );
    await vi.advanceTimersByTimeAsync(GUEST_JOIN_TIMEOUT_MS - 1);
    let settled = false;
    void outcome.then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(0);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await outcome).toBe("network");
    expect(readResumeToken("ABCD2345")).toBeNull();
    answer(ANSWER);
    await vi.advanceTimersByTimeAsync(10);
    expect(readResumeToken("ABCD2345")).toBeNull();
  });
});

async function openForm(code = "ABCD2345") {
  const rootRoute = createRootRoute({ component: () => <GuestEntryForm code={code} /> });
  const router = createRouter({ routeTree: rootRoute, history: createMemoryHistory({ initialEntries: ["/"] }) });
  await act(async () => {
    render(
      <QueryClientProvider client={new QueryClient({ defaultOptions: { queries: { retry: false } } })}>
        <RouterProvider router={router} />
      </QueryClientProvider>,
    );
  });
  const field = (await screen.findByLabelText(t("guest.name"))) as HTMLInputElement;
  const button = screen.getByRole("button", { name: t("guest.join") }) as HTMLButtonElement;
  return { field, button };
}

describe("GuestEntryForm", () => {
  it("stays busy while the join is pending and gives up after 20 s with the network text and a new widget", async () => {
    const { field, button } = await openForm();
    vi.useFakeTimers();
    api.request.mockImplementation(never);
    fireEvent.change(field, { target: { value: "Visita" } });
    await act(async () => {
      fireEvent.click(button);
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(button.textContent).toBe(t("common.wait"));
    expect(button.disabled).toBe(true);
    expect(field.disabled).toBe(true);
    await act(() => vi.advanceTimersByTimeAsync(GUEST_JOIN_TIMEOUT_MS - 100));
    expect(button.textContent).toBe(t("common.wait"));
    await act(() => vi.advanceTimersByTimeAsync(100));
    expect(button.textContent).toBe(t("guest.join"));
    expect(button.disabled).toBe(false);
    expect(screen.getByRole("alert").textContent).toBe(t("errors.codes.network"));
    expect(widgets).toEqual({ made: 2, removed: 1 });
  });

  it("a malformed code shows the invitation text with no request and no new widget; a good join gives way to the room", async () => {
    const bad = await openForm("ABCD0345");
    fireEvent.change(bad.field, { target: { value: "Visita" } });
    await act(async () => fireEvent.click(bad.button));
    expect(screen.getByRole("alert").textContent).toBe(t("errors.codes.guest_code_invalid"));
    expect(api.request).not.toHaveBeenCalled();
    expect(widgets.made).toBe(1);
    cleanup();

    api.request.mockResolvedValueOnce(ANSWER);
    const good = await openForm();
    fireEvent.change(good.field, { target: { value: "  Visita " } });
    await act(async () => fireEvent.keyDown(good.field, { key: "Enter" }));
    expect((await screen.findByTestId("guest-room")).textContent).toBe("r1");
    expect(api.request.mock.calls[0][2]).toEqual({ code: "ABCD2345", name: "Visita", turnstileToken: "ts-2" });
    expect(widgets.removed).toBe(2);
  });

  it("starts from the stored name cut to 20, and a blank name keeps the button disabled and Enter inert", async () => {
    localStorage.setItem("tellvane-name", "N".repeat(25));
    const { field, button } = await openForm();
    expect(field.value).toBe("N".repeat(20));
    expect(field.maxLength).toBe(20);
    fireEvent.change(field, { target: { value: "   " } });
    expect(button.disabled).toBe(true);
    await act(async () => fireEvent.keyDown(field, { key: "Enter" }));
    expect(api.request).not.toHaveBeenCalled();
    expect(localStorage.getItem("tellvane-name")).toBe("N".repeat(25));
  });
});
