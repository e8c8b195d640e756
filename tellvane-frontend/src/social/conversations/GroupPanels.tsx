// The group menu's three dialogs' contents: rename, add a friend, leave.
import { useQueryClient } from "@tanstack/react-query";
import { useNavigate } from "@tanstack/react-router";
import { useState } from "react";
import { useForm } from "react-hook-form";
import { useTranslation } from "react-i18next";
import { z } from "zod";
import { errorText } from "../../lib/api";
import { writeLog } from "../../lib/log";
import { Button, DialogFooter, dialogHintClass, FormError, FormField, Input, schemaResolver, Skeleton } from "../../ui";
import { addToGroup, leaveGroup, renameGroup } from "../api/changes";
import { groupNameSchema, personName, type Group } from "../api/model";
import { PersonAvatar } from "../community/pieces";
import { useFriends } from "../api/queries";
import { useAction } from "../useAction";
import { GROUP_MAX, groupErrorText } from "./groupErrorText";

export interface GroupPanelProps {
  group: Group;
  close: () => void;
}

const renameSchema = z.object({ name: groupNameSchema });

export function RenameGroupForm({ group, close }: GroupPanelProps) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const [failure, setFailure] = useState<string | null>(null);
  const form = useForm<{ name: string }, unknown, z.output<typeof renameSchema>>({
    resolver: schemaResolver(renameSchema),
    defaultValues: { name: group.name ?? "" },
  });
  const { errors, isSubmitting } = form.formState;

  const submit = form.handleSubmit(async ({ name }) => {
    setFailure(null);
    try {
      await renameGroup(qc, group.id, name);
      writeLog("info", "Grupo renomeado:", group.id);
      close();
    } catch (error) {
      writeLog("warn", "Falha ao renomear o grupo:", error);
      setFailure(errorText(error));
    }
  });

  return (
    <form onSubmit={submit} noValidate data-form="rename-group">
      <FormField label={t("community.name")} error={errors.name?.message} description={t("groups.nameEmptyHint")}>
        <Input {...form.register("name")} autoFocus autoComplete="off" maxLength={50} />
      </FormField>
      <FormError text={failure ?? undefined} className={failure ? undefined : "min-h-0"} />
      <DialogFooter>
        <Button type="button" variant="secondary" onClick={close}>
          {t("common.cancel")}
        </Button>
        <Button type="submit" disabled={isSubmitting} data-action="save">
          {isSubmitting ? t("common.saving") : t("common.save")}
        </Button>
      </DialogFooter>
    </form>
  );
}

export function AddToGroupPanel({ group, close }: GroupPanelProps) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const friends = useFriends();
  const { busy, error: failure, run } = useAction();
  const full = group.people.length >= GROUP_MAX;
  const inGroup = new Set(group.people.map((p) => p.id));
  const candidates = (friends.data ?? []).filter((f) => !inGroup.has(f.user.id));

  const add = (userId: string, username: string | null | undefined) =>
    run(
      async () => {
        await addToGroup(qc, group.id, userId);
        writeLog("info", "Adicionou ao grupo:", username ?? userId);
        close();
      },
      { failed: "Falha ao adicionar ao grupo:", text: groupErrorText },
    );

  let body;
  if (full) body = <p className="text-body text-soft">{t("groups.errors.group_full", { count: GROUP_MAX })}</p>;
  else if (friends.isError) body = <p className="text-meta text-warning">{t("friends.loadFailed")}</p>;
  else if (friends.isPending)
    body = (
      <div aria-busy="true" className="flex flex-col gap-2">
        <Skeleton className="h-9 w-full bg-secondary" />
        <Skeleton className="h-9 w-full bg-secondary" />
      </div>
    );
  else if (candidates.length === 0) body = <p className="text-body text-soft">{t("groups.allIn")}</p>;
  else
    body = (
      <ul data-slot="add-candidates" className="flex max-h-72 flex-col overflow-y-auto rounded-lg border p-1">
        {candidates.map(({ user }) => (
          <li key={user.id} data-person={user.id} className="flex items-center gap-3 rounded-lg px-2 py-1.5 hover:bg-muted">
            <PersonAvatar user={user} size={30} />
            <span className="min-w-0 flex-1 truncate text-body">{personName(user)}</span>
            <Button size="sm" variant="secondary" disabled={busy} onClick={() => add(user.id, user.username)} data-action="add">
              {t("common.add")}
            </Button>
          </li>
        ))}
      </ul>
    );

  return (
    <div data-slot="add-to-group">
      {!full && <p className={dialogHintClass}>{t("groups.addHint")}</p>}
      {body}
      <FormError text={failure ?? undefined} className={failure ? "mt-3" : "min-h-0"} />
      <DialogFooter>
        <Button variant="secondary" onClick={close}>
          {t("common.close")}
        </Button>
      </DialogFooter>
    </div>
  );
}

export function LeaveGroupPanel({ group, close }: GroupPanelProps) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const navigate = useNavigate();
  const { busy, error: failure, run } = useAction();

  const leave = () =>
    run(
      async () => {
        await leaveGroup(qc, group.id);
        writeLog("info", "Saiu do grupo");
        close();
        await navigate({ to: "/amigos" });
      },
      { failed: "Falha ao sair do grupo:", stayBusy: true },
    );

  return (
    <div data-slot="leave-group">
      <p className={dialogHintClass}>{t("groups.leaveHint")}</p>
      <FormError text={failure ?? undefined} className={failure ? undefined : "min-h-0"} />
      <DialogFooter>
        <Button variant="secondary" disabled={busy} onClick={close}>
          {t("common.cancel")}
        </Button>
        <Button variant="destructive" disabled={busy} onClick={leave} data-action="leave">
          {busy ? t("members.leaving") : t("groups.leave")}
        </Button>
      </DialogFooter>
    </div>
  );
}
