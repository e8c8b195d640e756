import { useMe, type Me } from "../lib/api";

export type SignedInUser = { status: "pending" } | { status: "signedIn"; user: Me & { username: string } } | { status: "signedOut" };

/**
 * Who the signed-in pages are for: pending while the user loads; the user when it has a
 * username; signed out otherwise (nobody signed in, or a profile without a username yet).
 */
export function useSignedInUser(): SignedInUser {
  const me = useMe();
  if (me.isPending) return { status: "pending" };
  const user = me.data;
  if (user && typeof user.username === "string" && user.username !== "")
    return { status: "signedIn", user: user as Me & { username: string } };
  return { status: "signedOut" };
}
