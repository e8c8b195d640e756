// The invitation page: which community an invitation leads to, and joining it, or signing in
// first. A standalone card, outside the shell, that works signed out too.
import { useQueryClient } from "@tanstack/react-query";
import { Link, useNavigate } from "@tanstack/react-router";
import { Suspense, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { AccountSection } from "../../app/accountLoader";
import { ShowLanguageMenu } from "../../components/LanguageMenu";
import { errorText, isApiError, useMe } from "../../lib/api";
import { Button, buttonVariants, cn, Skeleton } from "../../ui";
import { acceptInvite, useInvite, type Community } from "../api";
import { CommunityTile } from "../shell/pieces";
import { useAction } from "../useAction";

type Preview = Pick<Community, "id" | "name" | "iconUrl" | "memberCount" | "description">;

function AcceptButton({ code }: { code: string }) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const navigate = useNavigate();
  const { busy, error, run } = useAction();

  const accept = () =>
    run(
      async () => {
        const community = await acceptInvite(qc, code);
        await navigate({ to: "/comunidade/$id", params: { id: community.id } });
      },
      { failed: "Falha ao aceitar o convite:", stayBusy: true },
    );

  return (
    <div className="mt-6 flex flex-col gap-2">
      <Button disabled={busy} onClick={accept} data-action="accept-invite" className="w-full">
        {busy ? t("common.wait") : t("community.join")}
      </Button>
      {error && (
        <p role="alert" data-slot="accept-error" className="text-center text-meta text-warning">
          {error}
        </p>
      )}
    </div>
  );
}

function SignInToAccept() {
  const { t } = useTranslation();
  return (
    <div data-slot="sign-in-to-accept" className="mt-6 border-t pt-5 text-left">
      <p className="mb-4 text-meta text-muted-foreground">{t("invites.loginToAccept")}</p>
      <Suspense fallback={<Skeleton className="h-40 w-full bg-secondary" />}>
        <AccountSection />
      </Suspense>
    </div>
  );
}

function InvitePreview({ code, community }: { code: string; community: Preview }) {
  const { t } = useTranslation();
  const me = useMe();
  const mayAccept = !!me.data && typeof me.data.username === "string" && me.data.username !== "";
  return (
    <div data-slot="invite-preview" className="flex flex-col items-center text-center">
      <p className="text-meta text-muted-foreground">{t("invites.invitedTo")}</p>
      <CommunityTile community={community} size="lg" className="mt-4 size-20 rounded-2xl text-heading" />
      <h1 className="mt-4 max-w-full text-heading font-semibold tracking-tight break-words">{community.name}</h1>
      <p className="mt-1 text-meta text-muted-foreground">{t("community.members", { count: community.memberCount ?? 0 })}</p>
      {community.description && (
        <p data-slot="community-description" className="mt-4 max-w-full text-body break-words whitespace-pre-line text-soft">
          {community.description}
        </p>
      )}
      <div className="w-full">
        {me.isPending ? (
          <Skeleton className="mt-6 h-10 w-full bg-secondary" />
        ) : mayAccept ? (
          <AcceptButton code={code} />
        ) : (
          <SignInToAccept />
        )}
      </div>
    </div>
  );
}

function PreviewPlaceholder() {
  return (
    <div aria-busy="true" data-slot="invite-loading" className="flex flex-col items-center">
      <Skeleton className="h-4 w-40 bg-secondary" />
      <Skeleton className="mt-4 size-20 rounded-2xl bg-secondary" />
      <Skeleton className="mt-4 h-6 w-48 bg-secondary" />
      <Skeleton className="mt-2 h-4 w-24 bg-secondary" />
      <Skeleton className="mt-6 h-10 w-full bg-secondary" />
    </div>
  );
}

function Failure({ title, text }: { title: string; text: string }) {
  return (
    <div data-slot="invite-failed" className="text-center">
      <h1 className="text-heading font-semibold tracking-tight">{title}</h1>
      <p className="mt-2 text-body text-muted-foreground">{text}</p>
    </div>
  );
}

export function InvitePage({ code }: { code: string }) {
  const { t } = useTranslation();
  const invite = useInvite(code);
  const community = invite.data?.community as Preview | undefined;

  let content: ReactNode;
  if (invite.isPending) content = <PreviewPlaceholder />;
  else if (invite.isError) {
    content =
      isApiError(invite.error) && invite.error.status === 404 ? (
        <Failure title={t("invites.invalid")} text={t("invites.invalidHint")} />
      ) : (
        <Failure title={t("invites.openFailed")} text={errorText(invite.error)} />
      );
  } else if (community && typeof community.id === "string") content = <InvitePreview code={code} community={community} />;
  else content = <Failure title={t("invites.invalid")} text={t("invites.invalidHint")} />;

  return (
    <main data-page="invite" className="flex min-h-screen items-center justify-center px-5 py-10">
      <ShowLanguageMenu />
      <section className="w-full max-w-[420px] rounded-2xl border bg-card p-6">
        {content}
        <div className="mt-6 flex justify-center">
          <Link to="/" className={cn(buttonVariants({ variant: "ghost", size: "sm" }), "text-muted-foreground")} data-action="go-home">
            {t("invites.goHome")}
          </Link>
        </div>
      </section>
    </main>
  );
}
