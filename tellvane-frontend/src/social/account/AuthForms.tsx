// Signing in, signing up, asking for a password reset and resending the e-mail confirmation.
import { useQueryClient } from "@tanstack/react-query";
import { ArrowLeftIcon, MailCheckIcon } from "lucide-react";
import { useState, type ReactNode } from "react";
import { useForm } from "react-hook-form";
import { useTranslation } from "react-i18next";
import { Trans } from "../../i18n/Trans";
import { errorText, forgotPassword, isApiError, login, resendConfirmationEmail, signup } from "../../lib/api";
import { writeLog } from "../../lib/log";
import { Button, cn, FormError, FormField, Input, PasswordInput, schemaResolver, Tabs, TabsList, TabsPanel, TabsTab } from "../../ui";
import { showServerError } from "./forms";
import {
  forgotSchema,
  loginSchema,
  signupErrorFields,
  signupSchema,
  type ForgotValues,
  type LoginValues,
  type SignupValues,
} from "./schemas";

const linkClass =
  "rounded-sm text-meta font-semibold text-primary underline-offset-4 outline-none hover:underline focus-visible:ring-2 focus-visible:ring-ring/60 disabled:opacity-50";

export function NoticeBox({ children, className }: { children: ReactNode; className?: string }) {
  return (
    <div
      data-slot="notice-box"
      role="status"
      className={cn("flex gap-3 rounded-lg border border-primary/25 bg-primary/8 p-3 text-meta text-soft", className)}
    >
      <MailCheckIcon aria-hidden="true" className="mt-px size-4 shrink-0 text-primary" />
      <div className="min-w-0 [overflow-wrap:anywhere]">{children}</div>
    </div>
  );
}

// ---- resend ----

export function ResendConfirmation({ email }: { email: string }) {
  const { t } = useTranslation();
  const [sending, setSending] = useState(false);
  const [sent, setSent] = useState(false);
  const [error, setError] = useState<string | null>(null);

  async function resend() {
    setSending(true);
    setError(null);
    try {
      await resendConfirmationEmail(email);
      writeLog("info", "Confirmação do email reenviada");
      setSent(true);
    } catch (failure) {
      writeLog("warn", "Falha ao reenviar a confirmação do email:", failure);
      setError(errorText(failure));
    } finally {
      setSending(false);
    }
  }

  if (sent) {
    return (
      <p data-slot="resend-confirmation" data-sent="" className="text-meta text-soft [overflow-wrap:anywhere]">
        <Trans i18nKey="emailConfirm.resent" values={{ email }} />
      </p>
    );
  }
  return (
    <div data-slot="resend-confirmation">
      <button type="button" className={linkClass} disabled={sending} onClick={() => void resend()}>
        {sending ? t("common.sending") : t("emailConfirm.resend")}
      </button>
      <FormError className="mt-1 min-h-0" text={error ?? undefined} />
    </div>
  );
}

// ---- sign in ----

export interface LoginFormProps {
  defaultIdentifier?: string;
  onLoggedIn?: () => void;
  toForgot?: () => void;
}

export function LoginForm({ defaultIdentifier, onLoggedIn, toForgot }: LoginFormProps) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const [resendTo, setResendTo] = useState<string | null>(null);
  const form = useForm<LoginValues, unknown, LoginValues>({
    resolver: schemaResolver(loginSchema),
    defaultValues: { identifier: defaultIdentifier ?? "", password: "" },
  });
  const { errors, isSubmitting } = form.formState;

  const submit = form.handleSubmit(async ({ identifier, password }) => {
    try {
      await login(qc, identifier, password);
    } catch (error) {
      writeLog("warn", "Falha no login:", error);
      showServerError(form, error);
      if (isApiError(error) && error.code === "email_not_confirmed" && identifier.includes("@")) setResendTo(identifier);
      return;
    }
    onLoggedIn?.();
  });

  return (
    <form
      data-slot="login-form"
      noValidate
      onSubmit={(event) => {
        setResendTo(null);
        void submit(event);
      }}
    >
      <FormField label={t("account.identifier")} error={errors.identifier?.message}>
        <Input autoComplete="username" autoCapitalize="none" spellCheck={false} {...form.register("identifier")} />
      </FormField>
      <FormField
        label={t("account.password")}
        error={errors.password?.message}
        aside={
          toForgot && (
            <button type="button" data-slot="forgot-link" className={linkClass} onClick={toForgot}>
              {t("account.forgot")}
            </button>
          )
        }
      >
        <PasswordInput autoComplete="current-password" autoFocus={!!defaultIdentifier} {...form.register("password")} />
      </FormField>
      <FormError className="mb-1" text={errors.root?.message} />
      <Button type="submit" className="w-full" disabled={isSubmitting}>
        {isSubmitting ? t("account.loggingIn") : t("account.login")}
      </Button>
      {resendTo !== null && (
        <div className="mt-3">
          <ResendConfirmation email={resendTo} />
        </div>
      )}
    </form>
  );
}

// ---- sign up ----

