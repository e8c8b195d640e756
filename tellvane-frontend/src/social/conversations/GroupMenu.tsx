// The group menu: rename, add a friend, leave, each opening its dialog, offered as the group
// page's options button and as the conversation list's context menu.
import { LogOutIcon, MoreHorizontalIcon, PencilIcon, UserPlusIcon } from "lucide-react";
import { isValidElement, useRef, useState, type ReactElement, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import {
  ContextMenu,
  ContextMenuContent,
  ContextMenuTrigger,
  Dialog,
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
  Hint,
  iconButtonClass,
} from "../../ui";
import type { Group } from "../api/model";
import { RoomMuteSubmenu } from "../menus/mute";
import { AddToGroupPanel, LeaveGroupPanel, RenameGroupForm } from "./GroupPanels";

type GroupDialog = "rename" | "add" | "leave";

const dialogTitles: Record<GroupDialog, string> = { rename: "groups.renameTitle", add: "groups.addTitle", leave: "groups.leaveTitle" };

/** The menu's items and the one dialog they open (render `dialogs` outside the menu, so it outlives it). */
export function useGroupMenu(group: Group): { items: ReactNode; dialogs: ReactNode } {
  const { t } = useTranslation();
  const [open, setOpen] = useState<GroupDialog | null>(null);
  // the add and leave panels take the first focus themselves (the rename field focuses itself), so
  // the close button's tooltip does not take the first Escape
  const bodyRef = useRef<HTMLDivElement | null>(null);
  const show = (kind: GroupDialog) => setOpen(kind);
  const close = () => setOpen(null);

  const items = (
    <>
      <DropdownMenuItem data-action="rename-group" onClick={() => show("rename")}>
        <PencilIcon />
        {t("groups.rename")}
      </DropdownMenuItem>
      <DropdownMenuItem data-action="add-to-group" onClick={() => show("add")}>
        <UserPlusIcon />
        {t("groups.addFriend")}
      </DropdownMenuItem>
      <DropdownMenuItem variant="destructive" data-action="leave-group" onClick={() => show("leave")}>
        <LogOutIcon />
        {t("groups.leave")}
      </DropdownMenuItem>
    </>
  );

  const panel = (kind: GroupDialog) =>
    kind === "rename" ? (
      <RenameGroupForm group={group} close={close} />
    ) : kind === "add" ? (
      <AddToGroupPanel group={group} close={close} />
    ) : (
      <LeaveGroupPanel group={group} close={close} />
    );
  // the dialog shows what it showed last while it closes
  const dialogs = (
    <Dialog
      open={open !== null}
      onOpenChange={(next) => !next && close()}
      title={open ? t(dialogTitles[open]) : undefined}
      initialFocus={open === "rename" ? undefined : bodyRef}
    >
      {open && (
        <div ref={bodyRef} tabIndex={-1} data-group-dialog={open} className="outline-none">
          {panel(open)}
        </div>
      )}
    </Dialog>
  );
  return { items, dialogs };
}

export function GroupMenu({ group }: { group: Group }) {
  const { t } = useTranslation();
  const { items, dialogs } = useGroupMenu(group);
  return (
    <>
      <DropdownMenu>
        <Hint label={t("groups.options")}>
          <DropdownMenuTrigger aria-label={t("groups.options")} className={iconButtonClass()} data-action="group-options">
            <MoreHorizontalIcon />
          </DropdownMenuTrigger>
        </Hint>
        <DropdownMenuContent align="start" className="w-56" data-slot="group-menu">
          {items}
        </DropdownMenuContent>
      </DropdownMenu>
      {dialogs}
    </>
  );
}

/** A right-click menu on its child: the group's mute choices, then the group menu. */
export function GroupContextMenu({ group, children }: { group: Group; children: ReactNode }) {
  const { items, dialogs } = useGroupMenu(group);
  const trigger = isValidElement(children) ? (children as ReactElement<Record<string, unknown>>) : <span>{children}</span>;
  return (
    <>
      <ContextMenu>
        <ContextMenuTrigger render={trigger} />
        <ContextMenuContent data-slot="group-context-menu" className="w-56">
          <RoomMuteSubmenu roomId={group.id} target="group" />
          <DropdownMenuSeparator />
          {items}
        </ContextMenuContent>
      </ContextMenu>
      {dialogs}
    </>
  );
}
