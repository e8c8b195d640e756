// The user's local choices: broadcast settings (`tellvane-settings`) and the UI layout
// store (`tellvane-ui`), plus shared class lists of small controls.
import { create } from "zustand";
import { createJSONStorage, persist } from "zustand/middleware";
import { cn, focusRing, iconButtonClass } from "../ui/cn";
import { desktopPlatform } from "./platform";
import { readBroadcastSettings as readStored, SETTINGS_KEY } from "./settingsStorage";

export { focusRing, iconButtonClass };

export interface Resolution {
  width: number;
  height: number;
  fps: number;
}

export type EmojiSkinTone = "none" | "light" | "medium-light" | "medium" | "medium-dark" | "dark";

export interface BroadcastSettings {
  bitrate?: number;
  resolution?: Resolution;
  excludeAudioApp?: string;
  language?: string;
  emojiSkinTone?: EmojiSkinTone;
}

export const DEFAULT_BITRATE = 4_000_000;
export const DEFAULT_RESOLUTION: Resolution = { width: 1920, height: 1080, fps: 30 };
export const DEFAULT_EXCLUDED_APP = "Discord.exe";
export const BITRATE_OPTIONS = [2_000_000, 4_000_000, 8_000_000, 12_000_000] as const;
export const RESOLUTION_OPTIONS: readonly Resolution[] = [
  { width: 1280, height: 720, fps: 30 },
  { width: 1920, height: 1080, fps: 30 },
  { width: 1920, height: 1080, fps: 60 },
];

export function readBroadcastSettings(): BroadcastSettings {
  return readStored() as BroadcastSettings;
}

/** Merges over the stored object; a storage failure reaches the caller. */
export function writeBroadcastSettings(partial: BroadcastSettings): void {
  localStorage.setItem(SETTINGS_KEY, JSON.stringify({ ...readStored(), ...partial }));
}

export const resolutionKey = (r: Resolution) => `${r.width}x${r.height}x${r.fps}`;

export function parseResolutionKey(key: string): Resolution {
  const [width, height, fps] = key.split("x").map(Number);
  return { width, height, fps };
}

export function excludedAudioApp(canExclude = desktopPlatform.canExcludeAudio): string {
  if (!canExclude) return "";
  const stored = readBroadcastSettings();
  return typeof stored.excludeAudioApp === "string" ? stored.excludeAudioApp : DEFAULT_EXCLUDED_APP;
}

export function describeBroadcastSettings(canExclude = desktopPlatform.canExcludeAudio): string {
  const stored = readBroadcastSettings();
  const bitrate = typeof stored.bitrate === "number" ? stored.bitrate : DEFAULT_BITRATE;
  const r = stored.resolution && typeof stored.resolution === "object" ? stored.resolution : DEFAULT_RESOLUTION;
  let text = `bitrate ${bitrate / 1_000_000} Mbps, resolução ${r.width}x${r.height}@${r.fps}`;
  if (canExclude) text += `, não transmitir áudio: ${excludedAudioApp(true) || "Nenhum"}`;
  return text;
}

// ---- UI layout ----

export type MiniPlayerCorner = "top-left" | "top-right" | "bottom-left" | "bottom-right";

export interface VoiceInput {
  micId: string;
  outputId: string;
  noise: string;
  echo: string;
}

export const DEFAULT_VOICE_INPUT: VoiceInput = { micId: "", outputId: "", noise: "browser", echo: "browser" };

export interface UiLayout {
  sidebarWidth: number;
  sidebarHidden: boolean;
  chatWidth: number;
  chatHeight: number;
  chatPinned: boolean;
  chatOpenWithVideo: boolean;
  pinnedChatWidth: number;
  miniPlayerCorner: MiniPlayerCorner;
  miniPlayerWidth: number;
  videoLayout: "spotlight" | "grid";
  codeRoomListWidth: number;
  collapsedSections: string[];
  voiceVolumes: Record<string, number>;
  voiceInput: VoiceInput;
}

