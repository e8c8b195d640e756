// The chat of a room: the panel with its list and composer, and the pieces other screens reuse.
export { ChatPanel, ChatSkeleton, countUnread, DaySeparator, NEAR_END_PX, type ChatPanelProps } from "./ChatPanel";
export { ChatComposer, COUNTER_FROM, FIELD_MAX_PX, FIELD_MIN_PX, type ChatComposerProps } from "./ChatComposer";
export { MessageRow, canDeleteMessage, LONG_PRESS_MS, type MessageRowProps } from "./MessageRow";
export { externalAddress, isEmojiOnly, openChatLink, renderMentions, renderMessageBody } from "./body";
export { chatErrorText, codePointLength, dayKey, dayLabel, GROUP_WINDOW_MS, MESSAGE_MAX, messageTime } from "./format";
export { atTime, MAX_TIMER_MS, useChatMutedUntil } from "./useChatMutedUntil";
export {
  communityDirectory,
  mentionCandidate,
  mentionCandidates,
  mentionQuery,
  MENTION_MAX,
  MENTION_SEARCH_DELAY_MS,
  orderMentionPeople,
  useMentionPeople,
  useMentionSuggestions,
  type MentionCandidate,
  type MentionChoice,
  type MentionPeople,
  type Suggestions,
} from "./mentions";
export { emojiShortcodeQuery, loadEmojiSuggestions, useEmojiSuggestions } from "./emojiSuggestions";
