// The community menu: the header's options button and the switcher's context menu share its
// items and its dialogs (at most one open), which are rendered beside the menu so they outlive it.
import { DoorOpenIcon, EllipsisIcon, ScrollTextIcon, SettingsIcon, Trash2Icon, UserPlusIcon, UsersIcon } from "lucide-react";
import { isValidElement, useState, type ReactElement, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import {
  Button,
  ContextMenu,
  ContextMenuContent,
  ContextMenuTrigger,
  Dialog,
  DialogFooter,
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
  Hint,
  iconButtonClass,
  LiveDot,
  Tabs,
  TabsList,
  TabsPanel,
  TabsTab,
} from "../../ui";
import type { Community } from "../api/model";
import { CommunityMuteSubmenu } from "../menus/mute";
import { CommunityTile } from "../shell/pieces";
import { GuestInvitePanel, useGuestBroadcasts } from "./guest";
import { CommunityInvitesPanel } from "./invites";
import { LeaveCommunityPanel } from "./LeaveCommunityPanel";
import { MembersDialog } from "./members";
import { ModerationLogList } from "./moderationLists";
import { CommunitySettingsForm } from "./settings";
import { RoomTrash } from "./trash";

export type CommunityDialog = "members" | "invites" | "settings" | "moderation-log" | "trash" | "leave";

type MenuCommunity = Pick<
  Community,
  "id" | "name" | "description" | "visibility" | "allowGuests" | "iconUrl" | "bannerUrl" | "memberCount" | "role" | "permissions"
>;

/** Which dialogs the community's permissions (and its live broadcasts, for invites) allow now. */
export function allowedDialogs(community: Pick<Community, "permissions">, guestBroadcasts: number): Record<CommunityDialog, boolean> {
  const p = community.permissions;
  return {
    members: true,
    invites: p.manageInvites || guestBroadcasts > 0,
    settings: p.manageCommunity,
    "moderation-log": p.viewModerationLog,
    trash: true,
    leave: true,
  };
}

export interface CommunityMenuModel {
  /** The menu's entries (inside a dropdown or context menu). */
  items: ReactNode;
  /** The open dialog, rendered beside the menu. */
  dialogs: ReactNode;
}

export function useCommunityMenu(community: MenuCommunity): CommunityMenuModel {
  const { t } = useTranslation();
  const [open, setOpen] = useState<CommunityDialog | null>(null);
  const live = useGuestBroadcasts(community);
  const allowed = allowedDialogs(community, live.length);
  // A dialog whose permission went away (a role change refetched the community) closes for good.
  if (open !== null && !allowed[open]) setOpen(null);
  const shown = open !== null && allowed[open] ? open : null;
  const close = () => setOpen(null);
  const isPublic = community.visibility === "public";

  const items = (
    <>
      <div data-slot="community-menu-header" className="flex items-center gap-2.5 px-2 py-1.5">
        <CommunityTile community={community} size="md" />
        <div className="min-w-0">
          <div className="truncate text-meta font-semibold">{community.name}</div>
          <div className="truncate text-caption text-muted-foreground">
            {t("community.members", { count: community.memberCount ?? 0 })} · {t(isPublic ? "community.public" : "community.private")}
          </div>
        </div>
      </div>
      <DropdownMenuSeparator />
      <DropdownMenuItem data-entry="members" onClick={() => setOpen("members")}>
        <UsersIcon />
        {t("members.title")}
        <span className="ml-auto pl-3 text-caption text-muted-foreground tabular-nums">{community.memberCount ?? 0}</span>
      </DropdownMenuItem>
      {allowed.invites && (
        <DropdownMenuItem data-entry="invites" onClick={() => setOpen("invites")}>
          <UserPlusIcon />
          {t("invites.title")}
          {live.length > 0 && <LiveDot className="ml-auto" />}
        </DropdownMenuItem>
      )}
      <DropdownMenuSeparator />
      {allowed.settings && (
        <DropdownMenuItem data-entry="settings" onClick={() => setOpen("settings")}>
          <SettingsIcon />
          {t("community.settingsShort")}
        </DropdownMenuItem>
      )}
      {allowed["moderation-log"] && (
        <DropdownMenuItem data-entry="moderation-log" onClick={() => setOpen("moderation-log")}>
          <ScrollTextIcon />
          {t("moderation.log")}
        </DropdownMenuItem>
      )}
      <DropdownMenuItem data-entry="trash" onClick={() => setOpen("trash")}>
        <Trash2Icon />
        {t("trash.rooms")}
      </DropdownMenuItem>
      <DropdownMenuSeparator />
      <CommunityMuteSubmenu communityId={community.id} />
      <DropdownMenuSeparator />
      <DropdownMenuItem data-entry="leave" variant="destructive" onClick={() => setOpen("leave")}>
        <DoorOpenIcon />
        {t("community.leave")}
      </DropdownMenuItem>
    </>
  );

  const dialog = (kind: CommunityDialog, title: string, size: "sm" | "md" | "lg", body: ReactNode) => (
    <Dialog key={kind} open={shown === kind} onOpenChange={(next) => !next && close()} title={title} size={size}>
      {shown === kind && <div data-dialog={kind}>{body}</div>}
    </Dialog>
  );

  const dialogs = (
    <>
      {dialog("members", t("members.title"), "lg", <MembersDialog community={community} close={close} />)}
      {dialog("invites", t("invites.title"), "lg", <InvitesPanel community={community} close={close} />)}
      {dialog("settings", t("community.settings"), "lg", <CommunitySettingsForm community={community} close={close} />)}
      {dialog(
        "moderation-log",
        t("moderation.log"),
        "lg",
        <>
          <ModerationLogList communityId={community.id} />
          <DialogFooter>
            <Button variant="secondary" onClick={close}>
              {t("common.close")}
            </Button>
          </DialogFooter>
        </>,
      )}
      {dialog("trash", t("trash.rooms"), "md", <RoomTrash communityId={community.id} close={close} />)}
      {dialog("leave", t("community.leave"), "sm", <LeaveCommunityPanel community={community} close={close} />)}
    </>
  );

  return { items, dialogs };
}

/** The community menu behind the page header's options button. */
export function CommunityMenu({ community }: { community: MenuCommunity }) {
  const { t } = useTranslation();
  const menu = useCommunityMenu(community);
  return (
    <>
      <DropdownMenu>
        <Hint label={t("community.options")}>
          <DropdownMenuTrigger aria-label={t("community.options")} data-slot="community-menu" className={iconButtonClass()}>
            <EllipsisIcon />
          </DropdownMenuTrigger>
        </Hint>
        <DropdownMenuContent align="start" className="w-64" data-menu="community">
          {menu.items}
        </DropdownMenuContent>
      </DropdownMenu>
      {menu.dialogs}
    </>
  );
}

/** The same menu as a context menu on its child (the switcher's button). */
export function CommunityContextMenu({ community, children }: { community: MenuCommunity; children: ReactNode }) {
  const menu = useCommunityMenu(community);
  const trigger = isValidElement(children) ? (children as ReactElement<Record<string, unknown>>) : <span>{children}</span>;
  return (
    <>
      <ContextMenu>
        <ContextMenuTrigger render={trigger} />
        <ContextMenuContent className="w-64" data-menu="community-context">
          {menu.items}
        </ContextMenuContent>
      </ContextMenu>
      {menu.dialogs}
    </>
  );
}

/** Community links and guest invites: tabs for those who manage invites where guests are allowed. */
export function InvitesPanel({ community, close }: { community: MenuCommunity; close: () => void }) {
  const { t } = useTranslation();
  const live = useGuestBroadcasts(community).length > 0;
  const closeFooter = (
    <DialogFooter>
      <Button variant="secondary" onClick={close}>
        {t("common.close")}
      </Button>
    </DialogFooter>
  );
  if (!community.permissions.manageInvites) {
    return (
      <>
        <GuestInvitePanel community={community} />
        {closeFooter}
      </>
    );
  }
  if (!community.allowGuests) return <CommunityInvitesPanel communityId={community.id} close={close} />;
  return (
    <Tabs defaultValue="community">
      <TabsList>
        <TabsTab value="community" data-tab="community">
          {t("invites.tabCommunity")}
        </TabsTab>
        <TabsTab value="broadcast" data-tab="broadcast" className="inline-flex items-center justify-center gap-2">
          {t("invites.tabBroadcast")}
          {live && (
            <span role="img" aria-label={t("invites.someoneLive")} className="inline-flex">
              <LiveDot />
            </span>
          )}
        </TabsTab>
      </TabsList>
      <TabsPanel value="community">
        <CommunityInvitesPanel communityId={community.id} close={close} />
      </TabsPanel>
      <TabsPanel value="broadcast">
        <GuestInvitePanel community={community} />
        {closeFooter}
      </TabsPanel>
    </Tabs>
  );
}
