// The actions offered on a person, from the signed-in user's relation to them.
import { useQueryClient, type QueryClient } from "@tanstack/react-query";
import {
  AtSignIcon,
  BanIcon,
  CheckIcon,
  EyeIcon,
  EyeOffIcon,
  LockOpenIcon,
  MessageCircleIcon,
  PencilIcon,
  UndoIcon,
  UserMinusIcon,
  UserPlusIcon,
  XIcon,
  type LucideIcon,
} from "lucide-react";
import { useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { i18n } from "../../i18n";
import { errorText, isApiError } from "../../lib/api";
import { showToast } from "../../lib/appStore";
import { writeLog } from "../../lib/log";
import { acceptFriendRequest, declineFriendRequest, personName, sendFriendRequest, unblockUser } from "../api";
import type { PersonDialogs } from "./dialogs";
import type { PersonPlace, PersonRecord, Relation } from "./relation";

export interface PersonAction {
  key: string;
  label: string;
  icon: LucideIcon;
  primary?: boolean;
  destructive?: boolean;
  disabled?: boolean;
  /** tooltip text, shown also while disabled */
  hint?: string;
  /** a user id: the action is a link to that conversation */
  conversation?: string;
  run?: () => void;
}

export interface PersonWatch {
  watching: boolean;
  disabledReason?: string;
  toggle: () => void;
}

/** The person a card or menu is about, as its caller knows them. */
export interface PersonTarget {
  userId: string;
  name: string | null | undefined;
  avatarUrl?: string | null;
  place?: PersonPlace | null;
  watch?: PersonWatch;
}

export interface PersonActionsInput {
  user: PersonRecord;
  relation: Relation;
  watch?: PersonWatch;
  dialogs: PersonDialogs;
  done?: () => void;
}

/** The friend-request failure text: the `friends.addErrors` text of the code when there is one. */
export function addFriendErrorText(error: unknown): string {
  if (isApiError(error) && i18n.exists(`friends.addErrors.${error.code}`)) return i18n.t(`friends.addErrors.${error.code}`);
  return errorText(error);
}

export function usePersonActions({ user, relation, watch, dialogs, done }: PersonActionsInput): {
  main: PersonAction[];
  more: PersonAction[];
  busy: boolean;
} {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const [busy, setBusy] = useState(false);
  const running = useRef(false);

  /** Runs one server call: a toast with its result text, or the warn log and the error toast. */
  const call = (work: () => Promise<string | void>, failedLog: string, failureText: (error: unknown) => string = errorText) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    work()
      .then((text) => {
        if (text) showToast(text);
      })
      .catch((error) => {
        writeLog("warn", failedLog, error);
        showToast(failureText(error), "error");
      })
      .finally(() => {
        running.current = false;
        setBusy(false);
      });
  };

  const name = personName(user);
  const leave = (then: () => void) => () => {
    done?.();
    then();
  };

  /** An action on the person's request or block: one call with the person's id, disabled while any runs. */
  const request = (
    key: string,
    labelKey: string,
    icon: LucideIcon,
    change: (qc: QueryClient, userId: string) => Promise<void>,
    doneLog: string,
    failedLog: string,
    { primary, done: doneText }: { primary?: boolean; done?: string } = {},
  ): PersonAction => ({
    key,
    label: t(labelKey),
    icon,
    primary,
    disabled: busy,
    run: () =>
      call(async () => {
        await change(qc, user.id);
        writeLog("info", doneLog, user.username ?? user.id);
        return doneText;
      }, failedLog),
  });

  const watchAction: PersonAction[] = watch
    ? [
        {
          key: "watch",
          label: t(watch.watching ? "person.stopWatching" : "person.watch"),
          icon: watch.watching ? EyeOffIcon : EyeIcon,
          primary: !watch.watching,
          disabled: !!watch.disabledReason,
          hint: watch.disabledReason || undefined,
          run: leave(watch.toggle),
        },
      ]
    : [];

  let main: PersonAction[];
  switch (relation) {
    case "me":
      main = [{ key: "edit", label: t("profile.edit"), icon: PencilIcon, run: leave(dialogs.edit) }];
      break;
    case "friend":
      main = [
        { key: "message", label: t("friends.message"), icon: MessageCircleIcon, primary: !watch, conversation: user.id, run: done },
        ...watchAction,
      ];
      break;
    case "incoming":
      main = [
        request("accept", "friends.accept", CheckIcon, acceptFriendRequest, "Pedido de amizade aceito:", "Falha ao aceitar o pedido:", {
          primary: true,
          done: t("friends.nowFriends", { name }),
        }),
        request("decline", "friends.decline", XIcon, declineFriendRequest, "Pedido de amizade recusado:", "Falha ao recusar o pedido:"),
        ...watchAction,
      ];
      break;
    case "outgoing":
      // cancelling one's own request is the same DELETE as declining
      main = [
        request(
          "cancelRequest",
          "person.cancelRequest",
          UndoIcon,
          declineFriendRequest,
          "Pedido de amizade cancelado:",
          "Falha ao cancelar o pedido:",
        ),
        ...watchAction,
      ];
      break;
    case "blocked":
      main = [request("unblock", "friends.unblock", LockOpenIcon, unblockUser, "Desbloqueou", "Falha ao desbloquear:")];
      break;
    default: {
      const username = user.username;
      main = [
        {
          key: "addFriend",
          label: t("person.addFriend"),
          icon: UserPlusIcon,
          primary: true,
          disabled: busy || !username,
          hint: username ? undefined : t("person.noUsernameHint"),
          run: () => {
            if (!username) return;
            call(
              async () => {
                const status = await sendFriendRequest(qc, username);
                writeLog("info", "Pedido de amizade enviado pelo perfil:", username);
                return t(status === "accepted" ? "friends.crossAccepted" : "friends.requestSent", { username });
              },
              "Falha ao mandar pedido de amizade:",
              addFriendErrorText,
            );
          },
        },
        ...watchAction,
      ];
    }
  }

  const more: PersonAction[] = [];
  if (user.username) {
    const handle = `@${user.username}`;
    more.push({
      key: "copyUsername",
      label: t("profile.copyUsername"),
      icon: AtSignIcon,
      run: () => {
        Promise.resolve()
          .then(() => navigator.clipboard.writeText(handle))
          .then(
            () => showToast(t("profile.copied")),
            () => showToast(t("profile.copyFailed"), "error"),
          );
      },
    });
  }
  if (relation === "friend") {
    more.push({
      key: "unfriend",
      label: t("friends.unfriend"),
      icon: UserMinusIcon,
      destructive: true,
      run: leave(() => dialogs.confirm({ kind: "unfriend", user })),
    });
  }
  if (relation !== "blocked" && relation !== "me") {
    more.push({
      key: "block",
      label: t("friends.block"),
      icon: BanIcon,
      destructive: true,
      run: leave(() => dialogs.confirm({ kind: "block", user })),
    });
  }

  return { main, more, busy };
}
