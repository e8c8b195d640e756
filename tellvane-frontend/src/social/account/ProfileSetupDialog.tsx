// The dialog a signed-in user without a username cannot leave until one is chosen.
import { useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { useForm } from "react-hook-form";
import { useTranslation } from "react-i18next";
import { logout, updateMe, useMe } from "../../lib/api";
import { writeLog } from "../../lib/log";
import { Button, Dialog, DialogFooter, dialogHintClass, FormError, FormField, Input, schemaResolver } from "../../ui";
import { showServerError, storedName } from "./forms";
import { profileSetupErrorFields, profileSetupSchema, type ProfileSetupValues } from "./schemas";

const ignore = () => {};

export function ProfileSetupDialog() {
  const { t } = useTranslation();
  const me = useMe().data;
  const open = !!me && !me.username;
  return (
    <Dialog open={open} onOpenChange={ignore} title={t("account.completeProfile")} closable={false}>
      {open && <ProfileSetupForm />}
    </Dialog>
  );
}

function ProfileSetupForm() {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const [leaving, setLeaving] = useState(false);
  const form = useForm<ProfileSetupValues, unknown, { username: string; displayName: string | null }>({
    resolver: schemaResolver(profileSetupSchema),
    defaultValues: { username: "", displayName: storedName() },
  });
  const { errors, isSubmitting } = form.formState;

  const submit = form.handleSubmit(async ({ username, displayName }) => {
    try {
      await updateMe(qc, { username, displayName });
    } catch (error) {
      writeLog("warn", "Falha ao completar o perfil:", error);
      showServerError(form, error, profileSetupErrorFields);
      return;
    }
    writeLog("info", "Perfil completo:", username);
  });

  async function leave() {
    setLeaving(true);
    try {
      await logout(qc);
    } finally {
      setLeaving(false);
    }
  }

  return (
    <form data-slot="profile-setup-form" noValidate onSubmit={(event) => void submit(event)}>
      <p className={dialogHintClass}>{t("account.profileHint")}</p>
      <FormField label={t("account.username")} error={errors.username?.message}>
        <Input
          autoFocus
          autoComplete="off"
          autoCapitalize="none"
          spellCheck={false}
          maxLength={20}
          placeholder={t("account.usernamePlaceholder")}
          className="lowercase placeholder:normal-case"
          {...form.register("username")}
        />
      </FormField>
      <FormField label={t("account.displayNameOptional")} error={errors.displayName?.message}>
        <Input maxLength={50} autoComplete="nickname" {...form.register("displayName")} />
      </FormField>
      <ul className="mb-1 ml-4 list-disc space-y-1 text-meta text-muted-foreground">
        <li>{t("account.usernameHint")}</li>
        <li>{t("account.usernameChangeHint")}</li>
      </ul>
      <FormError className="mt-2" text={errors.root?.message} />
      <DialogFooter className="justify-between">
        <Button variant="ghost" disabled={isSubmitting || leaving} onClick={() => void leave()}>
          {t("account.logout")}
        </Button>
        <Button type="submit" disabled={isSubmitting || leaving}>
          {isSubmitting ? t("common.saving") : t("common.save")}
        </Button>
      </DialogFooter>
    </form>
  );
}