export function SignupForm({ toLogin }: { toLogin: () => void }) {
  const { t } = useTranslation();
  const [sentTo, setSentTo] = useState<string | null>(null);
  const form = useForm<SignupValues, unknown, SignupValues>({
    resolver: schemaResolver(signupSchema),
    defaultValues: { email: "", password: "", confirm: "" },
  });
  const { errors, isSubmitting } = form.formState;

  const submit = form.handleSubmit(async ({ email, password }) => {
    try {
      await signup(email, password);
    } catch (error) {
      writeLog("warn", "Falha no cadastro:", error);
      showServerError(form, error, signupErrorFields);
      return;
    }
    writeLog("info", "Cadastro enviado; aguardando a confirmação do email");
    setSentTo(email);
  });

  if (sentTo !== null) {
    return (
      <div data-slot="signup-sent" className="flex flex-col gap-3">
        <NoticeBox>
          <Trans i18nKey="account.signupSent" values={{ email: sentTo }} />
        </NoticeBox>
        <ResendConfirmation email={sentTo} />
        <Button className="w-full" onClick={toLogin}>
          {t("account.login")}
        </Button>
      </div>
    );
  }
  return (
    <form data-slot="signup-form" noValidate onSubmit={(event) => void submit(event)}>
      <FormField label={t("account.email")} error={errors.email?.message}>
        <Input type="email" autoComplete="email" autoCapitalize="none" spellCheck={false} {...form.register("email")} />
      </FormField>
      <FormField label={t("account.password")} error={errors.password?.message}>
        <PasswordInput autoComplete="new-password" {...form.register("password")} />
      </FormField>
      <FormField label={t("account.confirmPassword")} error={errors.confirm?.message}>
        <PasswordInput autoComplete="new-password" {...form.register("confirm")} />
      </FormField>
      <FormError className="mb-1" text={errors.root?.message} />
      <Button type="submit" className="w-full" disabled={isSubmitting}>
        {isSubmitting ? t("account.creating") : t("account.signup")}
      </Button>
    </form>
  );
}

// ---- forgotten password ----

export function ForgotPasswordForm({ toLogin }: { toLogin: () => void }) {
  const { t } = useTranslation();
  const [sent, setSent] = useState(false);
  const form = useForm<ForgotValues, unknown, ForgotValues>({
    resolver: schemaResolver(forgotSchema),
    defaultValues: { identifier: "" },
  });
  const { errors, isSubmitting } = form.formState;

  const submit = form.handleSubmit(async ({ identifier }) => {
    try {
      await forgotPassword(identifier);
    } catch (error) {
      writeLog("warn", "Falha ao pedir a redefinição de senha:", error);
      showServerError(form, error);
      return;
    }
    writeLog("info", "Pedido de redefinição de senha enviado");
    setSent(true);
  });

  if (sent) {
    return (
      <div data-slot="forgot-sent" className="flex flex-col gap-3">
        <NoticeBox>{t("account.forgotSent")}</NoticeBox>
        <Button className="w-full" onClick={toLogin}>
          {t("account.login")}
        </Button>
      </div>
    );
  }
  return (
    <form data-slot="forgot-form" noValidate onSubmit={(event) => void submit(event)}>
      <p className="mb-4 text-meta text-muted-foreground">{t("account.forgotHint")}</p>
      <FormField label={t("account.identifier")} error={errors.identifier?.message}>
        <Input autoComplete="username" autoCapitalize="none" spellCheck={false} autoFocus {...form.register("identifier")} />
      </FormField>
      <FormError className="mb-1" text={errors.root?.message} />
      <Button type="submit" className="w-full" disabled={isSubmitting}>
        {isSubmitting ? t("common.sending") : t("account.sendLink")}
      </Button>
    </form>
  );
}

// ---- the panel ----

type AuthView = "login" | "signup" | "forgot";

/** Sign-in and sign-up tabs, and the forgotten-password view in their place. */
export function AuthPanel() {
  const { t } = useTranslation();
  const [view, setView] = useState<AuthView>("login");
  const toLogin = () => setView("login");

  if (view === "forgot") {
    return (
      <div data-slot="auth-panel" data-view="forgot">
        <div className="mb-3 flex items-center gap-2">
          <Button variant="ghost" size="sm" className="-ml-2" onClick={toLogin}>
            <ArrowLeftIcon aria-hidden="true" />
            {t("common.back")}
          </Button>
        </div>
        <h2 className="mb-2 text-title font-semibold">{t("account.forgot")}</h2>
        <ForgotPasswordForm toLogin={toLogin} />
      </div>
    );
  }
  return (
    <Tabs data-slot="auth-panel" data-view={view} value={view} onValueChange={(next) => setView(next as AuthView)}>
      <TabsList>
        <TabsTab value="login">{t("account.login")}</TabsTab>
        <TabsTab value="signup">{t("account.signup")}</TabsTab>
      </TabsList>
      <TabsPanel value="login" className="pt-1">
        <LoginForm toForgot={() => setView("forgot")} />
      </TabsPanel>
      <TabsPanel value="signup" className="pt-1">
        <SignupForm toLogin={toLogin} />
      </TabsPanel>
    </Tabs>
  );
}
