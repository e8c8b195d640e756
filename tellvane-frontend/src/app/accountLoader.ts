// The account dialogs module, one load shared by its components. A part the module does not
// export (yet) renders nothing.
import { lazy, type ComponentType } from "react";
import type { Me } from "../lib/api";

type AccountModule = typeof import("../social/account");
let account: Promise<AccountModule> | null = null;
const loadAccount = (): Promise<AccountModule> => (account ??= import("../social/account"));

const Nothing = () => null;

function part<P>(name: string): ComponentType<P> {
  return lazy(async () => {
    const parts = (await loadAccount()) as unknown as Record<string, ComponentType<P> | undefined>;
    return { default: parts[name] ?? (Nothing as ComponentType<P>) };
  }) as unknown as ComponentType<P>;
}

export const AccountSection = lazy(async () => ({ default: (await loadAccount()).AccountSection }));
export const ProfileSetupDialog = lazy(async () => ({ default: (await loadAccount()).ProfileSetupDialog }));
export const LoginForm = part<{ defaultIdentifier?: string; onLoggedIn?: () => void; toForgot?: () => void }>("LoginForm");
export const LogoutDialog = part<{ open: boolean; onOpenChange: (open: boolean) => void }>("LogoutDialog");
export const MyAccountDialog = part<{ user: Me; close: () => void }>("MyAccountDialog");
export const ProfileBanner = part<{ id: string; url?: string | null; className?: string }>("ProfileBanner");
