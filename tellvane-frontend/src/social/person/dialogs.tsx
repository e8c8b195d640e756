// The dialogs that person actions open: the block / unfriend confirmation and the profile
// editor, rendered once by their owner.
import { useQueryClient } from "@tanstack/react-query";
import { Suspense, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { MyAccountDialog } from "../../app/accountLoader";
import { errorText, useMe } from "../../lib/api";
import { writeLog } from "../../lib/log";
import { Button, Dialog, DialogFooter, dialogHintClass, FormError } from "../../ui";
import { blockUser, personName, removeFriend } from "../api";
import type { PersonRecord } from "./relation";

export interface ConfirmRequest {
  kind: "block" | "unfriend";
  user: PersonRecord;
}

export interface PersonDialogs {
  confirm: (request: ConfirmRequest) => void;
  edit: () => void;
  node: ReactNode;
}

const texts = {
  block: {
    title: "friends.blockTitle",
    hint: "friends.blockHint",
    button: "friends.block",
    done: "Bloqueou",
    failed: "Falha ao bloquear:",
    call: blockUser,
  },
  unfriend: {
    title: "friends.unfriendTitle",
    hint: "friends.unfriendHint",
    button: "friends.unfriend",
    done: "Desfez a amizade com",
    failed: "Falha ao desfazer a amizade:",
    call: removeFriend,
  },
} as const;

export function RelationshipConfirmDialog({ confirm, close }: { confirm: ConfirmRequest | null; close: () => void }) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const kind = texts[confirm?.kind ?? "block"];
  const user = confirm?.user;

  const dismiss = () => {
    if (busy) return;
    setError(null);
    close();
  };

  const run = async () => {
    if (!user) return;
    setBusy(true);
    setError(null);
    try {
      await kind.call(qc, user.id);
      writeLog("info", kind.done, user.username ?? user.id);
      close();
    } catch (failure) {
      writeLog("warn", kind.failed, failure);
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Dialog
      open={!!confirm}
      onOpenChange={(open) => !open && dismiss()}
      title={user ? t(kind.title, { name: personName(user) }) : undefined}
    >
      <p className={dialogHintClass}>{t(kind.hint)}</p>
      <FormError text={error ?? undefined} className={error ? undefined : "min-h-0"} />
      <DialogFooter>
        <Button variant="secondary" disabled={busy} onClick={dismiss}>
          {t("common.cancel")}
        </Button>
        <Button variant="destructive" disabled={busy} onClick={() => void run()} data-action="confirm">
          {busy ? t("common.wait") : t(kind.button)}
        </Button>
      </DialogFooter>
    </Dialog>
  );
}

export function usePersonDialogs(): PersonDialogs {
  const { t } = useTranslation();
  const me = useMe().data;
  const [request, setRequest] = useState<ConfirmRequest | null>(null);
  const [editing, setEditing] = useState(false);
  const node = (
    <>
      <RelationshipConfirmDialog confirm={request} close={() => setRequest(null)} />
      {me && (
        <Dialog open={editing} onOpenChange={setEditing} title={t("profile.edit")} size="md">
          <Suspense fallback={null}>{editing && <MyAccountDialog user={me} close={() => setEditing(false)} />}</Suspense>
        </Dialog>
      )}
    </>
  );
  return { confirm: setRequest, edit: () => setEditing(true), node };
}
