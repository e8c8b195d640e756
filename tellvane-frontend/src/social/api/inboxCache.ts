// Keeps the social caches fresh as inbox events arrive.
import type { QueryClient } from "@tanstack/react-query";
import { inbox, type InboxEvent } from "../../inbox/inbox";
import { fetchFriendRequests } from "./queries";
import { putIncomingRequest, removeFriendEntry, removeUserRequests } from "./changes";
import { socialQueryKeys as keys, type Friend, type FriendRequestEntry } from "./model";

const holdsId = (value: unknown, id: string): boolean =>
  Array.isArray(value) && value.some((entry) => entry && typeof entry === "object" && (entry as { id?: unknown }).id === id);

export function applyInboxEventToCache(qc: QueryClient, event: InboxEvent): void {
  const invalidate = (queryKey: readonly unknown[]) => void qc.invalidateQueries({ queryKey });
  switch (event.type) {
    case "reconnected":
      [keys.friends, keys.friendRequests, keys.directRooms, keys.groups].forEach(invalidate);
      return;
    case "friend_status": {
      const friends = qc.getQueryData<Friend[]>(keys.friends);
      if (friends && !friends.some((f) => f.user?.id === event.status.userId)) {
        invalidate(keys.friends);
        invalidate(keys.directRooms);
      }
      removeUserRequests(qc, event.status.userId);
      return;
    }
    case "friend_removed":
      removeFriendEntry(qc, event.userId);
      invalidate(keys.directRooms);
      return;
    case "friend_request":
      putIncomingRequest(qc, event.request as FriendRequestEntry);
      return;
    case "friend_request_removed":
      removeUserRequests(qc, event.userId);
      return;
    case "changed":
      switch (event.what) {
        case "groups":
          return invalidate(keys.groups);
        case "direct_rooms":
          invalidate(keys.directRooms);
          return invalidate(keys.friends);
        case "friend_requests":
          void qc.fetchQuery({ queryKey: keys.friendRequests, queryFn: fetchFriendRequests, staleTime: 0 }).catch(() => {});
          return;
        case "blocks":
          return invalidate(keys.blocks);
        case "notifications":
          return invalidate(keys.notificationPrefs);
        case "me":
          return invalidate(keys.me);
        case "community":
          if (event.id) invalidate(keys.community(event.id));
          return;
        default:
          return;
      }
    case "dot": {
      // Only the room list of the room's own community: a busy room must not refetch every
      // other community's lists (and trip the client's loop guard).
      const communityId = inbox.getState().communityOf[event.roomId];
      if (!communityId) return;
      const key = keys.rooms(communityId);
      const rooms = qc.getQueryData(key);
      if (rooms !== undefined && !holdsId(rooms, event.roomId)) void qc.invalidateQueries({ queryKey: key, exact: true });
      return;
    }
    case "notification": {
      const { kind, roomId } = event.notification;
      const key = kind === "direct" ? keys.directRooms : kind === "group" ? keys.groups : null;
      if (!key) return;
      const cached = qc.getQueryData(key);
      if (cached !== undefined && !holdsId(cached, roomId)) invalidate(key);
      return;
    }
  }
}
