// Pieces of the code-room screen: the excluded-app choices, the status banner and its countdown,
// the copy button, the shortcut rows.
import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { initI18n, t } from "../src/i18n";
import { initialRoomState, useRoomConnection } from "../src/room";
import { appLabel, excludedAppChoices } from "../src/media/room/BroadcastSettingsDialog";
import { bannerLine, RoomStatusBanner } from "../src/media/room/RoomStatusBanner";
import { codeRoomShortcutRows, RoomScreen } from "../src/media/room/RoomScreen";
import { roomStore, resetRoomMediaForTest } from "../src/media/roomMedia/store";
import { useAppStore } from "../src/lib/appStore";
import { TooltipProvider } from "../src/ui";

const logLines: string[] = [];
vi.mock("@/lib/log", async (orig) => ({
  ...(await orig<typeof import("@/lib/log")>()),
  writeLog: (level: string, ...values: unknown[]) => {
    logLines.push(`${level} ${values.map(String).join(" ")}`);
    return "";
  },
}));

beforeAll(async () => {
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(navigator, "languages", "get").mockReturnValue(["pt-BR"]);
  await initI18n();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  useRoomConnection.setState(initialRoomState(), true);
  resetRoomMediaForTest();
  useAppStore.setState({ inRoom: false });
  logLines.length = 0;
});

it("excluded-app choices: Discord, none, the saved one, then the host's list, each once with or without .exe", () => {
  const choices = excludedAppChoices("Spotify.exe", ["chrome.exe", "DISCORD.EXE", "Spotify.exe"]);
  expect(choices).toEqual(["Discord.exe", "", "Spotify.exe", "chrome.exe"]);
  expect(choices.map((c) => (c === "" ? t("settings.excludeNone") : appLabel(c)))).toEqual(["Discord", "Nenhum", "Spotify", "chrome"]);
  const cases: Array<[string, string[], string[]]> = [
    ["Discord.exe", [], ["Discord.exe", ""]],
    ["", ["spotify.EXE", "Spotify.exe", ""], ["Discord.exe", "", "spotify.EXE"]],
    ["obs64.exe", ["OBS64.EXE", "game"], ["Discord.exe", "", "obs64.exe", "game"]],
    // Linux programs: "discord" is the default's Discord, "spotify" the saved Spotify.
    ["Spotify.exe", ["discord", "spotify", "Discord", "obs"], ["Discord.exe", "", "Spotify.exe", "obs"]],
  ];
  for (const [saved, sessions, expected] of cases) expect(excludedAppChoices(saved, sessions), saved).toEqual(expected);
  expect(["Spotify.exe", "APP.EXE", "app.exe.bak", "exe"].map(appLabel)).toEqual(["Spotify", "APP", "app.exe.bak", "exe"]);
});

it("banner line by connection status", () => {
  const line = (status: string, left: number | null = null, failure: string | null = null) =>
    bannerLine({ status: status as never, failure, retryAt: null }, left);
  expect(line("connecting")).toEqual({ text: "watch.connecting" });
  expect(line("reconnecting", 7)).toEqual({ text: "rooms.retryIn", values: { count: 7 }, retry: true });
  expect(line("reconnecting", 1)?.retry).toBe(true);
  expect(line("reconnecting", 0)).toEqual({ text: "watch.reconnecting" });
  expect(line("reconnecting", null)).toEqual({ text: "watch.reconnecting" });
  expect(line("offline")).toEqual({ text: "rooms.offline" });
  expect(line("failed", null, "profile_incomplete")).toEqual({ text: "rooms.profileIncomplete" });
  expect(line("failed", null, "forbidden")).toEqual({ text: "rooms.enterFailed" });
  for (const quiet of ["idle", "open", "revoked", "gone"]) expect(line(quiet), quiet).toBeNull();
});

it("the banner counts down once a second: 7 s with the try-now button, then Reconectando... alone at 0 s", () => {
  vi.useFakeTimers();
  const { container } = render(<RoomStatusBanner />);
  const text = () => container.querySelector("[data-slot=room-status-banner]")!.textContent;
  const button = () => container.querySelector("[data-action=retry-room]");
  expect(text()).toBe("");
  act(() => {
    useRoomConnection.setState({ status: "reconnecting", retryAt: Date.now() + 7000 });
  });
  act(() => vi.advanceTimersByTime(0));
  expect(text()).toBe("Sem conexão com a sala. Nova tentativa em 7 sTentar agora");
  expect(button()?.textContent).toBe("Tentar agora");
  act(() => vi.advanceTimersByTime(1000));
  expect(text()).toContain("Nova tentativa em 6 s");
  act(() => vi.advanceTimersByTime(6000));
  expect(text()).toBe("Reconectando...");
  expect(button()).toBeNull();
  act(() => useRoomConnection.setState({ status: "offline", retryAt: null }));
  expect(text()).toBe("Sem internet. Conecta sozinho quando a rede voltar.");
  act(() => useRoomConnection.setState({ status: "failed", failure: "profile_incomplete" }));
  expect(text()).toBe("Complete seu perfil para entrar na sala.");
});

it("the shortcuts dialog's rows: S, F, M and ?", () => {
  expect(codeRoomShortcutRows.map(([keys, key]) => [keys.join(" "), t(key)])).toEqual([
    ["S", "Mostrar ou esconder a lista de pessoas"],
    ["F", "Tela cheia no vídeo em destaque"],
    ["M", "Silenciar o vídeo em destaque"],
    ["?", "Mostrar estes atalhos"],
  ]);
});

describe("room screen", () => {
  const show = () => {
    useAppStore.setState({ inRoom: true });
    roomStore.setState({ code: "ABC123" });
    return render(
      <TooltipProvider>
        <RoomScreen />
      </TooltipProvider>,
    );
  };

  it("draws nothing while not in a code room", () => {
    roomStore.setState({ code: "ABC123" });
    const { container } = render(<RoomScreen />);
    expect(container.innerHTML).toBe("");
  });

  it("Copiar shows Copiado! only after the clipboard took the code; a refusal keeps Copiar and is logged", async () => {
    const writes: string[] = [];
    let refuse = false;
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: {
        writeText: (text: string) => {
          writes.push(text);
          return refuse ? Promise.reject(new DOMException("Write permission denied.", "NotAllowedError")) : Promise.resolve();
        },
      },
    });
    const { container } = show();
    const button = () => container.querySelector<HTMLButtonElement>("[data-action=copy-code]")!;
    refuse = true;
    await act(async () => fireEvent.click(button()));
    expect(button().textContent).toBe("Copiar");
    expect(logLines).toContain("warn Não foi possível copiar o código da sala: Write permission denied.");
    vi.useFakeTimers();
    refuse = false;
    await act(async () => fireEvent.click(button()));
    expect(button().textContent).toBe("Copiado!");
    expect(writes).toEqual(["ABC123", "ABC123"]);
    act(() => vi.advanceTimersByTime(1499));
    expect(button().textContent).toBe("Copiado!");
    act(() => vi.advanceTimersByTime(1));
    expect(button().textContent).toBe("Copiar");
  });
});
