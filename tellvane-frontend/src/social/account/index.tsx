// The account dialogs module, loaded on demand (app/accountLoader.ts).
export { AccountSection } from "./AccountSection";
export { AuthPanel, ForgotPasswordForm, LoginForm, NoticeBox, ResendConfirmation, SignupForm, type LoginFormProps } from "./AuthForms";
export { LogoutDialog, type LogoutDialogProps } from "./LogoutDialog";
export { MyAccountDialog, type MyAccountDialogProps } from "./MyAccountDialog";
export { ProfileSetupDialog } from "./ProfileSetupDialog";
export { AccountAvatar } from "./AccountAvatar";
export { ProfileBanner } from "./ProfileBanner";
export * from "./schemas";
