import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { createMemoryHistory, createRouter, RouterProvider } from "@tanstack/react-router";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { initI18n } from "../src/i18n";
import { searchOptions } from "../src/app/search";
import { routeTree } from "../src/routeTree.gen";

vi.mock("../src/social/pages", () => {
  const show = (name: string) => (props: Record<string, unknown>) => (
    <pre data-testid={name}>{JSON.stringify(props, (k, v) => (k === "fallback" || k === "setTab" ? undefined : v))}</pre>
  );
  return {
    LoggedInHome: (props: { code?: string; fallback: React.ReactNode }) => (
      <>
        {show("LoggedInHome")(props)}
        {props.fallback}
      </>
    ),
    HomeLanding: show("HomeLanding"),
    CommunityPage: show("CommunityPage"),
    ExplorePage: show("ExplorePage"),
    InvitePage: show("InvitePage"),
    FriendsPage: (props: { tab: string; setTab: (t: string) => void }) => (
      <>
        {show("FriendsPage")(props)}
        <button onClick={() => props.setTab("online")}>online</button>
        <button onClick={() => props.setTab("todos")}>todos</button>
      </>
    ),
    ConversationPage: show("ConversationPage"),
    GroupPage: show("GroupPage"),
    CodeRoomsPage: show("CodeRoomsPage"),
  };
});

beforeAll(async () => {
  vi.spyOn(console, "info").mockImplementation(() => {});
  await initI18n();
});
afterEach(cleanup);

async function open(path: string) {
  const router = createRouter({ routeTree, ...searchOptions, history: createMemoryHistory({ initialEntries: [path] }) });
  await act(async () => {
    render(
      <QueryClientProvider client={new QueryClient()}>
        <RouterProvider router={router} />
      </QueryClientProvider>,
    );
  });
  return router;
}

// The first visit also loads the lazy root parts (account dialogs, inbox): slow on a busy machine.
const props = async (name: string) => JSON.parse((await screen.findByTestId(name, {}, { timeout: 5000 })).textContent!);

describe("route files and page wrappers", () => {
  it("hands both ids to the community page under a room address, and no room id on the bare one", async () => {
    await open("/comunidade/c1/sala/r9");
    expect(await props("CommunityPage")).toEqual({ id: "c1", roomId: "r9" });
    cleanup();
    await open("/comunidade/c1");
    expect(await props("CommunityPage")).toEqual({ id: "c1" });
  });

  it("opens the friends page on online for an unknown tab and drops aba for online", async () => {
    const router = await open("/amigos?aba=xyz");
    expect((await props("FriendsPage")).tab).toBe("online");
    await act(async () => fireEvent.click(screen.getByText("todos")));
    expect(router.state.location.search).toEqual({ aba: "todos" });
    expect((await props("FriendsPage")).tab).toBe("todos");
    await act(async () => fireEvent.click(screen.getByText("online")));
    expect(router.state.location.search).toEqual({});
    expect(router.state.location.href).toBe("/amigos");
  });

  it("passes ?code= to the signed-in home and to the landing's field", async () => {
    await open("/?code=ABC123");
    expect(await props("LoggedInHome")).toEqual({ code: "ABC123" });
    expect(await props("HomeLanding")).toEqual({ initialCode: "ABC123" });
  });

  it("writes text values into the address as they stand", async () => {
    const router = await open("/");
    for (const [code, search] of [
      ["922494", "?code=922494"],
      ["AB12CD", "?code=AB12CD"],
      ["null", "?code=null"],
    ]) {
      expect(router.buildLocation({ to: "/salas-por-codigo", search: { code } }).searchStr).toBe(search);
    }
  });

  it("cleans the e-mail confirmation search", async () => {
    const router = await open("/confirmar-email?type=other&result=confirmed&token_hash=t1");
    await act(async () => {
      await router.load();
    });
    const match = router.state.matches.find((m) => m.routeId === "/confirmar-email")!;
    expect(match.search).toEqual({ result: "confirmed", token_hash: "t1" });
  });

  it.each([
    ["/conversa/u7", "ConversationPage", { userId: "u7" }],
    ["/convite/INV1", "InvitePage", { code: "INV1" }],
    ["/grupo/g2", "GroupPage", { id: "g2" }],
    ["/explorar", "ExplorePage", {}],
    ["/salas-por-codigo?code=XY", "CodeRoomsPage", { code: "XY" }],
    ["/salas-por-codigo?code=922494", "CodeRoomsPage", { code: "922494" }],
    ["/?code=true", "LoggedInHome", { code: "true" }],
  ])("%s renders %s", async (path, name, expected) => {
    await open(path);
    expect(await props(name)).toEqual(expected);
  });
});
