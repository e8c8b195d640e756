// Joining a public community: one request per press, the error under the button, the
// community page once joined.
import { useQueryClient } from "@tanstack/react-query";
import { useNavigate } from "@tanstack/react-router";
import { useTranslation } from "react-i18next";
import { Button, cn } from "../../ui";
import { joinCommunity, type Community } from "../api";
import { useAction } from "../useAction";

export function JoinCommunityButton({ community, className }: { community: Pick<Community, "id">; className?: string }) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const navigate = useNavigate();
  const { busy, error, run } = useAction();

  const join = () =>
    run(
      async () => {
        const joined = await joinCommunity(qc, community.id);
        await navigate({ to: "/comunidade/$id", params: { id: joined.id } });
      },
      // stays disabled: the page is leaving for the community
      { failed: "Falha ao entrar na comunidade:", stayBusy: true },
    );

  return (
    <div data-slot="join-community" className={cn("flex flex-col items-end gap-1.5", className)}>
      <Button size="sm" disabled={busy} onClick={join} data-action="join-community">
        {busy ? t("common.wait") : t("community.join")}
      </Button>
      {error && (
        <p role="alert" data-slot="join-error" className="max-w-64 text-right text-meta text-warning">
          {error}
        </p>
      )}
    </div>
  );
}
