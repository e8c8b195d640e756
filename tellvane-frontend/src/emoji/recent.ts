// Recently used emoji (kept in local storage), the skin tone and size of the picker and the
// reactions offered first.
import { create } from "zustand";
import { readBroadcastSettings, writeBroadcastSettings } from "../lib/settingsStorage";

export const RECENT_KEY = "tellvane-emoji-recent";
export const RECENT_MAX = 24;

/** The six default reactions, in order (the heart with its emoji presentation selector). */
export const quickReactions = ["👍", "\u2764\uFE0F", "😂", "😮", "😢", "🎉"] as const;

export function readRecent(): string[] {
  try {
    const value: unknown = JSON.parse(localStorage.getItem(RECENT_KEY) ?? "null");
    return Array.isArray(value) ? value.filter((e): e is string => typeof e === "string").slice(0, RECENT_MAX) : [];
  } catch {
    return [];
  }
}

export const recentEmojiStore = create<{ recent: string[] }>(() => ({ recent: readRecent() }));

export function recordRecentEmoji(emoji: string): void {
  const recent = [emoji, ...recentEmojiStore.getState().recent.filter((e) => e !== emoji)].slice(0, RECENT_MAX);
  recentEmojiStore.setState({ recent });
  try {
    localStorage.setItem(RECENT_KEY, JSON.stringify(recent));
  } catch {
    // storage full or unavailable: the list lives for this page only
  }
}

/** The distinct recent emoji followed by the quick reactions, the first six. */
export function reactionChoices(recent: readonly string[]): string[] {
  return [...new Set([...recent, ...quickReactions])].slice(0, 6);
}

export const skinTones = ["none", "light", "medium-light", "medium", "medium-dark", "dark"] as const;
export type SkinTone = (typeof skinTones)[number];

export function storedSkinTone(): SkinTone {
  const value = readBroadcastSettings().emojiSkinTone;
  return (skinTones as readonly unknown[]).includes(value) ? (value as SkinTone) : "none";
}

export const nextSkinTone = (tone: SkinTone): SkinTone => skinTones[(skinTones.indexOf(tone) + 1) % skinTones.length];

/** Keeps the tone in `tellvane-settings`; a failure to store is ignored. */
export function storeSkinTone(tone: SkinTone): void {
  writeBroadcastSettings({ emojiSkinTone: tone });
}

/** The picker's box, also the size of its placeholder while its code loads. */
export const pickerSize = { width: 304, height: 352 } as const;

/** The fonts emoji are drawn with (and tested against). */
export const emojiFontStack = "'Segoe UI Emoji', 'Apple Color Emoji', 'Noto Color Emoji', sans-serif";
/** Text with emoji in it (message bodies, the message box): the interface font, colour emoji before any other fallback. */
export const emojiTextFont = "'Geist Variable', 'Segoe UI Emoji', 'Apple Color Emoji', 'Noto Color Emoji', system-ui, sans-serif";
