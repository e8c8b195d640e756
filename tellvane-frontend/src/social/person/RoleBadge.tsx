// The role pill shown next to names: icon, text and colours of the role.
import { CrownIcon, ShieldCheckIcon, ShieldIcon, TicketIcon, type LucideIcon } from "lucide-react";
import { useTranslation } from "react-i18next";
import { cn } from "../../ui";

export type BadgeRole = "owner" | "admin" | "moderator" | "member" | "guest";

const looks: Record<BadgeRole, { icon: LucideIcon | null; tone: string }> = {
  owner: { icon: CrownIcon, tone: "bg-warning/15 text-warning" },
  admin: { icon: ShieldCheckIcon, tone: "bg-primary/15 text-primary" },
  moderator: { icon: ShieldIcon, tone: "bg-success/15 text-success" },
  member: { icon: null, tone: "bg-secondary text-soft" },
  guest: { icon: TicketIcon, tone: "bg-secondary text-soft" },
};

export const isBadgeRole = (role: unknown): role is BadgeRole => typeof role === "string" && Object.hasOwn(looks, role);

export interface RoleBadgeProps {
  role: BadgeRole | string;
  className?: string;
}

/** Nothing for a role it does not know. */
export function RoleBadge({ role, className }: RoleBadgeProps) {
  const { t } = useTranslation();
  if (!isBadgeRole(role)) return null;
  const { icon: Icon, tone } = looks[role];
  const text = t(`members.role.${role}`);
  return (
    <span
      data-slot="role-badge"
      data-role={role}
      role="img"
      aria-label={text}
      className={cn(
        "inline-flex h-5 shrink-0 items-center gap-1 rounded-full px-2 text-micro font-semibold whitespace-nowrap",
        tone,
        className,
      )}
    >
      {Icon && <Icon aria-hidden="true" className="size-3" strokeWidth={2.25} />}
      <span aria-hidden="true">{text}</span>
    </span>
  );
}
