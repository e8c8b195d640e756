// The account dialogs module, one load shared by its components.
import { lazy, type ComponentProps, type ComponentType } from "react";

type AccountModule = typeof import("../social/account");
let account: Promise<AccountModule> | null = null;
const loadAccount = (): Promise<AccountModule> => (account ??= import("../social/account"));

type Part =
  "AccountSection" | "ProfileSetupDialog" | "LoginForm" | "ResendConfirmation" | "LogoutDialog" | "MyAccountDialog" | "ProfileBanner";

function part<K extends Part>(name: K) {
  return lazy(async () => ({ default: (await loadAccount())[name] as ComponentType<ComponentProps<AccountModule[K]>> }));
}

export const AccountSection = part("AccountSection");
export const ProfileSetupDialog = part("ProfileSetupDialog");
export const LoginForm = part("LoginForm");
export const ResendConfirmation = part("ResendConfirmation");
export const LogoutDialog = part("LogoutDialog");
export const MyAccountDialog = part("MyAccountDialog");
export const ProfileBanner = part("ProfileBanner");
