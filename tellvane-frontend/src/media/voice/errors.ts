// The failure kind that makes the chain fall back to the browser's microphone, and the text of
// any failure.

/**
 * Raised when the native microphone cannot be opened or a suppressor cannot be loaded; `missing`
 * names the suppressor when this build does not carry it at all.
 */
export class ChainFallbackError extends Error {
  readonly missing: string | null;
  constructor(message: string, missing: string | null = null) {
    super(message);
    this.name = "ChainFallbackError";
    this.missing = missing;
  }
}

export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message || error.name;
  return String(error);
}