export const UI_KEY = "tellvane-ui";

export const layoutBounds = {
  sidebarWidth: { min: 200, max: 360, initial: 256 },
  chatWidth: { min: 300, max: 640, initial: 380 },
  chatHeight: { min: 240, max: 900, initial: 520 },
  pinnedChatWidth: { min: 280, max: 560, initial: 360 },
  codeRoomListWidth: { min: 200, max: 400, initial: 240 },
  miniPlayerWidth: { min: 240, max: 960, initial: 320 },
} as const;

export const defaultUiLayout: UiLayout = {
  sidebarWidth: 256,
  sidebarHidden: false,
  chatWidth: 380,
  chatHeight: 520,
  chatPinned: false,
  chatOpenWithVideo: false,
  pinnedChatWidth: 360,
  miniPlayerCorner: "bottom-left",
  miniPlayerWidth: 320,
  videoLayout: "spotlight",
  codeRoomListWidth: 240,
  collapsedSections: [],
  voiceVolumes: {},
  voiceInput: DEFAULT_VOICE_INPUT,
};

// Storage failures of the persistence layer are ignored.
const safeStorage = createJSONStorage<UiLayout>(() => ({
  getItem: (name) => {
    try {
      return localStorage.getItem(name);
    } catch {
      return null;
    }
  },
  setItem: (name, value) => {
    try {
      localStorage.setItem(name, value);
    } catch {
      // not kept
    }
  },
  removeItem: (name) => {
    try {
      localStorage.removeItem(name);
    } catch {
      // ignored
    }
  },
}));

export const uiStore = create<UiLayout>()(
  persist(() => ({ ...defaultUiLayout }), {
    name: UI_KEY,
    storage: safeStorage,
    merge: (persisted, current) =>
      persisted && typeof persisted === "object" && !Array.isArray(persisted)
        ? { ...current, ...(persisted as Partial<UiLayout>) }
        : current,
  }),
);

export function setUiValue<K extends keyof UiLayout>(field: K, value: UiLayout[K]): void {
  uiStore.setState({ [field]: value } as Partial<UiLayout>);
}

export function toggleSection(id: string): void {
  const list = uiStore.getState().collapsedSections;
  setUiValue("collapsedSections", list.includes(id) ? list.filter((s) => s !== id) : [...list, id]);
}

export const useSectionCollapsed = (id: string) => uiStore((s) => s.collapsedSections.includes(id));

export function setVoiceVolume(userId: string, percent: number): void {
  const rounded = Math.round(percent);
  const volumes = { ...uiStore.getState().voiceVolumes };
  if (!(rounded < 100)) delete volumes[userId];
  else volumes[userId] = Math.max(0, rounded);
  setUiValue("voiceVolumes", volumes);
}

export function setVoiceInput(partial: Partial<VoiceInput>): void {
  setUiValue("voiceInput", { ...DEFAULT_VOICE_INPUT, ...uiStore.getState().voiceInput, ...partial });
}

export const toggleSidebar = () => setUiValue("sidebarHidden", !uiStore.getState().sidebarHidden);

export function navItemClass(active = false, emphasised = false, tall = false): string {
  return cn(
    "flex w-full items-center gap-2.5 rounded-md px-2 text-left text-body transition-colors [&_svg]:size-3.5 [&_svg]:shrink-0",
    tall ? "h-10" : "h-8",
    active
      ? "bg-secondary font-medium text-foreground [&_svg:first-child]:text-primary"
      : emphasised
        ? "font-semibold text-foreground hover:bg-card"
        : "text-muted-foreground hover:text-foreground",
    focusRing,
  );
}

export const overlayButtonClass = cn(
  "inline-flex h-7 items-center gap-1.5 rounded-full bg-black/55 px-3 text-caption font-medium text-white hover:bg-black/70",
  focusRing,
);
