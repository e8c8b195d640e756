// Stand-in for the password reset page until the social interface lands.
import { ShowLanguageMenu } from "../components/LanguageMenu";

export function ResetPasswordPage() {
  return <ShowLanguageMenu />;
}
