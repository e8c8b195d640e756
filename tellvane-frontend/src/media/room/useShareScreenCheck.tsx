// Runs an action that needs screen capture, or explains why this page cannot share the screen.
import { useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { writeLog } from "@/lib/log";
import { Button, Dialog, DialogFooter, dialogHintClass } from "@/ui";
import { canShareScreen } from "../broadcast/broadcast";

// Decided once at page load: the display-capture call exists or not.
const CAN_SHARE = canShareScreen();

export function useShareScreenCheck(): { check: (action: () => unknown) => void; dialog: ReactNode } {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const check = (action: () => unknown) => {
    if (CAN_SHARE) {
      void action();
      return;
    }
    writeLog("info", "Aviso mostrado: este navegador não tem compartilhamento de tela (getDisplayMedia)");
    setOpen(true);
  };
  const dialog = (
    <Dialog open={open} onOpenChange={setOpen} title={t("broadcast.unavailableTitle")}>
      <p className={dialogHintClass}>{t("broadcast.unavailable")}</p>
      <p className={dialogHintClass}>{t("broadcast.keepWatching")}</p>
      <DialogFooter>
        <Button onClick={() => setOpen(false)} data-action="got-it">
          {t("common.gotIt")}
        </Button>
      </DialogFooter>
    </Dialog>
  );
  return { check, dialog };
}
