// The page that e-mail confirmation links open (`/confirmar-email`): confirms a new account's
// address or an address change, and offers a new link when this one is spent.
import { Link, useNavigate, useSearch } from "@tanstack/react-router";
import { Suspense, useEffect, useState } from "react";
import { useForm } from "react-hook-form";
import { useTranslation } from "react-i18next";
import { z } from "zod";
import { LoginForm } from "../app/accountLoader";
import { fieldError } from "../i18n";
import { Trans } from "../i18n/Trans";
import { confirmEmail, errorText, isApiError, resendConfirmationEmail, useMe } from "../lib/api";
import { writeLog } from "../lib/log";
import { Button, buttonVariants, FormError, FormField, Input, schemaResolver } from "../ui";
import { LinkPage } from "./linkPage";

export type ConfirmOutcome =
  { kind: "confirmed"; email?: string } | { kind: "pending" } | { kind: "invalid" } | { kind: "failed"; text: string };

// One attempt per token for the page's life, however often the page is drawn again; only
// "Tentar de novo" forgets one.
const attempts = new Map<string, Promise<ConfirmOutcome>>();

function attempt(token: string, type: string): Promise<ConfirmOutcome> {
  let running = attempts.get(token);
  if (!running) {
    running = confirmEmail(token, type).then(
      (answer): ConfirmOutcome => {
        if (answer?.pending) {
          writeLog("info", "Primeiro link da troca de email aberto");
          return { kind: "pending" };
        }
        writeLog("info", "Email confirmado");
        return { kind: "confirmed", email: typeof answer?.email === "string" ? answer.email : undefined };
      },
      (error): ConfirmOutcome => {
        writeLog("warn", "Falha ao confirmar o email:", error);
        if (isApiError(error) && error.code === "invalid_token") return { kind: "invalid" };
        return { kind: "failed", text: errorText(error) };
      },
    );
    attempts.set(token, running);
  }
  return running;
}

/** Test hook. */
export function forgetConfirmAttemptsForTest(): void {
  attempts.clear();
}

function initialOutcome(result: string | undefined): ConfirmOutcome | null {
  if (result === "confirmed") return { kind: "confirmed" };
  if (result === "pending") return { kind: "pending" };
  if (result === "invalid") return { kind: "invalid" };
  return null;
}

const resendSchema = z.object({
  email: z
    .string()
    .transform((v) => v.trim())
    .pipe(z.email(fieldError("errors.codes.invalid_email"))),
});

function ResendForm() {
  const { t } = useTranslation();
  const [sentTo, setSentTo] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const form = useForm<{ email: string }, unknown, { email: string }>({
    resolver: schemaResolver(resendSchema),
    defaultValues: { email: "" },
  });
  const { errors, isSubmitting } = form.formState;
  if (sentTo !== null) {
    return (
      <p className="mt-4" data-slot="resent">
        <Trans i18nKey="emailConfirm.resent" values={{ email: sentTo }} />
      </p>
    );
  }
  const submit = form.handleSubmit(async ({ email }) => {
    setFailure(null);
    try {
      await resendConfirmationEmail(email);
    } catch (error) {
      writeLog("warn", "Falha ao reenviar a confirmação do email:", error);
      setFailure(errorText(error));
      return;
    }
    writeLog("info", "Confirmação do email reenviada");
    setSentTo(email);
  });
  return (
    <form onSubmit={submit} noValidate className="mt-4" data-form="resend">
      <FormField label={t("account.email")} error={errors.email?.message}>
        <Input type="email" autoComplete="email" {...form.register("email")} />
      </FormField>
      <FormError text={failure ?? undefined} />
      <Button type="submit" className="mt-1 w-full" disabled={isSubmitting}>
        {isSubmitting ? t("common.sending") : t("emailConfirm.resend")}
      </Button>
    </form>
  );
}

function ConfirmedView({ type, email }: { type: string; email?: string }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const me = useMe().data;
  if (type === "email_change") {
    return <p>{email ? <Trans i18nKey="emailConfirm.changed" values={{ email }} /> : t("emailConfirm.changedNoEmail")}</p>;
  }
  if (me) {
    return (
      <>
        <p>{t("emailConfirm.loggedIn")}</p>
        <Link to="/" className={buttonVariants({ className: "mt-4 w-full" })}>
          {t("emailConfirm.goHome")}
        </Link>
      </>
    );
  }
  return (
    <>
      <p className="mb-4">{t(email ? "emailConfirm.confirmedLogin" : "emailConfirm.confirmedNoEmail")}</p>
      <Suspense fallback={null}>
        <LoginForm defaultIdentifier={email} onLoggedIn={() => void navigate({ to: "/" })} />
      </Suspense>
    </>
  );
}

export function EmailConfirmPage() {
  const { t } = useTranslation();
  const { token_hash: token, type: givenType, result } = useSearch({ from: "/confirmar-email" });
  const type = givenType ?? "signup";
  const [outcome, setOutcome] = useState<ConfirmOutcome | null>(() => initialOutcome(result));
  const [round, setRound] = useState(0);
  const confirming = !!token && result === undefined;

  useEffect(() => {
    if (!confirming) return;
    let live = true;
    void attempt(token, type).then((next) => {
      // an answer after the page has gone is dropped
      if (live) setOutcome(next);
    });
    return () => {
      live = false;
    };
  }, [confirming, token, type, round]);

  const retry = () => {
    if (token) attempts.delete(token);
    setOutcome(null);
    setRound((n) => n + 1);
  };

  let body;
  if (!token && result === undefined) body = <p>{t("emailConfirm.incomplete")}</p>;
  else if (outcome?.kind === "confirmed") body = <ConfirmedView type={type} email={outcome.email} />;
  else if (outcome?.kind === "pending") body = <p>{t("emailConfirm.pending")}</p>;
  else if (outcome?.kind === "invalid") {
    body =
      type === "email_change" ? (
        <p>
          {t("emailConfirm.invalid")} {t("emailConfirm.invalidChangeHint")}
        </p>
      ) : (
        <>
          <p>
            {t("emailConfirm.invalid")} {t("emailConfirm.invalidHint")}
          </p>
          <ResendForm />
        </>
      );
  } else if (outcome?.kind === "failed") {
    body = (
      <>
        <p>
          {t("emailConfirm.failed")} {outcome.text}
        </p>
        <Button className="mt-4 w-full" onClick={retry} data-action="retry">
          {t("emailConfirm.retry")}
        </Button>
      </>
    );
  } else body = <p aria-busy="true">{t("emailConfirm.confirming")}</p>;

  return (
    <LinkPage page="email-confirm" title={t(outcome?.kind === "confirmed" ? "emailConfirm.confirmed" : "emailConfirm.title")}>
      {body}
    </LinkPage>
  );
}
