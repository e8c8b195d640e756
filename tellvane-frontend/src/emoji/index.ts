// Emoji in the chat: the reaction bar and chips, the emoji button with its picker, recent emoji
// and the skin tone. The emoji data (src/emoji/data.ts) is loaded on demand, never from here.
export { EmojiButton, type EmojiButtonProps } from "./EmojiButton";
export { ReactionBar, type ReactionBarProps } from "./ReactionBar";
export { ReactionList, chipsWithLeaving, LEAVING_MS, type ReactionListProps } from "./ReactionList";
export { reactorNames, toggleMyReaction, type NameSources } from "./reactions";
export {
  nextSkinTone,
  emojiFontStack,
  emojiTextFont,
  pickerSize,
  quickReactions,
  reactionChoices,
  readRecent,
  recentEmojiStore,
  recordRecentEmoji,
  RECENT_KEY,
  RECENT_MAX,
  skinTones,
  storedSkinTone,
  storeSkinTone,
  type SkinTone,
} from "./recent";
