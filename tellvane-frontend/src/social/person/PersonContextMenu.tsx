// The right-click menu on a person: their name, "Ver perfil", the actions of the relation and
// the caller's extra items.
import { useNavigate } from "@tanstack/react-router";
import { EyeIcon } from "lucide-react";
import { isValidElement, type ReactElement, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import {
  ContextMenu,
  ContextMenuContent,
  ContextMenuLabel,
  ContextMenuTrigger,
  DropdownMenuItem,
  DropdownMenuSeparator,
  Skeleton,
} from "../../ui";
import { personName } from "../api";
import { usePersonActions, type PersonAction, type PersonTarget } from "./actions";
import { usePersonDialogs, type PersonDialogs } from "./dialogs";
import { usePersonRelation } from "./relation";

export interface PersonMenuProps extends PersonTarget {
  viewProfile?: () => void;
  extra?: ReactNode;
}

function ActionItem({ action, onConversation }: { action: PersonAction; onConversation: (userId: string) => void }) {
  const Icon = action.icon;
  return (
    <DropdownMenuItem
      data-action={action.key}
      variant={action.destructive ? "destructive" : "default"}
      disabled={action.disabled}
      onClick={() => (action.conversation ? onConversation(action.conversation) : action.run?.())}
    >
      <Icon />
      <span className="flex min-w-0 flex-col">
        <span>{action.label}</span>
        {action.hint && <span className="text-caption text-muted-foreground">{action.hint}</span>}
      </span>
    </DropdownMenuItem>
  );
}

export function PersonMenuItems({
  userId,
  name,
  avatarUrl,
  place,
  watch,
  dialogs,
  viewProfile,
  extra,
}: PersonMenuProps & { dialogs: PersonDialogs }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const { user, relation, loading } = usePersonRelation(userId, name, place, avatarUrl);
  const { main, more } = usePersonActions({ user, relation, watch, dialogs });
  const toConversation = (id: string) => void navigate({ to: "/conversa/$userId", params: { userId: id } });
  return (
    <>
      <ContextMenuLabel data-slot="person-menu-name" className="max-w-60 font-semibold text-soft">
        {personName(user)}
      </ContextMenuLabel>
      {viewProfile && (
        <DropdownMenuItem data-action="viewProfile" onClick={viewProfile}>
          <EyeIcon />
          {t("person.viewProfile")}
        </DropdownMenuItem>
      )}
      {loading ? (
        <div data-slot="person-menu-loading" aria-busy="true" className="flex flex-col gap-2 px-2 py-2">
          <Skeleton className="h-4 w-32 bg-secondary" />
          <Skeleton className="h-4 w-24 bg-secondary" />
        </div>
      ) : (
        <>
          {main.map((action) => (
            <ActionItem key={action.key} action={action} onConversation={toConversation} />
          ))}
          {more.length > 0 && <DropdownMenuSeparator />}
          {more.map((action) => (
            <ActionItem key={action.key} action={action} onConversation={toConversation} />
          ))}
        </>
      )}
      {extra && (
        <>
          <DropdownMenuSeparator />
          {extra}
        </>
      )}
    </>
  );
}

export interface PersonContextMenuProps extends PersonMenuProps {
  dialogs?: PersonDialogs;
  children: ReactNode;
}

/** A right-click menu on its children; without `dialogs` it renders its own. */
export function PersonContextMenu({ dialogs, children, ...props }: PersonContextMenuProps) {
  const own = usePersonDialogs();
  const trigger = isValidElement(children) ? (children as ReactElement<Record<string, unknown>>) : <span>{children}</span>;
  return (
    <>
      <ContextMenu>
        <ContextMenuTrigger render={trigger} />
        <ContextMenuContent data-slot="person-menu">
          <PersonMenuItems {...props} dialogs={dialogs ?? own} />
        </ContextMenuContent>
      </ContextMenu>
      {!dialogs && own.node}
    </>
  );
}
