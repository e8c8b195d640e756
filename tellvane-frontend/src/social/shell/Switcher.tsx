// The place switcher at the top of the sidebar: home, the user's communities, create and explore.
import { useMatch, useNavigate } from "@tanstack/react-router";
import { CheckIcon, ChevronsUpDownIcon, CompassIcon, HouseIcon, PlusIcon } from "lucide-react";
import { useLayoutEffect, useRef, useState, type ReactNode, type RefObject } from "react";
import { useTranslation } from "react-i18next";
import { openCreateCommunity } from "../../lib/appStore";
import {
  cn,
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuGroup,
  DropdownMenuItem,
  DropdownMenuLabel,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
  focusRing,
  Hint,
} from "../../ui";
import { useCommunities } from "../api/queries";
import { CommunityTile, CountBadge, UnreadDot } from "./pieces";
import { setSwitcherOpen, switcherStore } from "./stores";
import { useInboxTotals } from "./totals";

/** The community on screen: the `$id` of the community route when it is matched. */
export function useCurrentCommunityId(): string | null {
  const match = useMatch({ from: "/comunidade/$id", shouldThrow: false });
  return match?.params.id ?? null;
}

/** What ends an entry: its badge or dot, then the check mark's place. */
function Trailing({ on, children }: { on: boolean; children?: ReactNode }) {
  return (
    <span className="ml-auto flex items-center gap-2 pl-2">
      {children}
      <span className="flex w-4 justify-center text-primary">{on && <CheckIcon />}</span>
    </span>
  );
}

/** The text of an element while it is cut (past its lines or its width), kept up as it resizes; else null. */
function useCutText(ref: RefObject<HTMLElement | null>): string | null {
  const [cut, setCut] = useState<string | null>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const measure = () => setCut(el.scrollHeight > el.clientHeight + 1 || el.scrollWidth > el.clientWidth + 1 ? el.textContent : null);
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  });
  return cut;
}

export interface SwitcherProps {
  icon: ReactNode;
  title: ReactNode;
  /** Wraps the button (the community page's context menu). */
  menu?: (button: ReactNode) => ReactNode;
}

export function Switcher({ icon, title, menu }: SwitcherProps) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const open = switcherStore((s) => s.open);
  const current = useCurrentCommunityId();
  const totals = useInboxTotals();
  const communities = useCommunities().data ?? [];
  const elsewhere = (id: string) => id !== current;
  const indicator =
    (current !== null && totals.unreadTotal > 0) ||
    [...totals.communitiesWithDots].some(elsewhere) ||
    Object.keys(totals.mentionsByCommunity).some(elsewhere);

  const titleRef = useRef<HTMLSpanElement>(null);
  const cutTitle = useCutText(titleRef);

  // A long name takes two lines; one longer still gives its whole text as a hint, on hover and on focus.
  const button = (
    <Hint label={cutTitle ?? undefined} side="bottom">
      <DropdownMenuTrigger
        aria-label={`${t("shell.goTo")} (Ctrl+K)`}
        data-slot="switcher"
        className={cn(
          "flex h-10 min-w-0 flex-1 items-center gap-2.5 rounded-lg px-1.5 text-left hover:bg-card data-[popup-open]:bg-card",
          focusRing,
        )}
      >
        <span className="relative inline-flex">
          {icon}
          {indicator && <UnreadDot title={t("rooms.newMessages")} className="absolute -top-0.5 -right-0.5 size-2.5 ring-2 ring-sidebar" />}
        </span>
        <span
          ref={titleRef}
          data-slot="switcher-title"
          className="line-clamp-2 min-w-0 flex-1 text-body leading-tight font-semibold break-words"
        >
          {title}
        </span>
        <ChevronsUpDownIcon className="size-4 shrink-0 text-muted-foreground" />
      </DropdownMenuTrigger>
    </Hint>
  );

  const switcher = (
    <DropdownMenu open={open} onOpenChange={setSwitcherOpen}>
      {button}
      <DropdownMenuContent align="start" className="w-72" data-menu="switcher">
        <DropdownMenuItem onClick={() => void navigate({ to: "/" })} data-place="home">
          <HouseIcon />
          {t("shell.home")}
          <Trailing on={current === null}>
            {totals.unreadTotal > 0 && <CountBadge count={totals.unreadTotal} title={t("shell.unreadTotal")} />}
          </Trailing>
        </DropdownMenuItem>
        {communities.length > 0 && (
          <>
            <DropdownMenuSeparator />
            <DropdownMenuGroup>
              <DropdownMenuLabel>{t("shell.yourCommunities")}</DropdownMenuLabel>
              {communities.map((community) => {
                const mentions = totals.mentionsByCommunity[community.id] ?? 0;
                const isCurrent = community.id === current;
                return (
                  <DropdownMenuItem
                    key={community.id}
                    data-place={community.id}
                    onClick={() => void navigate({ to: "/comunidade/$id", params: { id: community.id } })}
                  >
                    <CommunityTile community={community} size="sm" />
                    <span className="line-clamp-2 min-w-0 break-words">{community.name}</span>
                    <Trailing on={isCurrent}>
                      {!isCurrent && mentions > 0 && <CountBadge count={mentions} title={t("rooms.mentions", { count: mentions })} />}
                      {!isCurrent && mentions === 0 && totals.communitiesWithDots.has(community.id) && (
                        <UnreadDot title={t("rooms.newMessages")} />
                      )}
                    </Trailing>
                  </DropdownMenuItem>
                );
              })}
            </DropdownMenuGroup>
          </>
        )}
        <DropdownMenuSeparator />
        <DropdownMenuItem onClick={openCreateCommunity} data-place="create">
          <PlusIcon />
          {t("community.create")}
        </DropdownMenuItem>
        <DropdownMenuItem onClick={() => void navigate({ to: "/explorar" })} data-place="explore">
          <CompassIcon />
          {t("explore.title")}
        </DropdownMenuItem>
      </DropdownMenuContent>
    </DropdownMenu>
  );
  // The context menu goes around the whole switcher: inside it, its own menu would be the one a
  // click on the button opens.
  return menu ? menu(<div className="flex min-w-0 flex-1">{switcher}</div>) : switcher;
}
