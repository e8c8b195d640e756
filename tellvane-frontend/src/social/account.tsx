// Stand-in for the account dialogs module until the social interface lands.
export function AccountSection() {
  return null;
}
export function ProfileSetupDialog() {
  return null;
}
