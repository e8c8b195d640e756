// The account dialogs module, one load shared by its two components.
import { lazy } from "react";

type AccountModule = typeof import("../social/account");
let account: Promise<AccountModule> | null = null;
const loadAccount = (): Promise<AccountModule> => (account ??= import("../social/account"));

export const AccountSection = lazy(async () => ({ default: (await loadAccount()).AccountSection }));
export const ProfileSetupDialog = lazy(async () => ({ default: (await loadAccount()).ProfileSetupDialog }));
