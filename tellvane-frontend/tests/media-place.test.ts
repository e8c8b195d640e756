// The media place and code rooms on fake timers with scripted room sockets: claims, the
// vanished-broadcast grace, join attempts and their identity, the connect time cap.
import { beforeAll, describe, expect, it, vi } from "vitest";
import { initI18n } from "../src/i18n";
import { ApiError, runPageHideHandlers } from "../src/lib/api";
import { codeRoomCodeStore } from "../src/lib/activity";
import { isAnythingActive } from "../src/lib/activity";
import { useAppStore } from "../src/lib/appStore";
import { openRoom, useRoomConnection } from "../src/room";
import { resetRoomsForTest } from "../src/room/socket";
import { installRoomMedia } from "../src/media/roomMedia/install";
import {
  claimMediaPlace,
  leaveMediaPlace,
  mediaPlaceStore,
  registerVoiceSession,
  releaseMediaPlaceIfIdle,
  resetMediaPlaceForTest,
  telemetryRoomKind,
  type MediaPlace,
} from "../src/media/place/place";
import { createCodeRoom, joinCodeRoom, leaveCodeRoom, resetCodeRoomsForTest } from "../src/media/codeRoom/codeRoom";
import { roomStore, resetRoomMediaForTest } from "../src/media/roomMedia/store";
import { FakeSocket, settle, useScriptedSockets } from "./realtime/fakeSocket";

const request = vi.fn();
const usage = vi.fn();

beforeAll(async () => {
  await initI18n();
  installRoomMedia();
});

useScriptedSockets({
  reset: () => {
    request.mockReset();
    usage.mockReset();
    request.mockResolvedValue({ token: "tok-1" });
  },
  seams: () => ({ request, random: () => 0.5, usageEvent: usage, apiBase: () => "https://api.test" }),
  cleanUp: () => {
    leaveCodeRoom(null, "fim do teste");
    resetCodeRoomsForTest();
    resetMediaPlaceForTest();
    resetRoomsForTest();
    resetRoomMediaForTest();
    useAppStore.setState({ status: null, inRoom: false });
  },
});

const R1: MediaPlace = { kind: "community", roomId: "r1", roomName: "Geral", communityId: "c1" };
const status = () => useAppStore.getState().status?.key ?? null;

async function welcome(socket = FakeSocket.last(), extra: Record<string, unknown> = {}) {
  socket.open();
  socket.deliver({ type: "welcome", connectionId: "me", users: [], lastSeq: 0, lastRead: 0, ...extra });
  await settle();
}

describe("claiming the media place", () => {
  it("claims the room on screen only, again without touching anything, and releases it when idle", async () => {
    expect(claimMediaPlace(R1)).toBe(false);
    openRoom("r1");
    await settle();
    await welcome();
    expect(claimMediaPlace(R1)).toBe(true);
    const place = mediaPlaceStore.getState().place;
    expect(claimMediaPlace({ ...R1, roomName: "outro nome" })).toBe(true);
    expect(mediaPlaceStore.getState().place).toBe(place);
    expect(isAnythingActive()).toBe(true);
    expect(telemetryRoomKind()).toBe("community");
    // Voice keeps it; once voice ends it goes.
    let voice = true;
    registerVoiceSession({ active: () => voice, leave: () => {} });
    releaseMediaPlaceIfIdle();
    expect(mediaPlaceStore.getState().place).not.toBeNull();
    voice = false;
    releaseMediaPlaceIfIdle();
    expect(mediaPlaceStore.getState().place).toBeNull();
  });

  it("leaving asks voice to leave with the reason and unpins the room", async () => {
    openRoom("r1");
    await settle();
    await welcome();
    const left: string[] = [];
    registerVoiceSession({ active: () => true, leave: (reason) => left.push(reason) });
    expect(claimMediaPlace(R1)).toBe(true);
    leaveMediaPlace("saiu da conta");
    expect(left).toEqual(["saiu da conta"]);
    expect(mediaPlaceStore.getState().place).toBeNull();
  });

  it.each([
    ["guest", "community"],
    ["code", "code"],
    ["direct", "direct"],
  ] as const)("a %s place counts as %s in telemetry", async (kind, expected) => {
    openRoom("r9");
    await settle();
    claimMediaPlace({ kind, roomId: "r9", roomName: "x" });
    expect(telemetryRoomKind()).toBe(expected);
  });
});

