// Code rooms: ad-hoc rooms named by a six-character code, created or joined by name.
import { isCodeRoomCodeFormat } from "@/lib/api";

export { isCodeRoomCodeFormat };

/** A code-room code is exactly 6 ASCII letters or digits: a code goes into API paths. */
export const isCodeRoomCode: (text: unknown) => text is string = isCodeRoomCodeFormat;
