// Who may enter a restricted room: the allowed people with a remove button each, and a picker of
// the members loaded so far (owners and admins always enter, so they are not offered).
import { useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { errorText } from "../../lib/api";
import { writeLog } from "../../lib/log";
import { Button, FormError, NativeSelect, NativeSelectOption, Skeleton, UserAvatar } from "../../ui";
import { setRoomAllowed } from "../api/changes";
import { personName, type UserRef } from "../api/model";
import { useMembers, useRoomAllowed } from "../api/queries";

const ALWAYS_IN = new Set(["owner", "admin"]);

/** A candidate as the picker reads it: the name, then the username after an at sign in parentheses. */
const candidateText = (user: UserRef): string => (user.username ? `${personName(user)} (@${user.username})` : personName(user));

export function RoomAccess({ communityId, roomId }: { communityId: string; roomId: string }) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const allowed = useRoomAllowed(communityId, roomId);
  const members = useMembers(communityId);
  const [picked, setPicked] = useState("");
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);

  const allowedUsers = (allowed.data ?? []) as UserRef[];
  const allowedIds = new Set(allowedUsers.map((u) => u.id));
  const candidates = (members.data?.pages ?? [])
    .flatMap((page) => page.members)
    .filter((m) => !ALWAYS_IN.has(m.role) && !allowedIds.has(m.user.id))
    .map((m) => m.user as UserRef);

  const change = async (userId: string, add: boolean) => {
    setBusy(true);
    setFailure(null);
    try {
      await setRoomAllowed(qc, communityId, roomId, userId, add);
      if (add) setPicked("");
      writeLog("info", add ? "Pessoa liberada na sala:" : "Pessoa retirada da sala:", userId);
    } catch (error) {
      writeLog("warn", "Falha ao mudar quem pode entrar na sala:", error);
      setFailure(errorText(error));
    } finally {
      setBusy(false);
    }
  };

  return (
    <section data-slot="room-access" className="mt-3 border-t pt-4">
      <h3 className="text-body font-semibold">{t("community.whoCanJoin")}</h3>
      <p className="mt-0.5 mb-3 text-meta text-muted-foreground">{t("rooms.ownerAlways")}</p>
      {allowed.isError && <p className="mb-2 text-meta text-warning">{errorText(allowed.error)}</p>}
      {allowed.isPending && (
        <div aria-busy="true" className="mb-3 flex flex-col gap-2">
          <Skeleton className="h-8 w-2/3" />
          <Skeleton className="h-8 w-1/2" />
        </div>
      )}
      {allowed.isSuccess && allowedUsers.length === 0 && <p className="mb-3 text-meta text-muted-foreground">{t("rooms.nobodyAdded")}</p>}
      {allowedUsers.length > 0 && (
        <ul data-slot="room-allowed" className="mb-3 flex flex-col gap-1">
          {allowedUsers.map((user) => (
            <li key={user.id} data-user={user.id} className="flex h-10 items-center gap-2.5 rounded-lg bg-secondary/40 pr-1 pl-2">
              <UserAvatar id={user.id} name={personName(user)} url={user.avatarUrl} size={24} />
              <span className="min-w-0 flex-1 truncate text-body">
                {personName(user)}
                {user.username && <span className="text-muted-foreground"> @{user.username}</span>}
              </span>
              <Button type="button" variant="ghost" size="xs" disabled={busy} onClick={() => void change(user.id, false)}>
                {t("common.remove")}
              </Button>
            </li>
          ))}
        </ul>
      )}
      <div className="flex items-center gap-2">
        <NativeSelect
          aria-label={t("rooms.pickMember")}
          value={picked}
          disabled={busy}
          onChange={(e) => setPicked(e.target.value)}
          wrapperClassName="min-w-0 flex-1"
          className="w-full"
        >
          <NativeSelectOption value="">{candidates.length > 0 ? t("rooms.pickMember") : t("rooms.noMemberToAdd")}</NativeSelectOption>
          {candidates.map((user) => (
            <NativeSelectOption key={user.id} value={user.id}>
              {candidateText(user)}
            </NativeSelectOption>
          ))}
        </NativeSelect>
        <Button type="button" variant="secondary" disabled={busy || picked === ""} onClick={() => void change(picked, true)}>
          {t("common.add")}
        </Button>
      </div>
      <FormError text={failure ?? undefined} className="mt-2" />
    </section>
  );
}
