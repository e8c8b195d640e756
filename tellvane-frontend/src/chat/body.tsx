// A message body as the chat shows it: links, mentions and whether it is emoji only.
import type { MouseEvent, ReactNode } from "react";
import { writeLog } from "../lib/log";
import { desktopPlatform } from "../lib/platform";
import { cn } from "../ui";

// From a word boundary, http:// or https:// and everything up to white space or "<", ending on a
// character that is not closing punctuation (which stays text).
const LINK = /\bhttps?:\/\/[^\s<]*[^\s<.,:;"')\]!?]/giu;
const MENTION = /(?<![\p{L}\p{N}_.@])@([a-z0-9_.]{3,20})(?![\p{L}\p{N}_])/giu;
const EVERYONE = "todos";

/** The address a chat link may open: http or https only, parsed again; else null. */
export function externalAddress(href: string): string | null {
  try {
    const url = new URL(href);
    return url.protocol === "http:" || url.protocol === "https:" ? url.href : null;
  } catch {
    return null;
  }
}

/** Hands a chat link to the system's browser through the host; the page itself never opens it. */
export function openChatLink(href: string): void {
  const address = externalAddress(href);
  if (address === null) return;
  desktopPlatform.openExternal(address).catch((error: unknown) => writeLog("warn", "Falha ao abrir o link:", error));
}

function followLink(event: MouseEvent<HTMLAnchorElement>): void {
  // Plain, middle and modified clicks alike: no window of the page's own.
  if (event.type === "auxclick" && event.button !== 1) return;
  event.preventDefault();
  openChatLink(event.currentTarget.href);
}

export function renderMentions(text: string, myUsername: string | null | undefined, keyPrefix = "m"): ReactNode[] {
  const out: ReactNode[] = [];
  const mine = myUsername?.toLowerCase() ?? null;
  let at = 0;
  for (const match of text.matchAll(MENTION)) {
    const full = match[1].toLowerCase();
    const name = full.replace(/\.+$/, "");
    if (name.length < 3) continue;
    const start = match.index;
    if (start > at) out.push(text.slice(at, start));
    const strong = name === EVERYONE || (mine !== null && name === mine);
    out.push(
      <span
        key={`${keyPrefix}${start}`}
        data-slot="mention"
        data-strong={strong ? "" : undefined}
        className={cn("rounded px-0.5 font-semibold", strong ? "bg-warning/20 text-warning" : "bg-primary/12 text-primary")}
      >
        @{name}
      </span>,
    );
    at = start + 1 + name.length; // the removed dots follow as text
  }
  if (at < text.length) out.push(text.slice(at));
  return out;
}

export function renderMessageBody(text: string, myUsername: string | null | undefined): ReactNode[] {
  const out: ReactNode[] = [];
  let at = 0;
  for (const match of text.matchAll(LINK)) {
    const start = match.index;
    if (start > at) out.push(...renderMentions(text.slice(at, start), myUsername, `t${at}-`));
    const url = match[0];
    out.push(
      <a
        key={`l${start}`}
        data-slot="chat-link"
        href={url}
        target="_blank"
        rel="noopener noreferrer"
        onClick={followLink}
        onAuxClick={followLink}
        className="text-primary underline decoration-primary/40 underline-offset-2 hover:decoration-primary"
      >
        {url}
      </a>,
    );
    at = start + url.length;
  }
  if (at < text.length) out.push(...renderMentions(text.slice(at), myUsername, `t${at}-`));
  return out;
}

const segmenter = typeof Intl !== "undefined" && "Segmenter" in Intl ? new Intl.Segmenter(undefined, { granularity: "grapheme" }) : null;
const RGI_EMOJI = new RegExp("^\\p{RGI_Emoji}$", "v");

/** One to three emoji and nothing else but white space. */
export function isEmojiOnly(text: string): boolean {
  if (!segmenter) return false;
  let count = 0;
  for (const { segment } of segmenter.segment(text.trim())) {
    if (/^\s+$/u.test(segment)) continue;
    if (!RGI_EMOJI.test(segment) || ++count > 3) return false;
  }
  return count > 0;
}
