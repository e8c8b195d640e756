// The page that password reset links open (`/redefinir-senha`): sets a new password.
import { useQueryClient } from "@tanstack/react-query";
import { useSearch } from "@tanstack/react-router";
import { useState } from "react";
import { useForm } from "react-hook-form";
import { useTranslation } from "react-i18next";
import { z } from "zod";
import { fieldError, t as translate } from "../i18n";
import { errorText, isApiError, resetPassword } from "../lib/api";
import { writeLog } from "../lib/log";
import { Button, FormError, FormField, PasswordInput, schemaResolver } from "../ui";
import { LinkPage } from "./linkPage";

export const MIN_PASSWORD = 6;

export const resetSchema = z
  .object({
    password: z
      .string()
      .min(1, fieldError("resetPassword.newRequired"))
      .min(MIN_PASSWORD, fieldError("resetPassword.tooShort", { count: MIN_PASSWORD })),
    confirm: z.string(),
  })
  .refine((v) => v.confirm === v.password, { path: ["confirm"], ...fieldError("account.passwordsDiffer") });

type Values = z.infer<typeof resetSchema>;

/**
 * Where a failed reset shows its text: under the form, which stays (no server answer, or a
 * code that leaves the link usable), or in the form's place (the link is spent).
 */
export function resetFailure(error: unknown): { place: "form" | "page"; text: string } {
  const text = errorText(error);
  if (!isApiError(error) || error.status === 0) return { place: "form", text };
  if (error.code === "weak_password" || error.code === "same_password")
    return { place: "page", text: `${text} ${translate("resetPassword.linkSpent")}` };
  if (error.code === "invalid_token") return { place: "page", text };
  return { place: "form", text };
}

function ResetForm({ token }: { token: string }) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const [done, setDone] = useState(false);
  const [spent, setSpent] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const form = useForm<Values>({ resolver: schemaResolver(resetSchema), defaultValues: { password: "", confirm: "" } });
  const { errors, isSubmitting } = form.formState;

  if (done) return <p data-slot="reset-done">{t("resetPassword.done")}</p>;
  if (spent !== null) return <p data-slot="reset-spent">{spent}</p>;

  const submit = form.handleSubmit(async (values) => {
    setFailure(null);
    try {
      await resetPassword(qc, token, values.password);
    } catch (error) {
      writeLog("warn", "Falha ao redefinir a senha:", error);
      const shown = resetFailure(error);
      if (shown.place === "form") setFailure(shown.text);
      else setSpent(shown.text);
      return;
    }
    writeLog("info", "Senha redefinida");
    setDone(true);
  });

  return (
    <form onSubmit={submit} noValidate data-form="reset-password">
      <FormField label={t("resetPassword.new")} error={errors.password?.message}>
        <PasswordInput {...form.register("password")} autoFocus autoComplete="new-password" />
      </FormField>
      <FormField label={t("resetPassword.confirm")} error={errors.confirm?.message}>
        <PasswordInput {...form.register("confirm")} autoComplete="new-password" />
      </FormField>
      <FormError text={failure ?? undefined} />
      <Button type="submit" className="mt-1 w-full" disabled={isSubmitting}>
        {isSubmitting ? t("common.saving") : t("resetPassword.save")}
      </Button>
    </form>
  );
}

export function ResetPasswordPage() {
  const { t } = useTranslation();
  const { token_hash: token } = useSearch({ from: "/redefinir-senha" });
  return (
    <LinkPage page="reset-password" title={t("resetPassword.title")}>
      {token ? <ResetForm token={token} /> : <p>{t("resetPassword.incomplete")}</p>}
    </LinkPage>
  );
}
