// The create-room form (inside the dialog "Nova sala"): on success the dialog closes and the new
// room opens.
import { useQueryClient } from "@tanstack/react-query";
import { useNavigate } from "@tanstack/react-router";
import { useState, type RefObject } from "react";
import { useForm } from "react-hook-form";
import { useTranslation } from "react-i18next";
import { errorText } from "../../lib/api";
import { writeLog } from "../../lib/log";
import { Button, DialogFooter, FormError, schemaResolver } from "../../ui";
import { createRoom } from "../api/changes";
import { RoomFields, roomFormSchema, type RoomFormValues } from "./RoomFields";

export interface CreateRoomFormProps {
  communityId: string;
  close: () => void;
  nameRef?: RefObject<HTMLInputElement | null>;
}

export function CreateRoomForm({ communityId, close, nameRef }: CreateRoomFormProps) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const navigate = useNavigate();
  const [failure, setFailure] = useState<string | null>(null);
  const form = useForm({ resolver: schemaResolver(roomFormSchema), defaultValues: { name: "", visibility: "public" } as RoomFormValues });
  const submitting = form.formState.isSubmitting;

  const submit = form.handleSubmit(async (values) => {
    setFailure(null);
    try {
      const room = await createRoom(qc, communityId, values);
      close();
      void navigate({ to: "/comunidade/$id/sala/$roomId", params: { id: communityId, roomId: room.id } });
    } catch (error) {
      writeLog("warn", "Falha ao criar a sala:", error);
      setFailure(errorText(error));
    }
  });

  return (
    <form onSubmit={submit} noValidate data-form="create-room">
      <RoomFields form={form} nameRef={nameRef} />
      <FormError text={failure ?? undefined} />
      <DialogFooter>
        <Button type="button" variant="secondary" onClick={close}>
          {t("common.cancel")}
        </Button>
        <Button type="submit" disabled={submitting}>
          {submitting ? t("account.creating") : t("codeRooms.create")}
        </Button>
      </DialogFooter>
    </form>
  );
}
