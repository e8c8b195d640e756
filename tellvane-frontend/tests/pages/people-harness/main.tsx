// People harness: the person card and menu for the people named in the address, my own
// presence, toasts and the inbox, over the real social data layer against the stand-in backend.
//
//   ?people=[{"userId":"u2","name":"Bia","live":true,"watch":{"watching":false}}]&community=c1&group=g1
import "./sources.css";
import { QueryClient, QueryClientProvider, useQueryClient } from "@tanstack/react-query";
import { createRootRoute, createRoute, createRouter, Outlet, RouterProvider, useParams } from "@tanstack/react-router";
import { LucideProvider } from "lucide-react";
import { lazy, StrictMode, Suspense, useState } from "react";
import { createRoot } from "react-dom/client";
import { ToastView } from "../../../src/app/dialogs";
import { initI18n } from "../../../src/i18n";
import { useMe } from "../../../src/lib/api";
import { setPresence, presenceDot, presenceStore, usePresence, type Presence } from "../../../src/social/presence";
import { PersonContextMenu, PersonPopover, RoleBadge, type PersonWatch } from "../../../src/social/person";
import { useBans, useModerationLog } from "../../../src/social/moderation";
import { Button, DropdownMenuItem, TooltipProvider, UserAvatar } from "../../../src/ui";

const InboxConnector = lazy(async () => ({ default: (await import("../../../src/app/inboxConnector")).InboxConnector }));

await initI18n();

interface Person {
  userId: string;
  name: string;
  avatarUrl?: string;
  live?: boolean;
  watch?: { watching: boolean; disabledReason?: string };
  /** the name only anchors the card; a button beside it opens it */
  anchorOnly?: boolean;
}

const params = new URLSearchParams(location.search);
const people: Person[] = JSON.parse(params.get("people") ?? "[]");
const place = { communityId: params.get("community"), groupId: params.get("group") };
const toggles: string[] = [];

const queryClient = new QueryClient({
  defaultOptions: { queries: { staleTime: 30_000, retry: 1, retryOnMount: false, refetchOnWindowFocus: false } },
});

function MyPresence() {
  const qc = useQueryClient();
  const me = useMe().data;
  const { presence, until } = usePresence(me);
  const [error, setError] = useState<string | null>(null);
  if (!me?.id) return null;
  const choose = (value: Presence, hours: number | null = null) =>
    setPresence(qc, me, value, hours).then(
      () => setError(null),
      (e) => setError(String(e?.code ?? e)),
    );
  return (
    <div className="flex items-center gap-3" data-slot="my-presence" data-presence={presence} data-until={until ?? ""}>
      <UserAvatar id={me.id} name={me.displayName ?? me.username} size={32} status={presenceDot[presence]} />
      {(["available", "away", "invisible"] as const).map((value) => (
        <Button key={value} size="xs" variant="secondary" data-choose={value} onClick={() => void choose(value)}>
          {value}
        </Button>
      ))}
      <Button size="xs" variant="secondary" data-choose="busy8" onClick={() => void choose("busy", 8)}>
        busy 8 h
      </Button>
      {error && <span data-slot="presence-error">{error}</span>}
    </div>
  );
}

function PersonRow({ person }: { person: Person }) {
  const [watching, setWatching] = useState(person.watch?.watching ?? false);
  const [open, setOpen] = useState(false);
  const watch: PersonWatch | undefined = person.watch
    ? {
        watching,
        disabledReason: person.watch.disabledReason,
        toggle: () => {
          toggles.push(person.userId);
          setWatching((w) => !w);
        },
      }
    : undefined;
  const common = { userId: person.userId, name: person.name, avatarUrl: person.avatarUrl, place, watch };
  return (
    <li className="flex items-center gap-6">
      <PersonPopover
        {...common}
        live={person.live}
        {...(person.anchorOnly ? { anchorOnly: true, open, onOpenChange: setOpen } : {})}
        trigger={
          <button
            type="button"
            data-person={person.userId}
            className="flex items-center gap-2 rounded-md px-2 py-1 text-left hover:bg-muted"
          >
            <UserAvatar id={person.userId} name={person.name} url={person.avatarUrl} size={28} />
            <span>{person.name}</span>
          </button>
        }
      />
      {person.anchorOnly && (
        <Button size="xs" variant="secondary" data-open-card={person.userId} onClick={() => setOpen(true)}>
          card
        </Button>
      )}
      <PersonContextMenu
        {...common}
        extra={
          <DropdownMenuItem data-action="extra" onClick={() => toggles.push(`extra:${person.userId}`)}>
            Extra
          </DropdownMenuItem>
        }
      >
        <span data-menu={person.userId} className="rounded-md border border-dashed px-2 py-1 text-meta text-muted-foreground">
          menu · {person.name}
        </span>
      </PersonContextMenu>
    </li>
  );
}

/** Keeps the community's bans and moderation log observed, so refreshing them refetches. */
function ModerationLists({ communityId }: { communityId: string }) {
  const bans = useBans(communityId);
  const log = useModerationLog(communityId);
  const count = (pages: Array<{ length: number }> | undefined) => pages?.reduce((n, p) => n + p.length, 0) ?? 0;
  return (
    <div
      className="flex items-center gap-3 text-meta text-muted-foreground"
      data-slot="moderation-lists"
      data-bans={count(bans.data?.pages.map((p) => p.bans))}
      data-log={count(log.data?.pages.map((p) => p.entries))}
    >
      <Button size="xs" variant="secondary" data-more-log="" disabled={!log.hasNextPage} onClick={() => void log.fetchNextPage()}>
        log +
      </Button>
    </div>
  );
}

function PeoplePage() {
  const me = useMe();
  if (me.isPending) return null;
  return (
    <div className="flex flex-col gap-6 p-6">
      <MyPresence />
      {place.communityId && <ModerationLists communityId={place.communityId} />}
      <ul className="flex flex-col gap-3" data-slot="people">
        {people.map((person) => (
          <PersonRow key={person.userId} person={person} />
        ))}
      </ul>
      <div className="flex gap-2" data-slot="badges">
        {(["owner", "admin", "moderator", "member", "guest"] as const).map((role) => (
          <RoleBadge key={role} role={role} />
        ))}
      </div>
    </div>
  );
}

function ConversationPage() {
  const { userId } = useParams({ strict: false }) as { userId: string };
  return <div data-slot="conversation">{userId}</div>;
}

const rootRoute = createRootRoute({
  component: () => (
    <>
      <ToastView />
      <Outlet />
      <Suspense fallback={null}>
        <InboxConnector />
      </Suspense>
    </>
  ),
});
const routeTree = rootRoute.addChildren([
  createRoute({ getParentRoute: () => rootRoute, path: "/", component: PeoplePage }),
  createRoute({ getParentRoute: () => rootRoute, path: "/conversa/$userId", component: ConversationPage }),
]);
const router = createRouter({ routeTree });

(window as unknown as Record<string, unknown>).__tvTest = { queryClient, router, toggles, presenceStore };

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <QueryClientProvider client={queryClient}>
      <LucideProvider strokeWidth={1.75}>
        <TooltipProvider>
          <RouterProvider router={router} />
        </TooltipProvider>
      </LucideProvider>
    </QueryClientProvider>
  </StrictMode>,
);
