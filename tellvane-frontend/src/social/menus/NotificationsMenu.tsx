import { BellIcon, Volume2Icon, VolumeXIcon } from "lucide-react";
import { useTranslation } from "react-i18next";
import { notificationSoundStore, roomSoundsStore, setNotificationSound, setRoomSounds } from "../../notifications/prefs";
import { DropdownMenu, DropdownMenuContent, DropdownMenuItem, DropdownMenuTrigger, Hint, iconButtonClass } from "../../ui";

/** The bell of the user bar: the two local sound switches. */
export function NotificationsMenu() {
  const { t } = useTranslation();
  const sound = notificationSoundStore((s) => s.on);
  const roomSounds = roomSoundsStore((s) => s.on);
  const label = t("notifications.title");
  return (
    <DropdownMenu>
      <Hint label={label}>
        <DropdownMenuTrigger aria-label={label} className={iconButtonClass()}>
          <BellIcon />
        </DropdownMenuTrigger>
      </Hint>
      <DropdownMenuContent side="top" align="end" className="w-64">
        <DropdownMenuItem closeOnClick={false} data-switch="notification-sound" onClick={() => setNotificationSound(!sound)}>
          {sound ? <Volume2Icon /> : <VolumeXIcon />}
          {t(sound ? "notifications.soundOn" : "notifications.soundOff")}
        </DropdownMenuItem>
        <DropdownMenuItem closeOnClick={false} data-switch="room-sounds" onClick={() => setRoomSounds(!roomSounds)}>
          {roomSounds ? <Volume2Icon /> : <VolumeXIcon />}
          {t(roomSounds ? "notifications.roomSoundsOn" : "notifications.roomSoundsOff")}
        </DropdownMenuItem>
      </DropdownMenuContent>
    </DropdownMenu>
  );
}
