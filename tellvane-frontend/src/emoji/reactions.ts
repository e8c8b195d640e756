// Reacting to a message and the names behind a reaction.
import { currentLocale, t } from "../i18n";
import { toggleReaction, useRoomConnection, type ChatMessage, type RoomUser } from "../room";

/** Adds my reaction with this emoji, or removes it when the message already has it from me. */
export function toggleMyReaction(message: ChatMessage, emoji: string, myId: string): void {
  const on = !(message.reactions ?? []).some((g) => g.emoji === emoji && g.userIds.includes(myId));
  toggleReaction(message.seq, emoji, on, myId);
}

export interface NameSources {
  messages: readonly Pick<ChatMessage, "authorId" | "authorName">[];
  users: readonly Pick<RoomUser, "userId" | "name">[];
}

/** The tooltip of a reaction chip: up to three names as a list, else two names and how many more. */
export function reactorNames(userIds: readonly string[], myId: string | null, sources: NameSources = useRoomConnection.getState()): string {
  const names = new Map<string, string>();
  for (const m of sources.messages) if (m.authorId) names.set(m.authorId, m.authorName);
  for (const u of sources.users) names.set(u.userId, u.name);
  const shown: string[] = [];
  for (const id of userIds) {
    const name = id === myId ? t("chat.reactions.you") : names.get(id);
    if (name) shown.push(name);
  }
  if (shown.length === userIds.length && shown.length <= 3) {
    return new Intl.ListFormat(currentLocale(), { type: "conjunction" }).format(shown);
  }
  const first = shown.slice(0, 2);
  const rest = userIds.length - first.length;
  return first.length > 0
    ? t("chat.reactions.andMore", { names: first.join(", "), count: rest })
    : t("chat.reactions.people", { count: rest });
}
