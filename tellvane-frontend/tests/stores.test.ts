// Settings and layout stores, the app store with toasts and log sharing, the channel switch
// flow and the start-up address rules.
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { initI18n, t } from "../src/i18n";
import { setRoomLinks } from "../src/lib/activity";
import { resetApiForTest, storeSessionToken } from "../src/lib/api";
import {
  answerLogRequest,
  fetchReporterToken,
  hideToast,
  reportEndpoint,
  requestRoomLogs,
  showToast,
  useAppStore,
} from "../src/lib/appStore";
import {
  describeBroadcastSettings,
  excludedAudioApp,
  parseResolutionKey,
  readBroadcastSettings,
  resolutionKey,
  setVoiceInput,
  setVoiceVolume,
  toggleSection,
  uiStore,
  writeBroadcastSettings,
} from "../src/lib/settings";
import { PENDING_INVITE_KEY, channelSwitchStore, requestChannelSwitch, switchChannel, takePendingInvite } from "../src/app/channelSwitch";
import { handleDeepLinkWith, rewriteLegacyConfirmationLink } from "../src/app/startup";
import { useStandInBackend } from "./standInBackend";

type Call = { cmd: string; args: Record<string, any> };
const w = window as unknown as {
  __tvCalls: Call[];
  __tvStub: { responses: Record<string, unknown>; errors: Record<string, unknown> };
  __TELLVANE_CHANNEL__: string;
};
const calls = (cmd: string) => w.__tvCalls.filter((c) => c.cmd === cmd);
const logs = () => calls("frontend_log").map((c) => c.args.message as string);
const flush = (ms = 20) => new Promise((r) => setTimeout(r, ms));

