// The account module's parts that the person card shows. Placeholders until the account
// module provides them through the account loader.
import type { ComponentProps } from "react";
import type { Me } from "../../lib/api";
import { cn } from "../../ui";

export function ProfileBanner({ id: _id, url: _url, className, ...props }: { id: string; url?: string | null } & ComponentProps<"div">) {
  return <div data-slot="profile-banner" className={cn("bg-secondary", className)} {...props} />;
}

export function MyAccountDialog(_props: { user: Me; close: () => void }) {
  return null;
}
