// Sending a friend request by username. The success line stays until the next submit.
import { useQueryClient } from "@tanstack/react-query";
import { useRef, useState } from "react";
import { useForm } from "react-hook-form";
import { useTranslation } from "react-i18next";
import { z } from "zod";
import { usernameSchema } from "../../lib/api";
import { writeLog } from "../../lib/log";
import { Button, FormField, Input, schemaResolver } from "../../ui";
import { sendFriendRequest } from "../api/changes";
import { addFriendErrorText } from "../person";

const addSchema = z.object({ username: usernameSchema });

export function AddFriendForm() {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const [success, setSuccess] = useState<string | null>(null);
  // a second Enter before the first answer sends nothing
  const sending = useRef(false);
  const form = useForm<{ username: string }, unknown, z.output<typeof addSchema>>({
    resolver: schemaResolver(addSchema),
    defaultValues: { username: "" },
  });
  const { errors, isSubmitting } = form.formState;

  const submit = form.handleSubmit(async ({ username }) => {
    if (sending.current) return;
    sending.current = true;
    try {
      const status = await sendFriendRequest(qc, username);
      writeLog("info", "Pedido de amizade enviado para", username);
      setSuccess(t(status === "accepted" ? "friends.crossAccepted" : "friends.requestSent", { username }));
      form.reset({ username: "" });
    } catch (failure) {
      writeLog("warn", "Falha ao mandar o pedido de amizade:", failure);
      form.setError("username", { message: addFriendErrorText(failure) });
    } finally {
      sending.current = false;
    }
  });

  return (
    <section data-section="add-friend" className="max-w-lg px-3">
      <h2 className="text-title font-semibold">{t("groups.addFriend")}</h2>
      <p className="mt-1 mb-4 text-meta text-muted-foreground">{t("friends.addHint")}</p>
      <form
        noValidate
        data-form="add-friend"
        onSubmit={(event) => {
          if (!sending.current) setSuccess(null);
          void submit(event);
        }}
      >
        <FormField label={t("account.username")} error={errors.username?.message}>
          <Input
            {...form.register("username")}
            autoFocus
            autoComplete="off"
            spellCheck={false}
            maxLength={21}
            placeholder={t("account.usernamePlaceholder")}
          />
        </FormField>
        <div className="flex items-center gap-3">
          <Button type="submit" disabled={isSubmitting} data-action="send-request">
            {isSubmitting ? t("common.sending") : t("friends.sendRequest")}
          </Button>
          {success && (
            <p role="status" data-slot="add-success" className="text-meta text-success">
              {success}
            </p>
          )}
        </div>
      </form>
    </section>
  );
}
