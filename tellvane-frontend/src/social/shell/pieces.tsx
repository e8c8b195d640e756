// Small sidebar pieces shared by the shell, the rooms list, the conversation list and the
// communities home.
import { BellOffIcon, ChevronDownIcon, HouseIcon, UsersIcon, type LucideIcon } from "lucide-react";
import { useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { toggleSection, useSectionCollapsed } from "../../lib/settings";
import { avatarHue, cn, focusRing, Hint, iconButtonClass, Skeleton, UserAvatar } from "../../ui";
import { initials, personName, type Community, type UserRef } from "../api/model";

/** A number in a pill; "99+" above 99. */
export function CountBadge({ count, muted, title, className }: { count: number; muted?: boolean; title?: string; className?: string }) {
  return (
    <span
      data-slot="count-badge"
      data-muted={muted ? "" : undefined}
      title={title}
      className={cn(
        "inline-flex h-[18px] min-w-[18px] shrink-0 items-center justify-center rounded-full px-1.5 text-micro leading-none font-semibold tabular-nums",
        muted ? "bg-secondary text-muted-foreground" : "bg-primary text-primary-foreground",
        className,
      )}
    >
      {count > 99 ? "99+" : count}
    </span>
  );
}

export function UnreadDot({ title, className }: { title?: string; className?: string }) {
  return (
    <span
      data-slot="unread-dot"
      role="img"
      aria-label={title}
      title={title}
      className={cn("inline-block size-2 shrink-0 rounded-full bg-primary", className)}
    />
  );
}

type CommunityLook = Pick<Community, "id" | "name"> & { iconUrl?: string | null };

/** The community's image, else the initials of its name; fills its container. */
export function CommunityIcon({ community }: { community: CommunityLook }) {
  const [failed, setFailed] = useState<string | null>(null);
  const url = community.iconUrl;
  if (url && failed !== url) return <img src={url} alt="" className="size-full object-cover" onError={() => setFailed(url)} />;
  return <span className="leading-none font-semibold">{initials(community.name ?? "")}</span>;
}

const tileSize = { sm: "size-5 rounded-[5px] text-nano", md: "size-7 rounded-md text-micro", lg: "size-12 rounded-xl text-body" } as const;

/** A square tile with the community's icon on the colour of its id. */
export function CommunityTile({
  community,
  size = "md",
  className,
}: {
  community: CommunityLook;
  size?: keyof typeof tileSize;
  className?: string;
}) {
  const hue = avatarHue(community.id);
  return (
    <span
      data-slot="community-tile"
      aria-hidden="true"
      className={cn("inline-flex shrink-0 items-center justify-center overflow-hidden", tileSize[size], className)}
      style={{ backgroundColor: `oklch(0.34 0.07 ${hue})`, color: `oklch(0.9 0.09 ${hue})` }}
    >
      <CommunityIcon community={community} />
    </span>
  );
}

/** The home pages' switcher icon. */
export function HomeTile() {
  return (
    <span
      data-slot="home-tile"
      aria-hidden="true"
      className="inline-flex size-7 shrink-0 items-center justify-center rounded-md bg-secondary text-primary [&_svg]:size-4"
    >
      <HouseIcon />
    </span>
  );
}

/** A small icon button whose tooltip and accessible label are its title. */
export function SectionAction({ title, onClick, icon: Icon }: { title: string; onClick: () => void; icon: LucideIcon }) {
  return (
    <Hint label={title}>
      <button type="button" aria-label={title} onClick={onClick} className={iconButtonClass(true)}>
        <Icon />
      </button>
    </Hint>
  );
}

export interface SidebarSectionProps {
  id?: string;
  title: ReactNode;
  count?: number;
  unread?: boolean;
  action?: ReactNode;
}

/** A section header; with an id it folds the section (kept in the layout store). */
export function SidebarSection({ id, title, count, unread, action }: SidebarSectionProps) {
  const { t } = useTranslation();
  const collapsed = useSectionCollapsed(id ?? "");
  const label = (
    <>
      <span className="truncate">{title}</span>
      {count !== undefined && <span className="font-normal text-subtle tabular-nums">{count}</span>}
    </>
  );
  return (
    <div data-slot="sidebar-section" className="flex h-8 items-center gap-1 pr-1 pl-2">
      {id ? (
        <button
          type="button"
          aria-expanded={!collapsed}
          onClick={() => toggleSection(id)}
          className={cn(
            "flex min-w-0 flex-1 items-center gap-1.5 rounded-md text-caption font-semibold tracking-wide text-muted-foreground uppercase hover:text-foreground",
            focusRing,
          )}
        >
          <ChevronDownIcon
            className={cn("size-3.5 shrink-0 transition-transform motion-reduce:transition-none", collapsed && "-rotate-90")}
          />
          {label}
          {collapsed && unread && <UnreadDot title={t("rooms.newMessages")} className="ml-1" />}
        </button>
      ) : (
        <div className="flex min-w-0 flex-1 items-center gap-1.5 text-caption font-semibold tracking-wide text-muted-foreground uppercase">
          {label}
        </div>
      )}
      {action}
    </div>
  );
}

/** Placeholder rows: a small square and a bar 70 % wide minus 12 % per row. */
export function SidebarSkeleton({ rows = 3 }: { rows?: number }) {
  return (
    <div data-slot="sidebar-skeleton" aria-hidden="true" className="flex flex-col gap-1 px-2 py-1">
      {Array.from({ length: rows }, (_, i) => (
        <div key={i} className="flex h-8 items-center gap-2.5">
          <Skeleton className="size-5 shrink-0 rounded-md" />
          <Skeleton className="h-3" style={{ width: `${70 - 12 * i}%` }} />
        </div>
      ))}
    </div>
  );
}

/**
 * Two overlapping avatars of the group's people, the signed-in user last (one person centred); a
 * people symbol without people. `ring` parts the avatars in the colour behind them.
 */
export function GroupAvatarPair({
  people,
  myId,
  ring = "ring-sidebar",
}: {
  people: readonly UserRef[];
  myId?: string | null;
  ring?: string;
}) {
  const ordered = [...people.filter((p) => p.id !== myId), ...people.filter((p) => p.id === myId)].slice(0, 2);
  if (ordered.length === 0) {
    return (
      <span className="inline-flex size-[26px] shrink-0 items-center justify-center rounded-full bg-secondary text-muted-foreground [&_svg]:size-3.5">
        <UsersIcon />
      </span>
    );
  }
  return (
    <span data-slot="group-avatar-pair" className="relative inline-flex h-[26px] w-[26px] shrink-0">
      {ordered.map((person, i) => (
        <UserAvatar
          key={person.id}
          id={person.id}
          name={personName(person)}
          url={person.avatarUrl}
          size={18}
          className={cn(
            "absolute rounded-full ring-2",
            ring,
            ordered.length === 1 ? "inset-0 m-auto" : i === 0 ? "top-0 left-0" : "right-0 bottom-0",
          )}
        />
      ))}
    </span>
  );
}

/** A conversation's unread count (muted style when muted), else the muted symbol, else nothing. */
export function ConversationBadge({ count, muted }: { count: number; muted: boolean }) {
  const { t } = useTranslation();
  if (count > 0)
    return <CountBadge count={count} muted={muted} title={t(muted ? "friends.unreadMuted" : "friends.unread")} className="ml-auto" />;
  if (muted) {
    return (
      <span
        role="img"
        aria-label={t("notifications.mutedRoom")}
        title={t("notifications.mutedRoom")}
        className="ml-auto text-subtle [&_svg]:size-3.5"
      >
        <BellOffIcon />
      </span>
    );
  }
  return null;
}
