// The settings record in local storage (`tellvane-settings`): read as a whole, written by merging.
export const SETTINGS_KEY = "tellvane-settings";

export function readBroadcastSettings(): Record<string, unknown> {
  try {
    const raw = localStorage.getItem(SETTINGS_KEY);
    if (!raw) return {};
    const value: unknown = JSON.parse(raw);
    return value && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

export function writeBroadcastSettings(partial: Record<string, unknown>): void {
  try {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ ...readBroadcastSettings(), ...partial }));
  } catch {
    // storage full or unavailable: the choice is simply not kept
  }
}
