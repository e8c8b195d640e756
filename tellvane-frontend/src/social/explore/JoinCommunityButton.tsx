// Joining a public community: one request per press, the error under the button, the
// community page once joined.
import { useQueryClient } from "@tanstack/react-query";
import { useNavigate } from "@tanstack/react-router";
import { useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { errorText } from "../../lib/api";
import { writeLog } from "../../lib/log";
import { Button, cn } from "../../ui";
import { joinCommunity, type Community } from "../api";

export function JoinCommunityButton({ community, className }: { community: Pick<Community, "id">; className?: string }) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const navigate = useNavigate();
  const running = useRef(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const join = async () => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    setError(null);
    try {
      const joined = await joinCommunity(qc, community.id);
      // stays disabled: the page is leaving for the community
      void navigate({ to: "/comunidade/$id", params: { id: joined.id } });
    } catch (failure) {
      writeLog("warn", "Falha ao entrar na comunidade:", failure);
      setError(errorText(failure));
      running.current = false;
      setBusy(false);
    }
  };

  return (
    <div data-slot="join-community" className={cn("flex flex-col items-end gap-1.5", className)}>
      <Button size="sm" disabled={busy} onClick={() => void join()} data-action="join-community">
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
