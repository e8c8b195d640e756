// Asking before signing out of this device.
import { useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { logout } from "../../lib/api";
import { Button, Dialog, DialogFooter } from "../../ui";
import { mediaPlaceStore } from "../../media/place/place";

export interface LogoutDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
}

export function LogoutDialog({ open, onOpenChange }: LogoutDialogProps) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  // Broadcasting, watching or in voice somewhere.
  const media = mediaPlaceStore((state) => state.place !== null);
  const [busy, setBusy] = useState(false);

  // The signed-out screens replace this dialog, so it never closes itself.
  async function confirm() {
    setBusy(true);
    try {
      await logout(qc);
    } finally {
      setBusy(false);
    }
  }

  return (
    <Dialog open={open} onOpenChange={(next) => !busy && onOpenChange(next)} title={t("account.logoutTitle")} closable={!busy}>
      <p data-slot="logout-hint" className="text-body text-soft">
        {t("account.logoutHint")}
        {media && " " + t("account.logoutMediaHint")}
      </p>
      <DialogFooter>
        <Button variant="secondary" disabled={busy} onClick={() => onOpenChange(false)}>
          {t("common.cancel")}
        </Button>
        <Button variant="destructive" disabled={busy} onClick={() => void confirm()}>
          {busy ? t("common.wait") : t("account.logout")}
        </Button>
      </DialogFooter>
    </Dialog>
  );
}