beforeAll(async () => {
  for (const level of ["info", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
  await initI18n();
});
const backend = useStandInBackend();
beforeEach(() => {
  localStorage.clear();
  resetApiForTest();
  w.__tvCalls.length = 0;
  w.__TELLVANE_CHANNEL__ = "stable";
});
afterEach(() => vi.useRealTimers());

describe("broadcast settings", () => {
  it("describes the defaults, an empty excluded app and a stored choice", () => {
    expect(describeBroadcastSettings(true)).toBe("bitrate 4 Mbps, resolução 1920x1080@30, não transmitir áudio: Discord.exe");
    expect(describeBroadcastSettings(false)).toBe("bitrate 4 Mbps, resolução 1920x1080@30");
    writeBroadcastSettings({ excludeAudioApp: "" });
    expect(excludedAudioApp(true)).toBe("");
    expect(describeBroadcastSettings(true)).toMatch(/não transmitir áudio: Nenhum$/);
    writeBroadcastSettings({ bitrate: 12_000_000, resolution: { width: 1280, height: 720, fps: 30 } });
    expect(readBroadcastSettings()).toEqual({
      excludeAudioApp: "",
      bitrate: 12_000_000,
      resolution: { width: 1280, height: 720, fps: 30 },
    });
    expect(describeBroadcastSettings(true)).toBe("bitrate 12 Mbps, resolução 1280x720@30, não transmitir áudio: Nenhum");
    expect(excludedAudioApp(false)).toBe("");
  });

  it.each(["null", "[1,2]", '"text"', "7", "{bad json"])("reads a stored %s as empty", (raw) => {
    localStorage.setItem("tellvane-settings", raw);
    expect(readBroadcastSettings()).toEqual({});
    writeBroadcastSettings({ bitrate: 2_000_000 });
    expect(readBroadcastSettings()).toEqual({ bitrate: 2_000_000 });
  });

  it("converts resolution keys", () => {
    expect(parseResolutionKey("1280x720x30")).toEqual({ width: 1280, height: 720, fps: 30 });
    expect(resolutionKey({ width: 1920, height: 1080, fps: 60 })).toBe("1920x1080x60");
  });
});

describe("UI layout", () => {
  it.each([
    [100, undefined],
    [150, undefined],
    [99.6, undefined],
    [37.6, 38],
    [-5, 0],
    [99.4, 99],
  ])("setVoiceVolume(%s) stores %s", (percent, stored) => {
    setVoiceVolume("u1", 50);
    setVoiceVolume("u1", percent);
    expect(uiStore.getState().voiceVolumes.u1).toBe(stored);
  });

  it("toggles sections, merges voice input over the defaults and persists as tellvane-ui", () => {
    toggleSection("a");
    toggleSection("b");
    toggleSection("a");
    expect(uiStore.getState().collapsedSections).toEqual(["b"]);
    toggleSection("b");
    expect(uiStore.getState().collapsedSections).toEqual([]);
    setVoiceInput({ noise: "native" });
    expect(uiStore.getState().voiceInput).toEqual({ micId: "", outputId: "", noise: "native", echo: "browser" });
    expect(JSON.parse(localStorage.getItem("tellvane-ui")!).state.voiceInput.noise).toBe("native");
  });
});

describe("toasts", () => {
  it("each toast replaces the last with the next id and hides 6 s after it was shown", () => {
    vi.useFakeTimers();
    showToast("um");
    const first = useAppStore.getState().toast!.id;
    vi.advanceTimersByTime(2000);
    showToast("dois", "error");
    vi.advanceTimersByTime(2000);
    showToast("três");
    expect(useAppStore.getState().toast).toEqual({ id: first + 2, text: "três", kind: "info" });
    vi.advanceTimersByTime(5999);
    expect(useAppStore.getState().toast?.text).toBe("três");
    vi.advanceTimersByTime(1);
    expect(useAppStore.getState().toast).toBeNull();
    showToast("quatro");
    hideToast();
    expect(useAppStore.getState().toast).toBeNull();
  });
});

describe("log sharing", () => {
  const uuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";

  it("uploads a member's log once per valid report id, with the name cut to 20", async () => {
    await answerLogRequest("../../etc", "x");
    await answerLogRequest(`${uuid}/../x`, "x");
    await answerLogRequest(42, "x");
    expect(calls("report_problem")).toHaveLength(0);
    await answerLogRequest(uuid, "Maria Aparecida da Silva Santos");
    await answerLogRequest(uuid, "Maria");
    const uploads = calls("report_problem");
    expect(uploads).toEqual([
      { cmd: "report_problem", args: { url: `${reportEndpoint}/${uuid}/logs`, turnstileToken: null, reporterToken: null } },
    ]);
    expect(logs()).toContain("Maria Aparecida da S relatou um problema, enviando meu log junto");
    expect(useAppStore.getState().toast?.text).toBe(t("room.reportLogsSent", { name: "Maria Aparecida da S" }));
  });

  it("names an absent sender Alguém in the log and room.someone in the toast; a failed upload only logs", async () => {
    await answerLogRequest("11111111-2222-3333-4444-555555555555", undefined);
    expect(logs()).toContain("Log enviado para o relato de Alguém");
    expect(useAppStore.getState().toast?.text).toBe(t("room.reportLogsSent", { name: t("room.someone") }));
    hideToast();
    w.__tvStub.errors.report_problem = "HTTP 500: falhou";
    await answerLogRequest("11111111-2222-3333-4444-555555555556", "Ana");
    delete w.__tvStub.errors.report_problem;
    expect(logs()).toContain("Falha ao enviar log para o relato de Ana: HTTP 500: falhou");
    expect(useAppStore.getState().toast).toBeNull();
  });

  it("asks each distinct connection once and never answers its own report", async () => {
    const sent: unknown[] = [];
    const link = { send: (m: Record<string, unknown>) => (sent.push(m), true) };
    setRoomLinks({ isRoomSocketOpen: () => true, connections: () => [link] });
    const own = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
    expect(requestRoomLogs(own)).toBe(true);
    expect(sent).toEqual([{ type: "report_logs", reportId: own }]);
    setRoomLinks({ isRoomSocketOpen: () => true, connections: () => [link, link] });
    requestRoomLogs(own);
    expect(sent).toHaveLength(3);
    await answerLogRequest(own, "Eu");
    expect(calls("report_problem")).toHaveLength(0);
    setRoomLinks({ isRoomSocketOpen: () => false, connections: () => [] });
    expect(requestRoomLogs("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeef")).toBe(false);
    expect(logs().filter((l) => l === "Pedindo o log de quem está na sala")).toHaveLength(2);
  });

  it("gets a reporter token, and gives up after 3 s when the backend does not answer", async () => {
    backend.seed({ users: [{ id: "u1", token: "tok-ana" }] });
    await storeSessionToken("tok-ana");
    expect(await fetchReporterToken()).toMatch(/^rep-/);
    backend.delay("POST", "/me/report-token", 5000);
    const started = Date.now();
    expect(await fetchReporterToken()).toBeNull();
    expect(Date.now() - started).toBeLessThan(4000);
    expect(logs()).toContain("Relato sem identificação: timeout");
    backend.clearRules();
    await storeSessionToken("tok-wrong");
    expect(await fetchReporterToken()).toBeNull();
    expect(logs()).toContain("Relato sem identificação: HTTP 401 unauthenticated");
  });
});

describe("channel switch", () => {
  it("keeps a request only for another channel or with an invitation", () => {
    requestChannelSwitch({ target: "stable" });
    expect(channelSwitchStore.getState().request).toBeNull();
    requestChannelSwitch({ target: "stable", inviteCode: "AB12CD34EF" });
    expect(channelSwitchStore.getState().request).toEqual({ target: "stable", inviteCode: "AB12CD34EF" });
  });

  it("stores the invitation before asking the host, and removes it when the host refuses", async () => {
    w.__tvStub.errors.set_channel = "pasta de dados do app indisponível";
    requestChannelSwitch({ target: "beta", inviteCode: "AB12CD34EF" });
    await expect(switchChannel({ target: "beta", inviteCode: "AB12CD34EF" })).rejects.toBe("pasta de dados do app indisponível");
    delete w.__tvStub.errors.set_channel;
    expect(channelSwitchStore.getState().request).toBeNull();
    expect(localStorage.getItem(PENDING_INVITE_KEY)).toBeNull();
    expect(logs()).toEqual([
      "Trocando o canal para beta para abrir um convite",
      "Não foi possível trocar o canal pasta de dados do app indisponível",
    ]);
    void switchChannel({ target: "beta", inviteCode: "AB12CD34EF" });
    await flush();
    expect(JSON.parse(localStorage.getItem(PENDING_INVITE_KEY)!)).toEqual({ code: "AB12CD34EF", channel: "beta" });
    expect(calls("set_channel").at(-1)!.args).toEqual({ channel: "beta" });
  });

  it.each([
    ['{"code":"AB12CD34EF","channel":"beta"}', "beta", "AB12CD34EF"],
    ['{"code":"AB12CD34EF","channel":"beta"}', "stable", null],
    ['{"code":"../x","channel":"stable"}', "stable", null],
    ["null", "stable", null],
    ["{bad", "stable", null],
  ])("takes the pending invitation %s on %s as %s, and removes it", (raw, channel, code) => {
    localStorage.setItem(PENDING_INVITE_KEY, raw);
    w.__TELLVANE_CHANNEL__ = channel;
    expect(takePendingInvite()).toBe(code);
    expect(localStorage.getItem(PENDING_INVITE_KEY)).toBeNull();
  });
});

describe("deep links", () => {
  it.each([
    ["tellvane://convite/AB12CD34EF", "stable", "open"],
    ["tellvane://convite/AB12CD34EF/", "stable", "open"],
    ["tellvane://convite/AB12CD34EF?env=staging", "stable", "switch:beta"],
    ["tellvane://convite/AB12CD34EF?env=production", "stable", "open"],
    ["tellvane://convite/AB12CD34EF", "beta", "switch:stable"],
    ["tellvane-beta://convite/AB12CD34EF?env=staging", "beta", "open"],
    ["tellvane://convite/AB12CD34E", "stable", "none"],
    ["tellvane://convite/AB12CD34EF?lang=en", "stable", "none"],
    ["tellvane://convite/AB12CD34EF?env=STAGING", "stable", "none"],
    ["tellvane://convite/AB12CD34EF/extra", "stable", "none"],
    ["Tellvane://convite/AB12CD34EF", "stable", "none"],
  ])("%s on %s: %s", (url, channel, outcome) => {
    w.__TELLVANE_CHANNEL__ = channel;
    channelSwitchStore.setState({ request: null });
    const opened: string[] = [];
    handleDeepLinkWith(url, { navigateToInvite: (code) => opened.push(code) });
    const request = channelSwitchStore.getState().request;
    const got = opened.length ? "open" : request ? `switch:${request.target}` : "none";
    expect(got).toBe(outcome);
    if (got === "open") expect(opened).toEqual(["AB12CD34EF"]);
    if (request) expect(request.inviteCode).toBe("AB12CD34EF");
    if (outcome === "none") expect(logs().at(-1)).toBe("Link do app não reconhecido");
  });
});

describe("legacy confirmation links", () => {
  it.each([
    ["/#access_token=x&type=signup", "/confirmar-email?result=confirmed"],
    ["/#access_token=x&type=email_change", "/confirmar-email?result=confirmed&type=email_change"],
    ["/#error=access_denied&error_code=otp_expired", "/confirmar-email?result=invalid"],
    ["/#message=Confirmation+link+accepted", "/confirmar-email?result=pending"],
    ["/#access_token=x&type=recovery", "/#access_token=x&type=recovery"],
    ["/amigos#access_token=x&type=signup", "/amigos#access_token=x&type=signup"],
    ["/#section", "/#section"],
  ])("%s becomes %s", (from, to) => {
    history.replaceState(null, "", from);
    rewriteLegacyConfirmationLink();
    expect(location.pathname + location.search + location.hash).toBe(to);
  });
});
