import { useTranslation } from "react-i18next";
import { requestChannelSwitch } from "../../app/channelSwitch";
import type { ReleaseChannel } from "../../lib/channel";
import { DropdownMenuRadioGroup, DropdownMenuRadioItem, DropdownMenuSub, DropdownMenuSubContent, DropdownMenuSubTrigger } from "../../ui";

/** The release channel as a submenu: picking the other one asks for the switch. */
export function ChannelMenu({ current }: { current: ReleaseChannel }) {
  const { t } = useTranslation();
  return (
    <DropdownMenuSub>
      <DropdownMenuSubTrigger data-menu="channel">
        {t("channel.label")}
        <span className="text-muted-foreground">{t(`channel.${current}`)}</span>
      </DropdownMenuSubTrigger>
      <DropdownMenuSubContent>
        <DropdownMenuRadioGroup
          value={current}
          onValueChange={(value) => {
            if (value !== current) requestChannelSwitch({ target: value === "beta" ? "beta" : "stable" });
          }}
        >
          <DropdownMenuRadioItem value="stable">{t("channel.stable")}</DropdownMenuRadioItem>
          <DropdownMenuRadioItem value="beta">{t("channel.beta")}</DropdownMenuRadioItem>
        </DropdownMenuRadioGroup>
      </DropdownMenuSubContent>
    </DropdownMenuSub>
  );
}
