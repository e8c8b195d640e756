// The friends page: the tab list with the pending count, the add button, and the open tab.
import { UserPlusIcon, UsersIcon } from "lucide-react";
import { useTranslation } from "react-i18next";
import type { FriendTab } from "../../app/search";
import { inbox } from "../../inbox/inbox";
import { Button, Hint, Tabs, TabsList, TabsTab } from "../../ui";
import { usePersonDialogs } from "../person";
import { CountBadge } from "../shell/pieces";
import { AddFriendForm } from "./AddFriendForm";
import { BlockedList } from "./BlockedList";
import { FriendList } from "./FriendList";
import { FriendRequests } from "./FriendRequests";

export const friendTabs = [
  ["online", "friends.tabs.online"],
  ["todos", "friends.tabs.all"],
  ["pendentes", "friends.tabs.pending"],
  ["bloqueados", "friends.tabs.blocked"],
] as const;

export function FriendsView({ tab, setTab }: { tab: FriendTab; setTab: (tab: FriendTab) => void }) {
  const { t } = useTranslation();
  const pending = inbox((s) => s.friendRequests);
  const dialogs = usePersonDialogs();
  const adding = tab === "adicionar";

  let content;
  if (tab === "online" || tab === "todos") content = <FriendList key={tab} onlineOnly={tab === "online"} dialogs={dialogs} />;
  else if (tab === "pendentes") content = <FriendRequests dialogs={dialogs} />;
  else if (tab === "bloqueados") content = <BlockedList dialogs={dialogs} />;
  else content = <AddFriendForm />;

  return (
    <div data-page="friends" data-tab={tab} className="flex h-full flex-col">
      <header className="flex flex-wrap items-center gap-x-4 gap-y-2 border-b px-6 py-3">
        <h1 className="order-1 flex items-center gap-2 text-title font-semibold">
          <UsersIcon aria-hidden="true" className="size-5 text-muted-foreground" />
          {t("friends.title")}
        </h1>
        <Tabs
          value={adding ? null : tab}
          onValueChange={(value) => setTab(value as FriendTab)}
          className="order-3 w-full lg:order-2 lg:w-auto"
        >
          <TabsList aria-label={t("friends.title")}>
            {friendTabs.map(([value, key]) => (
              <TabsTab key={value} value={value} data-tab={value} className="flex items-center justify-center gap-1.5 px-3">
                {t(key)}
                {value === "pendentes" && pending > 0 && <CountBadge count={pending} title={t("friends.pendingRequests")} />}
              </TabsTab>
            ))}
          </TabsList>
        </Tabs>
        <Hint label={t("groups.addFriend")}>
          <Button
            size="sm"
            variant={adding ? "secondary" : "default"}
            aria-label={t("groups.addFriend")}
            aria-pressed={adding}
            onClick={() => setTab("adicionar")}
            className="order-2 ml-auto lg:order-3"
            data-action="add-friend"
          >
            <UserPlusIcon />
            <span className="max-lg:hidden">{t("groups.addFriend")}</span>
          </Button>
        </Hint>
      </header>
      <div className="min-h-0 flex-1 overflow-y-auto">
        <div className="w-full px-3 py-5">{content}</div>
      </div>
      {dialogs.node}
    </div>
  );
}
