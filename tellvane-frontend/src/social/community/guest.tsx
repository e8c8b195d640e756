// Guest invites: the live broadcasts of a community the user may invite guests to, and the
// guest codes of one broadcast (create and copy the link, watch their use, revoke).
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { CheckIcon, CopyIcon, RadioIcon, RefreshCwIcon, TicketIcon } from "lucide-react";
import { useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import { formatDate } from "../../i18n";
import { inbox, type PresentUser } from "../../inbox/inbox";
import { apiPath, apiRequest, errorText, useMe } from "../../lib/api";
import { writeLog } from "../../lib/log";
import { useRoomConnection, type BroadcastInfo, type RoomUser } from "../../room";
import { Button, cn, dialogHintClass, EmptyState, FormError, Hint, NativeSelect, NativeSelectOption, UserAvatar } from "../../ui";
import { guestInviteLink, socialQueryKeys, type Community, type Room } from "../api/model";
import { useRooms } from "../api/queries";
import { copyText } from "./copy";
import { ListHeading, ListNote } from "./pieces";

export interface GuestInvite {
  code: string;
  broadcasterId: string;
  usesCount: number;
  maxUses?: number | null;
  expiresAt: string;
}

export interface GuestBroadcast {
  key: string;
  roomId: string;
  roomName: string;
  userId: string;
  name: string;
  avatarUrl: string | null;
}

export const guestLimitChoices = [1, 5, 10, 20, 50, 100] as const;
const DEFAULT_LIMIT = "20";

export const useGuestInvites = (roomId: string) =>
  useQuery({
    queryKey: socialQueryKeys.guestInvites(roomId),
    queryFn: async (): Promise<GuestInvite[]> => {
      const answer = await apiRequest("GET", apiPath`/rooms/${roomId}/guest-invites`);
      return Array.isArray(answer?.invites) ? (answer.invites as GuestInvite[]) : [];
    },
    retry: false,
  });

export interface EligibleInput {
  community: Pick<Community, "allowGuests" | "permissions">;
  myId: string | null | undefined;
  rooms: readonly Pick<Room, "id" | "name">[];
  connection: { roomId: string | null; broadcasts: readonly BroadcastInfo[]; users: readonly RoomUser[] };
  presence: Record<string, readonly PresentUser[] | undefined>;
}

/**
 * The broadcasts the user may invite guests to, room by room in the list's order: the viewed
 * room's broadcasts (not a guest's), then the live people of each room's presence (not
 * guests); only one's own unless one moderates chat; each room and broadcaster once.
 */
export function eligibleBroadcasts({ community, myId, rooms, connection, presence }: EligibleInput): GuestBroadcast[] {
  if (!community.allowGuests || !myId) return [];
  const anyone = community.permissions.moderateChat === true;
  const out: GuestBroadcast[] = [];
  const seen = new Set<string>();
  const add = (room: Pick<Room, "id" | "name">, userId: string, name: string, avatarUrl: string | null | undefined) => {
    const key = `${room.id}:${userId}`;
    if (seen.has(key) || (!anyone && userId !== myId)) return;
    seen.add(key);
    out.push({ key, roomId: room.id, roomName: room.name, userId, name, avatarUrl: avatarUrl ?? null });
  };
  for (const room of rooms) {
    if (connection.roomId === room.id) {
      for (const broadcast of connection.broadcasts) {
        const user =
          connection.users.find((u) => u.connectionId === broadcast.connectionId) ??
          connection.users.find((u) => u.userId === broadcast.userId);
        if (user?.guest) continue;
        add(room, broadcast.userId, broadcast.name || user?.name || "", user?.avatarUrl);
      }
    }
    for (const person of presence[room.id] ?? []) {
      if (person.live && !person.guest) add(room, person.userId, person.name, person.avatarUrl);
    }
  }
  return out;
}

/** The community's live broadcasts the signed-in user may invite guests to. */
export function useGuestBroadcasts(community: Pick<Community, "id" | "role" | "allowGuests" | "permissions">): GuestBroadcast[] {
  const myId = useMe().data?.id;
  const rooms = useRooms(community.id, !!community.role).data;
  const roomId = useRoomConnection((s) => s.roomId);
  const broadcasts = useRoomConnection((s) => s.broadcasts);
  const users = useRoomConnection((s) => s.users);
  const presence = inbox((s) => s.presence);
  const { allowGuests, permissions } = community;
  return useMemo(
    () =>
      eligibleBroadcasts({
        community: { allowGuests, permissions },
        myId,
        rooms: rooms ?? [],
        connection: { roomId, broadcasts, users },
        presence,
      }),
    [allowGuests, permissions, myId, rooms, roomId, broadcasts, users, presence],
  );
}

/** How full a code's usage bar is: used over the limit, at most 1; full without a limit. */
export function usageFraction(used: number, max: number | null | undefined): number {
  if (!max || max <= 0) return 1;
  return Math.min(1, Math.max(0, used / max));
}

const timeFormat: Intl.DateTimeFormatOptions = { hour: "2-digit", minute: "2-digit" };

/**
 * The usage line of a guest code: entries used of the limit (the noun counted by the limit, so a
 * code for one guest reads "1 of 1 entry"), then the time it ends.
 */
export function guestUsageText(t: (key: string, values?: Record<string, unknown>) => string, invite: GuestInvite): string {
  return `${t("guest.used", { used: invite.usesCount ?? 0, count: invite.maxUses ?? 0 })} · ${t("guest.until", {
    time: formatDate(invite.expiresAt, timeFormat),
  })}`;
}

export function GuestInvitePanel({ community }: { community: Pick<Community, "id" | "role" | "allowGuests" | "permissions"> }) {
  const { t } = useTranslation();
  const myId = useMe().data?.id;
  const broadcasts = useGuestBroadcasts(community);
  const [picked, setPicked] = useState<string | null>(null);
  if (broadcasts.length === 0) {
    return (
      <EmptyState
        data-slot="guest-empty"
        icon={<RadioIcon />}
        title={t("guest.noBroadcast")}
        text={t("guest.noBroadcastHint")}
        className="py-6"
      />
    );
  }
  const selected = broadcasts.find((b) => b.key === picked) ?? broadcasts[0];
  return (
    <div data-slot="guest-invites">
      <p className={dialogHintClass}>{t("guest.inviteHint")}</p>
      <fieldset>
        <legend className="mb-1.5 text-meta text-soft">{t("guest.whichBroadcast")}</legend>
        <div role="radiogroup" className="flex flex-col gap-1.5">
          {broadcasts.map((broadcast) => {
            const on = broadcast.key === selected.key;
            return (
              <label
                key={broadcast.key}
                data-broadcast={broadcast.key}
                className={cn(
                  "flex cursor-pointer items-center gap-3 rounded-lg border px-3 py-2 transition-colors has-[:focus-visible]:ring-2 has-[:focus-visible]:ring-ring/60",
                  on ? "border-primary bg-primary/5" : "hover:bg-muted",
                )}
              >
                <input
                  type="radio"
                  name="guest-broadcast"
                  className="sr-only"
                  value={broadcast.key}
                  checked={on}
                  onChange={() => setPicked(broadcast.key)}
                />
                <UserAvatar id={broadcast.userId} name={broadcast.name} url={broadcast.avatarUrl} size={28} live ringOffset="var(--card)" />
                <span data-slot="broadcast-label" className="min-w-0 flex-1 truncate text-body">
                  <span className="font-medium">{broadcast.userId === myId ? t("guest.yours") : broadcast.name}</span>{" "}
                  <span className="text-muted-foreground">{t("guest.inRoom", { room: broadcast.roomName })}</span>
                </span>
                <span
                  aria-hidden="true"
                  className={cn(
                    "size-4 shrink-0 rounded-full border-2",
                    on ? "border-primary bg-primary shadow-[inset_0_0_0_2px_var(--card)]" : "border-subtle",
                  )}
                />
              </label>
            );
          })}
        </div>
      </fieldset>
      <GuestCodes key={selected.key} roomId={selected.roomId} broadcasterId={selected.userId} />
    </div>
  );
}

export function GuestCodes({ roomId, broadcasterId }: { roomId: string; broadcasterId: string }) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const query = useGuestInvites(roomId);
  const [limit, setLimit] = useState(DEFAULT_LIMIT);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [copied, setCopied] = useState<string | null>(null);

  const copy = async (code: string) => {
    try {
      await copyText(guestInviteLink(code));
      setCopied(code);
    } catch {
      setError(t("invites.copyFailed"));
    }
  };

  /** One request at a time: busy, the error cleared, then the list refreshed after success. */
  const run = async (work: () => Promise<void>, failedLog: string) => {
    setBusy(true);
    setError(null);
    try {
      await work();
      await qc.invalidateQueries({ queryKey: socialQueryKeys.guestInvites(roomId), exact: true });
    } catch (failure) {
      writeLog("warn", failedLog, failure);
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  };

  const create = () =>
    run(async () => {
      const { invite } = await apiRequest("POST", apiPath`/rooms/${roomId}/guest-invites`, { broadcasterId, maxUses: Number(limit) });
      writeLog("info", "Código de convidado criado:", roomId);
      if (invite?.code) await copy(String(invite.code));
    }, "Falha ao gerar o código de convidado:");

  const revoke = (code: string) =>
    run(async () => {
      await apiRequest("DELETE", apiPath`/rooms/${roomId}/guest-invites/${code}`);
      writeLog("info", "Código de convidado revogado:", roomId);
    }, "Falha ao revogar o código de convidado:");

  const codes = (query.data ?? []).filter((invite) => invite.broadcasterId === broadcasterId);
  const shownError = error ?? (query.isError ? errorText(query.error) : null);
  return (
    <div data-slot="guest-codes" className="mt-5">
      <div className="flex flex-wrap items-end gap-3">
        <label className="flex min-w-40 flex-1 flex-col gap-1.5">
          <span className="text-meta text-soft">{t("guest.maxUses")}</span>
          <NativeSelect data-field="guest-limit" wrapperClassName="w-full" value={limit} onChange={(e) => setLimit(e.target.value)}>
            {guestLimitChoices.map((n) => (
              <NativeSelectOption key={n} value={String(n)}>
                {n}
              </NativeSelectOption>
            ))}
          </NativeSelect>
        </label>
        <Button data-action="create-guest-code" disabled={busy} onClick={() => void create()}>
          <TicketIcon />
          {t("guest.createAndCopy")}
        </Button>
      </div>

      <div className="mt-5">
        <ListHeading title={t("guest.codes")} count={codes.length}>
          <Hint label={t("guest.refresh")}>
            <Button
              size="icon-xs"
              variant="ghost"
              data-action="refresh-guest-codes"
              aria-label={t("guest.refresh")}
              disabled={busy || query.isFetching}
              onClick={() => void query.refetch()}
            >
              <RefreshCwIcon className={cn(query.isFetching && "animate-spin motion-reduce:animate-none")} />
            </Button>
          </Hint>
        </ListHeading>
        {query.isPending && !query.isError && <ListNote>{t("common.loading")}</ListNote>}
        {codes.length > 0 && (
          <ul data-slot="guest-code-list" className="flex flex-col gap-2">
            {codes.map((invite) => (
              <li key={invite.code} data-code={invite.code} className="rounded-lg border bg-background/40 px-3 py-2.5">
                <div className="flex items-center gap-3">
                  <span
                    data-slot="guest-code"
                    className="min-w-0 flex-1 truncate font-mono text-body font-semibold tracking-[0.2em] select-all"
                  >
                    {invite.code}
                  </span>
                  <Button size="xs" variant="secondary" data-action="copy-guest-link" onClick={() => void copy(invite.code)}>
                    {copied === invite.code ? <CheckIcon className="text-success" /> : <CopyIcon />}
                    {copied === invite.code ? t("guest.linkCopied") : t("guest.copyLink")}
                  </Button>
                  <Button
                    size="xs"
                    variant="ghost"
                    data-action="revoke-guest-code"
                    className="text-destructive"
                    disabled={busy}
                    onClick={() => void revoke(invite.code)}
                  >
                    {t("invites.revoke")}
                  </Button>
                </div>
                <div className="mt-1.5 flex items-center gap-3">
                  <span data-slot="guest-usage" className="shrink-0 text-caption text-muted-foreground">
                    {guestUsageText(t, invite)}
                  </span>
                  <span className="h-1.5 flex-1 overflow-hidden rounded-full bg-secondary" aria-hidden="true">
                    <span
                      data-slot="usage-bar"
                      className="block h-full rounded-full bg-primary"
                      style={{ width: `${usageFraction(invite.usesCount ?? 0, invite.maxUses) * 100}%` }}
                    />
                  </span>
                </div>
              </li>
            ))}
          </ul>
        )}
      </div>
      <FormError className={shownError ? "mt-3" : "min-h-0"} text={shownError ?? undefined} />
    </div>
  );
}
