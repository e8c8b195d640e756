import { userDisplayName, type Me } from "../../lib/api";
import { UserAvatar } from "../../ui";

export interface AccountAvatarProps {
  user: Pick<Me, "id" | "displayName" | "username" | "email" | "avatarUrl">;
  size: number;
  className?: string;
}

/** The signed-in user's picture, or the first letter of the name on the id's hue. */
export function AccountAvatar({ user, size, className }: AccountAvatarProps) {
  return <UserAvatar id={user.id ?? ""} name={userDisplayName(user)} url={user.avatarUrl ?? null} size={size} className={className} />;
}
