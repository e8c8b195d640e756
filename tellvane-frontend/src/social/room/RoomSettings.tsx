// The room settings (inside the dialog "Configurar sala"): the form, who may enter a restricted
// room, and the delete step.
import { useQueryClient } from "@tanstack/react-query";
import { useNavigate } from "@tanstack/react-router";
import { useState, type RefObject } from "react";
import { useForm } from "react-hook-form";
import { useTranslation } from "react-i18next";
import { Trans } from "../../i18n/Trans";
import { errorText } from "../../lib/api";
import { writeLog } from "../../lib/log";
import { Button, DialogFooter, DialogStep, FormError, schemaResolver } from "../../ui";
import { deleteRoom, updateRoom } from "../api/changes";
import type { Room } from "../api/model";
import { RoomAccess } from "./RoomAccess";
import { RoomFields, roomFormSchema, type RoomFormValues } from "./RoomFields";

export interface RoomSettingsProps {
  communityId: string;
  room: Room;
  /** the room is on screen */
  current: boolean;
  close: () => void;
  nameRef?: RefObject<HTMLInputElement | null>;
}

const valuesOf = (room: Room): RoomFormValues => ({
  name: room.name,
  visibility: room.visibility === "restricted" ? "restricted" : "public",
});

/** The fields the user edited whose value differs from the baseline. */
export function changedFields(
  edited: Partial<Record<keyof RoomFormValues, unknown>>,
  values: RoomFormValues,
  baseline: RoomFormValues,
): Partial<RoomFormValues> {
  const changes: Partial<RoomFormValues> = {};
  if (edited.name && values.name !== baseline.name) changes.name = values.name;
  if (edited.visibility && values.visibility !== baseline.visibility) changes.visibility = values.visibility;
  return changes;
}

function SettingsForm({ communityId, room, close, nameRef, onDelete }: RoomSettingsProps & { onDelete: () => void }) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const [baseline, setBaseline] = useState(() => valuesOf(room));
  const [failure, setFailure] = useState<string | null>(null);
  const form = useForm({ resolver: schemaResolver(roomFormSchema), defaultValues: baseline });
  const saving = form.formState.isSubmitting;

  const submit = form.handleSubmit(async (values) => {
    setFailure(null);
    const changes = changedFields(form.formState.dirtyFields, values, baseline);
    if (Object.keys(changes).length === 0) return close();
    try {
      await updateRoom(qc, communityId, room.id, changes);
      writeLog("info", "Sala alterada:", Object.keys(changes).join(", "));
      const saved = { ...baseline, ...changes };
      setBaseline(saved);
      form.reset(saved);
    } catch (error) {
      writeLog("warn", "Falha ao alterar a sala:", error);
      setFailure(errorText(error));
    }
  });

  return (
    <form onSubmit={submit} noValidate data-form="room-settings">
      <RoomFields form={form} nameRef={nameRef} />
      <FormError text={failure ?? undefined} />
      {baseline.visibility === "restricted" && <RoomAccess communityId={communityId} roomId={room.id} />}
      <DeleteLink onClick={onDelete} />
      <DialogFooter>
        <Button type="button" variant="secondary" onClick={close}>
          {t("common.close")}
        </Button>
        <Button type="submit" disabled={saving}>
          {saving ? t("common.saving") : t("common.save")}
        </Button>
      </DialogFooter>
    </form>
  );
}

function DeleteLink({ onClick }: { onClick: () => void }) {
  const { t } = useTranslation();
  return (
    <button
      type="button"
      data-action="delete-room"
      onClick={onClick}
      className="mt-1 rounded-sm text-meta font-medium text-destructive underline-offset-4 outline-none hover:underline focus-visible:ring-2 focus-visible:ring-ring/60"
    >
      {t("rooms.delete")}
    </button>
  );
}

function DeleteStep({ communityId, room, current, close, back }: RoomSettingsProps & { back: () => void }) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const navigate = useNavigate();
  const [deleting, setDeleting] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const remove = async () => {
    setDeleting(true);
    setFailure(null);
    try {
      await deleteRoom(qc, communityId, room.id);
    } catch (error) {
      writeLog("warn", "Falha ao apagar a sala:", error);
      setFailure(errorText(error));
      setDeleting(false);
      return;
    }
    close();
    if (current) void navigate({ to: "/comunidade/$id", params: { id: communityId } });
  };
  return (
    <DialogStep data-step="delete-room">
      <p className="text-body text-soft">
        <Trans
          i18nKey="rooms.deleteConfirm"
          values={{ name: room.name }}
          components={{ b: <b className="font-semibold text-foreground" /> }}
        />
      </p>
      <FormError text={failure ?? undefined} className="mt-3" />
      <DialogFooter>
        <Button type="button" variant="secondary" disabled={deleting} onClick={back}>
          {t("common.cancel")}
        </Button>
        <Button type="button" variant="destructive" disabled={deleting} onClick={() => void remove()}>
          {deleting ? t("common.deleting") : t("rooms.delete")}
        </Button>
      </DialogFooter>
    </DialogStep>
  );
}

export function RoomSettings(props: RoomSettingsProps) {
  const [step, setStep] = useState<"form" | "delete">("form");
  if (step === "delete") return <DeleteStep {...props} back={() => setStep("form")} />;
  return (
    <DialogStep data-step="room-form">
      <SettingsForm {...props} onDelete={() => setStep("delete")} />
    </DialogStep>
  );
}
