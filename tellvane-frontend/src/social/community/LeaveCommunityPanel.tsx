// Leaving a community: the owner only learns how to hand it over; anyone else confirms.
import { useQueryClient } from "@tanstack/react-query";
import { useNavigate } from "@tanstack/react-router";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { Trans } from "../../i18n/Trans";
import { errorText } from "../../lib/api";
import { showToast } from "../../lib/appStore";
import { writeLog } from "../../lib/log";
import { Button, DialogFooter, FormError } from "../../ui";
import { leaveCommunity } from "../api/changes";
import type { Community } from "../api/model";
import { CommunityTile } from "../shell/pieces";

export interface LeaveCommunityPanelProps {
  community: Pick<Community, "id" | "name" | "iconUrl" | "memberCount" | "visibility" | "role">;
  close: () => void;
}

export function LeaveCommunityPanel({ community, close }: LeaveCommunityPanelProps) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const navigate = useNavigate();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  if (community.role === "owner") {
    return (
      <div data-slot="leave-community" data-owner="">
        <p className="text-body text-soft">{t("members.ownerCantLeave")}</p>
        <DialogFooter>
          <Button variant="secondary" onClick={close}>
            {t("common.close")}
          </Button>
        </DialogFooter>
      </div>
    );
  }

  const leave = async () => {
    setBusy(true);
    setError(null);
    try {
      await leaveCommunity(qc, community.id);
    } catch (failure) {
      writeLog("warn", "Falha ao sair da comunidade:", failure);
      setError(errorText(failure));
      setBusy(false);
      return;
    }
    showToast(t("members.left", { name: community.name }));
    void navigate({ to: "/" });
  };

  const isPublic = community.visibility === "public";
  return (
    <div data-slot="leave-community">
      <div className="flex items-center gap-3 rounded-xl border bg-background/40 p-3">
        <CommunityTile community={community} size="lg" />
        <div className="min-w-0">
          <div className="truncate text-body font-semibold">{community.name}</div>
          <div className="text-meta text-muted-foreground">
            {t("community.members", { count: community.memberCount ?? 0 })} · {t(isPublic ? "community.public" : "community.private")}
          </div>
        </div>
      </div>
      <p data-slot="leave-confirm" className="mt-4 text-body text-soft">
        <Trans
          i18nKey="members.leaveConfirm"
          values={{ name: community.name }}
          components={{ b: <b className="font-semibold text-foreground" /> }}
        />{" "}
        {t(isPublic ? "members.leavePublic" : "members.leavePrivate")}
      </p>
      <FormError className={error ? "mt-3" : "min-h-0"} text={error ?? undefined} />
      <DialogFooter>
        <Button variant="secondary" disabled={busy} onClick={close}>
          {t("common.cancel")}
        </Button>
        <Button variant="destructive" data-action="leave" disabled={busy} onClick={() => void leave()}>
          {busy ? t("members.leaving") : t("members.leaveShort")}
        </Button>
      </DialogFooter>
    </div>
  );
}
