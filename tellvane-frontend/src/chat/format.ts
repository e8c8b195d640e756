// Small texts of the chat: day separators, message times, failure texts and lengths.
import { formatDate, i18n, shortDateFormat, t } from "../i18n";

export const MESSAGE_MAX = 500;
export const GROUP_WINDOW_MS = 300_000;

export const timeFormat: Intl.DateTimeFormatOptions = { hour: "2-digit", minute: "2-digit" };
export const messageTime = (createdAt: string | number | Date): string => formatDate(createdAt, timeFormat);

/** The local calendar day of a time, as a comparable key. */
export function dayKey(value: string | number | Date): number {
  const date = new Date(value);
  return date.getFullYear() * 10_000 + (date.getMonth() + 1) * 100 + date.getDate();
}

/** "Hoje", "Ontem", else the short date. */
export function dayLabel(date: string | number | Date, now: Date = new Date()): string {
  const key = dayKey(date);
  if (key === dayKey(now)) return t("chat.today");
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (key === dayKey(yesterday)) return t("chat.yesterday");
  return formatDate(date, shortDateFormat);
}

/** The text of a failed message's code, else "A mensagem não foi enviada.". */
export function chatErrorText(code: string): string {
  const key = `chat.errors.${code}`;
  return i18n.exists(key) ? t(key, { count: MESSAGE_MAX }) : t("chat.notSent");
}

/** Length in code points: an emoji made of several code points counts several. */
export const codePointLength = (text: string): number => {
  let n = 0;
  for (const _ of text) n++;
  return n;
};