describe("code-room joins", () => {
  it("a join whose room connection reports gone before it opened shows the not-found line", async () => {
    request.mockResolvedValueOnce({ token: "tok-1" }).mockRejectedValueOnce(new ApiError(404, "not_found"));
    joinCodeRoom("Bia", "AB12CD");
    expect(status()).toBe("room.status.connectingServer");
    await settle();
    expect(request).toHaveBeenCalledWith("POST", "/code-rooms/AB12CD/join", { name: "Bia" });
    expect(status()).toBe("room.status.connectingRoom");
    // The socket never opens; the next join finds the room gone.
    FakeSocket.last().drop(1006);
    await vi.advanceTimersByTimeAsync(1_500);
    expect(status()).toBe("room.status.errors.notFound");
    expect(useRoomConnection.getState().roomId).toBeNull();
    expect(roomStore.getState().code).toBe("");
  });

  it("connectMs is capped at 600000 when the clock jumped while waiting", async () => {
    joinCodeRoom("Bia", "AB12CD");
    await settle();
    vi.setSystemTime(Date.now() + 11 * 60_000);
    await welcome();
    expect(usage).toHaveBeenCalledWith({ event: "code_room_connected", connectMs: 600_000 });
    expect(roomStore.getState().code).toBe("AB12CD");
    expect(useAppStore.getState().inRoom).toBe(true);
  });

  it("the late error of an attempt that timed out does not fail the newer one", async () => {
    let failFirst: (e: unknown) => void = () => {};
    request.mockImplementationOnce(() => new Promise((_, reject) => (failFirst = reject)));
    joinCodeRoom("Bia", "AAAAAA");
    await vi.advanceTimersByTimeAsync(20_000);
    expect(status()).toBe("room.status.errors.network");
    let answerSecond: (a: unknown) => void = () => {};
    request.mockImplementationOnce(() => new Promise((resolve) => (answerSecond = resolve)));
    joinCodeRoom("Bia", "BBBBBB");
    expect(status()).toBe("room.status.connectingServer");
    failFirst(new ApiError(500, "internal"));
    await settle();
    expect(status()).toBe("room.status.connectingServer");
    answerSecond({ token: "tok-2" });
    await settle();
    await welcome();
    expect(roomStore.getState().code).toBe("BBBBBB");
    expect(status()).toBeNull();
  });

  it("nothing starts while a join is pending", async () => {
    request.mockImplementation(() => new Promise(() => {}));
    joinCodeRoom("Bia", "AAAAAA");
    createCodeRoom("Bia");
    joinCodeRoom("Bia", "BBBBBB");
    await settle();
    expect(request).toHaveBeenCalledTimes(1);
  });
});

describe("the page going away", () => {
  // Last: the page stays hidden for the rest of the file.
  it("leaves the code room with janela fechada", async () => {
    joinCodeRoom("Bia", "AB12CD");
    await settle();
    await welcome();
    expect(codeRoomCodeStore.getState().code).toBe("AB12CD");
    const info = vi.spyOn(console, "info");
    runPageHideHandlers();
    expect(info).toHaveBeenCalledWith("Saindo da sala AB12CD: janela fechada");
    expect(roomStore.getState().code).toBe("");
    expect(codeRoomCodeStore.getState().code).toBeNull();
    expect(useAppStore.getState().inRoom).toBe(false);
    expect(useRoomConnection.getState().roomId).toBeNull();
  });
});
