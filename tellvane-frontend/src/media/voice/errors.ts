// The failure kind that makes the chain fall back to the browser's microphone, and the text of
// any failure.

/** Raised when the native microphone cannot be opened or a suppressor cannot be loaded. */
export class ChainFallbackError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "ChainFallbackError";
  }
}

export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message || error.name;
  return String(error);
}
