// The friends with their live status: all of them, or only those online.
import { Link } from "@tanstack/react-router";
import { BanIcon, MessageCircleIcon, MoreHorizontalIcon, UserMinusIcon, UsersIcon } from "lucide-react";
import { useTranslation } from "react-i18next";
import { inbox, type FriendStatus } from "../../inbox/inbox";
import {
  buttonVariants,
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuTrigger,
  EmptyState,
  Hint,
  iconButtonClass,
  LoadError,
} from "../../ui";
import { useFriends } from "../api/queries";
import type { Friend } from "../api/model";
import type { PersonDialogs } from "../person";
import { FriendStatusText } from "./FriendStatusText";
import { ListLabel, personRecord, PersonRow, PersonRowPlaceholders } from "./PersonRow";

function MoreMenu({ friend, dialogs }: { friend: Friend; dialogs: PersonDialogs }) {
  const { t } = useTranslation();
  const user = personRecord(friend.user);
  return (
    <DropdownMenu>
      <Hint label={t("friends.more")}>
        <DropdownMenuTrigger aria-label={t("friends.more")} className={iconButtonClass()} data-action="friend-more">
          <MoreHorizontalIcon />
        </DropdownMenuTrigger>
      </Hint>
      <DropdownMenuContent align="end" className="w-52">
        <DropdownMenuItem variant="destructive" data-action="unfriend" onClick={() => dialogs.confirm({ kind: "unfriend", user })}>
          <UserMinusIcon />
          {t("friends.unfriend")}
        </DropdownMenuItem>
        <DropdownMenuItem variant="destructive" data-action="block" onClick={() => dialogs.confirm({ kind: "block", user })}>
          <BanIcon />
          {t("friends.block")}
        </DropdownMenuItem>
      </DropdownMenuContent>
    </DropdownMenu>
  );
}

export function FriendList({ onlineOnly, dialogs }: { onlineOnly: boolean; dialogs: PersonDialogs }) {
  const { t } = useTranslation();
  const friends = useFriends();
  const statuses = inbox((s) => s.friends);

  if (friends.isError)
    return (
      <LoadError className="px-3" text={t("friends.loadFailed")} retrying={friends.isFetching} onRetry={() => void friends.refetch()} />
    );
  if (friends.isPending) return <PersonRowPlaceholders />;
  const listed = onlineOnly ? friends.data.filter((f) => statuses[f.user.id]?.online === true) : friends.data;
  return (
    <section data-section={onlineOnly ? "friends-online" : "friends-all"}>
      <ListLabel title={t(onlineOnly ? "friends.online" : "friends.allFriends")} count={listed.length} />
      {listed.length === 0 ? (
        <EmptyState
          icon={<UsersIcon />}
          text={t(friends.data.length === 0 ? "friends.none" : "friends.noneOnline")}
          className="mt-12"
          data-slot="friends-empty"
        />
      ) : (
        <ul className="flex flex-col">
          {listed.map((friend) => {
            const status: FriendStatus | undefined = statuses[friend.user.id];
            return (
              <PersonRow
                key={friend.user.id}
                user={friend.user}
                status={status ?? { userId: friend.user.id, online: false, broadcasting: [] }}
                detail={<FriendStatusText status={status} />}
                dialogs={dialogs}
                actions={
                  <>
                    <Link
                      to="/conversa/$userId"
                      params={{ userId: friend.user.id }}
                      className={buttonVariants({ variant: "secondary", size: "sm" })}
                      data-action="message"
                    >
                      <MessageCircleIcon />
                      <span className="max-sm:sr-only">{t("friends.message")}</span>
                    </Link>
                    <MoreMenu friend={friend} dialogs={dialogs} />
                  </>
                }
              />
            );
          })}
        </ul>
      )}
    </section>
  );
}
