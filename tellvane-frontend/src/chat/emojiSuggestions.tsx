// Emoji completion in the composer: ":" and two or more letters offer emoji by shortcode and name,
// from the emoji data module loaded on the first such query.
import { useEffect, useId, useState, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import type { EmojiSuggestion } from "../emoji/data";
import { emojiFontStack, recordRecentEmoji } from "../emoji";
import { queryKey, type Suggestions, type TextQuery } from "./mentions";
import { handleListKey, listFieldAttributes, SuggestionList } from "./SuggestionList";

/** The ":name" being typed at the end of the text before the caret. */
export function emojiShortcodeQuery(before: string): TextQuery | null {
  const match = /(?:^|\s):([\p{L}\p{N}_+-]{2,})$/u.exec(before);
  if (!match) return null;
  return { start: before.length - match[1].length - 1, query: match[1] };
}

/** Up to eight emoji for the query, in the data of the interface language. */
export async function loadEmojiSuggestions(language: string, query: string): Promise<EmojiSuggestion[]> {
  const data = await import("../emoji/data");
  return data.suggestEmojis(await data.loadEmojis(data.emojiLocale(language)), query);
}

export function useEmojiSuggestions(
  text: string,
  caret: number,
  replace: (start: number, end: number, insert: string) => void,
): Suggestions {
  const { t, i18n } = useTranslation();
  const listId = useId();
  const q = emojiShortcodeQuery(text.slice(0, caret));
  const key = queryKey(q);
  const query = q?.query ?? null;
  const language = i18n.language;
  const [result, setResult] = useState<{ key: string | null; entries: EmojiSuggestion[]; index: number }>({
    key: null,
    entries: [],
    index: 0,
  });
  const [dismissed, setDismissed] = useState<string | null>(null);

  useEffect(() => {
    if (query === null || key === null) return;
    let current = true;
    loadEmojiSuggestions(language, query).then(
      (entries) => current && setResult({ key, entries, index: 0 }),
      () => current && setResult({ key, entries: [], index: 0 }),
    );
    // A result that arrives after the query changed is dropped.
    return () => {
      current = false;
    };
  }, [key, query, language]);

  const entries = result.key === key ? result.entries : [];
  const visible = entries.length > 0 && key !== dismissed;
  const highlighted = Math.min(result.index, Math.max(0, entries.length - 1));
  const choose = (index: number) => {
    const choice = entries[index];
    if (!q || !choice) return;
    recordRecentEmoji(choice.entry.emoji);
    replace(q.start, caret, choice.entry.emoji);
  };
  const setHighlighted = (index: number) => setResult((r) => ({ ...r, index }));

  const list = visible ? (
    <SuggestionList
      id={listId}
      slot="emoji-suggestions"
      label={t("chat.emoji.suggestions")}
      highlighted={highlighted}
      onHighlight={setHighlighted}
      onChoose={choose}
      options={entries.map(({ entry, shortcode }) => ({
        key: entry.emoji,
        content: (
          <>
            <span className="w-6 shrink-0 text-center text-[18px] leading-none" style={{ fontFamily: emojiFontStack }}>
              {entry.emoji}
            </span>
            {shortcode !== null && <span className="shrink-0 font-mono text-caption text-foreground">:{shortcode}:</span>}
            <span className="truncate text-caption text-muted-foreground">{entry.label}</span>
          </>
        ),
      }))}
    />
  ) : null;

  return {
    list,
    fieldAttributes: visible ? listFieldAttributes(listId, highlighted) : {},
    onKeyDown: (event: KeyboardEvent) =>
      handleListKey(event, { visible, count: entries.length, highlighted, setHighlighted, choose, dismiss: () => setDismissed(key) }),
  };
}
