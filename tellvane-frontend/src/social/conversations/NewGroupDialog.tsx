// A new group: an optional name and one to nine friends, in the order chosen.
import { useQueryClient } from "@tanstack/react-query";
import { useNavigate } from "@tanstack/react-router";
import { useRef, useState } from "react";
import { useForm } from "react-hook-form";
import { useTranslation } from "react-i18next";
import { z } from "zod";
import { writeLog } from "../../lib/log";
import { Button, cn, Dialog, DialogFooter, FormError, FormField, Input, schemaResolver, Skeleton } from "../../ui";
import { createGroup } from "../api/changes";
import { groupNameSchema, personName } from "../api/model";
import { PersonAvatar } from "../community/pieces";
import { useFriends } from "../api/queries";
import { GROUP_MAX, groupErrorText } from "./groupErrorText";

/** Friends one may choose: the group holds its maker too. */
export const GROUP_CHOICES = GROUP_MAX - 1;

const nameSchema = z.object({ name: groupNameSchema });

export function NewGroupForm({ close }: { close: () => void }) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const navigate = useNavigate();
  const friends = useFriends();
  const [chosen, setChosen] = useState<string[]>([]);
  const [failure, setFailure] = useState<string | null>(null);
  const form = useForm<{ name: string }, unknown, z.output<typeof nameSchema>>({
    resolver: schemaResolver(nameSchema),
    defaultValues: { name: "" },
  });
  const { errors, isSubmitting } = form.formState;
  const full = chosen.length >= GROUP_CHOICES;
  // a second Enter before the first answer makes no second group
  const creating = useRef(false);

  const toggle = (userId: string, on: boolean) =>
    setChosen((list) => (on ? (list.includes(userId) ? list : [...list, userId]) : list.filter((id) => id !== userId)));

  const submit = form.handleSubmit(async ({ name }) => {
    if (creating.current) return;
    setFailure(null);
    if (chosen.length === 0) {
      setFailure(t("groups.pickOne"));
      return;
    }
    creating.current = true;
    try {
      const group = await createGroup(qc, name, chosen);
      writeLog("info", "Grupo criado com", chosen.length, "amigos");
      close();
      void navigate({ to: "/grupo/$id", params: { id: group.id } });
    } catch (error) {
      writeLog("warn", "Falha ao criar o grupo:", error);
      setFailure(groupErrorText(error));
    } finally {
      creating.current = false;
    }
  });

  let list;
  if (friends.isError) list = <p className="text-meta text-warning">{t("friends.loadFailed")}</p>;
  else if (friends.isPending)
    list = (
      <div aria-busy="true" className="flex flex-col gap-2">
        <Skeleton className="h-9 w-full bg-secondary" />
        <Skeleton className="h-9 w-full bg-secondary" />
        <Skeleton className="h-9 w-full bg-secondary" />
      </div>
    );
  else if (friends.data.length === 0) list = <p className="text-body text-soft">{t("groups.noFriends")}</p>;
  else
    list = (
      <ul data-slot="group-choices" className="flex max-h-64 flex-col overflow-y-auto rounded-lg border p-1">
        {friends.data.map(({ user }) => {
          const ticked = chosen.includes(user.id);
          return (
            <li key={user.id}>
              <label
                data-person={user.id}
                className={cn(
                  "flex cursor-pointer items-center gap-3 rounded-lg px-2 py-1.5 hover:bg-muted has-[:focus-visible]:ring-2 has-[:focus-visible]:ring-ring/60",
                  "has-[:disabled]:cursor-not-allowed has-[:disabled]:opacity-50 has-[:disabled]:hover:bg-transparent",
                )}
              >
                <input
                  type="checkbox"
                  checked={ticked}
                  disabled={!ticked && full}
                  onChange={(event) => toggle(user.id, event.target.checked)}
                  className="size-4 shrink-0 accent-(--primary)"
                />
                <PersonAvatar user={user} size={28} />
                <span className="min-w-0 flex-1 truncate text-body">{personName(user)}</span>
              </label>
            </li>
          );
        })}
      </ul>
    );

  return (
    <form onSubmit={submit} noValidate data-form="new-group">
      <FormField label={t("groups.nameOptional")} error={errors.name?.message} description={t("groups.noNameHint")}>
        <Input {...form.register("name")} autoFocus autoComplete="off" maxLength={50} />
      </FormField>
      <div className="mb-1.5 text-meta text-soft" data-slot="chosen-count">
        {t("groups.friendsCount", { chosen: chosen.length, limit: GROUP_CHOICES })}
      </div>
      {list}
      <FormError text={failure ?? undefined} className="mt-3" />
      <DialogFooter>
        <Button type="button" variant="secondary" onClick={close}>
          {t("common.cancel")}
        </Button>
        <Button type="submit" disabled={isSubmitting} data-action="create-group">
          {isSubmitting ? t("account.creating") : t("groups.create")}
        </Button>
      </DialogFooter>
    </form>
  );
}

export function NewGroupDialog({ open, close }: { open: boolean; close: () => void }) {
  const { t } = useTranslation();
  // a fresh form for every opening
  const openings = useRef(0);
  const wasOpen = useRef(false);
  if (open && !wasOpen.current) openings.current += 1;
  wasOpen.current = open;
  return (
    <Dialog open={open} onOpenChange={(next) => !next && close()} title={t("groups.new")} size="md">
      {open && <NewGroupForm key={openings.current} close={close} />}
    </Dialog>
  );
}
