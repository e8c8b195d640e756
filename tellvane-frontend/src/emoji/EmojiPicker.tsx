// The emoji picker, loaded with its component library on the first opening of an emoji button.
// Its data comes only from loadPickerData (the app's own assets), never from the library's
// default source on the network.
import { EmojiPicker as Picker } from "frimousse";
import { SearchIcon } from "lucide-react";
import { useState, type ComponentProps } from "react";
import { useTranslation } from "react-i18next";
import { cn, focusRing, Hint, Skeleton } from "../ui";
import { emojiLocale, loadPickerData } from "./data";
import { emojiFontStack, nextSkinTone, pickerSize, recentEmojiStore, storedSkinTone, storeSkinTone, type SkinTone } from "./recent";

const COLUMNS = 8;
const RECENT_SHOWN = 8;
const TONE_SAMPLE = "✋";

const emojiCell = cn(
  "flex size-9 items-center justify-center rounded-md text-[22px] leading-none",
  "data-[active]:bg-secondary hover:bg-secondary",
  focusRing,
);

const resolveData = (locale: string) => loadPickerData(locale);

const listParts: ComponentProps<typeof Picker.List>["components"] = {
  CategoryHeader: ({ category, ...props }) => (
    <div {...props} className="bg-popover px-3 pt-2 pb-1 text-micro font-semibold text-muted-foreground">
      {category.label}
    </div>
  ),
  Row: ({ children, ...props }) => (
    <div {...props} className="flex px-2">
      {children}
    </div>
  ),
  Emoji: ({ emoji, ...props }) => (
    <button {...props} className={emojiCell}>
      {emoji.emoji}
    </button>
  ),
};

export function EmojiPicker({ onPick }: { onPick: (emoji: string) => void }) {
  const { t, i18n } = useTranslation();
  const [search, setSearch] = useState("");
  const [tone, setTone] = useState<SkinTone>(storedSkinTone);
  const recent = recentEmojiStore((s) => s.recent);
  const showRecent = search === "" && recent.length > 0;
  return (
    <Picker.Root
      data-slot="emoji-picker"
      locale={emojiLocale(i18n.language)}
      resolveEmojiData={resolveData}
      skinTone={tone}
      columns={COLUMNS}
      onEmojiSelect={({ emoji }) => onPick(emoji)}
      className="flex flex-col overflow-hidden"
      style={{ ...pickerSize, ["--frimousse-emoji-font" as string]: emojiFontStack }}
    >
      <div className="flex shrink-0 items-center gap-1.5 border-b p-2">
        <label className="relative flex min-w-0 flex-1 items-center">
          <SearchIcon aria-hidden="true" className="pointer-events-none absolute left-2 size-4 text-muted-foreground" />
          <Picker.Search
            data-slot="emoji-search"
            autoFocus
            value={search}
            onChange={(event) => setSearch(event.target.value)}
            placeholder={t("chat.emoji.search")}
            aria-label={t("chat.emoji.search")}
            className={cn(
              "h-8 w-full min-w-0 rounded-md border border-input bg-background pr-2 pl-7 text-meta placeholder:text-muted-foreground",
              focusRing,
            )}
          />
        </label>
        <Picker.SkinTone emoji={TONE_SAMPLE}>
          {({ skinToneVariations }) => (
            <Hint label={t("chat.emoji.skinTone")}>
              <button
                type="button"
                data-slot="emoji-skin-tone"
                data-tone={tone}
                aria-label={t("chat.emoji.skinTone")}
                className={cn("flex size-8 shrink-0 items-center justify-center rounded-md text-[18px] hover:bg-secondary", focusRing)}
                style={{ fontFamily: emojiFontStack }}
                onClick={() => {
                  const next = nextSkinTone(tone);
                  setTone(next);
                  storeSkinTone(next);
                }}
              >
                {skinToneVariations.find((v) => v.skinTone === tone)?.emoji ?? TONE_SAMPLE}
              </button>
            </Hint>
          )}
        </Picker.SkinTone>
      </div>
      {showRecent && (
        <div data-slot="emoji-recent" className="shrink-0 border-b px-2 pt-1.5 pb-1">
          <div className="px-1 pb-1 text-micro font-semibold text-muted-foreground">{t("chat.emoji.recent")}</div>
          <div className="grid grid-cols-8" style={{ fontFamily: emojiFontStack }}>
            {recent.slice(0, RECENT_SHOWN).map((emoji) => (
              <button key={emoji} type="button" className={emojiCell} aria-label={emoji} onClick={() => onPick(emoji)}>
                {emoji}
              </button>
            ))}
          </div>
        </div>
      )}
      <Picker.Viewport data-slot="emoji-viewport" className="relative min-h-0 flex-1 outline-none">
        <Picker.Loading data-slot="emoji-loading" className="absolute inset-0 flex flex-col gap-2 p-3">
          <span className="sr-only">{t("chat.emoji.loading")}</span>
          <Skeleton className="h-3 w-24" />
          {[0, 1, 2, 3, 4].map((row) => (
            <Skeleton key={row} className="h-7 w-full" />
          ))}
        </Picker.Loading>
        <Picker.Empty
          data-slot="emoji-empty"
          className="absolute inset-0 flex items-center justify-center p-4 text-meta text-muted-foreground"
        >
          {t("chat.emoji.empty")}
        </Picker.Empty>
        <Picker.List className="pb-2 select-none" components={listParts} />
      </Picker.Viewport>
    </Picker.Root>
  );
}
