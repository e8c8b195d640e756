// The account block of the landing and invitation pages: who is signed in, or the sign-in
// and sign-up tabs.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { Trans } from "../../i18n/Trans";
import { useMe, userDisplayName } from "../../lib/api";
import { Button, cn, Dialog, focusRing, Hint } from "../../ui";
import { AccountAvatar } from "./AccountAvatar";
import { AuthPanel } from "./AuthForms";
import { LogoutDialog } from "./LogoutDialog";
import { MyAccountDialog } from "./MyAccountDialog";

export function AccountSection() {
  const { t } = useTranslation();
  const me = useMe();
  const [editing, setEditing] = useState(false);
  const [leaving, setLeaving] = useState(false);

  if (me.isPending) return null;
  if (me.isError) {
    return (
      <div data-slot="account-section" data-state="failed" className="flex items-center justify-between gap-3">
        <p className="text-meta text-warning">{t("account.loadFailed")}</p>
        <Button size="sm" variant="secondary" onClick={() => void me.refetch()}>
          {t("common.tryAgain")}
        </Button>
      </div>
    );
  }
  const user = me.data;
  if (!user) {
    return (
      <div data-slot="account-section" data-state="signed-out">
        <AuthPanel />
      </div>
    );
  }
  return (
    <div data-slot="account-section" data-state="signed-in" className="flex items-center justify-between gap-3">
      <Hint label={t("account.myAccount")}>
        <button
          type="button"
          data-slot="my-account-button"
          className={cn("-m-1.5 flex min-w-0 items-center gap-2.5 rounded-lg p-1.5 text-left hover:bg-secondary", focusRing)}
          onClick={() => setEditing(true)}
        >
          <AccountAvatar user={user} size={28} />
          <span className="truncate text-meta text-soft">
            <Trans
              i18nKey="account.connectedAs"
              values={{ name: userDisplayName(user) }}
              components={{ b: <b className="text-foreground" /> }}
            />
          </span>
        </button>
      </Hint>
      <Button size="sm" variant="secondary" onClick={() => setLeaving(true)}>
        {t("account.logout")}
      </Button>
      <Dialog open={editing} onOpenChange={setEditing} title={t("profile.edit")} size="md">
        {editing && <MyAccountDialog user={user} close={() => setEditing(false)} />}
      </Dialog>
      <LogoutDialog open={leaving} onOpenChange={setLeaving} />
    </div>
  );
}
