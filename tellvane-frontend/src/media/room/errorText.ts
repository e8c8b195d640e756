/** An error's message for a log line (DOM exceptions included), else its text. */
export const errorText = (error: unknown): string =>
  error !== null && typeof error === "object" && "message" in error ? String(error.message) : String(error);
