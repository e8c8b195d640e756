// Stand-in for the e-mail confirmation page until the social interface lands.
import { ShowLanguageMenu } from "../components/LanguageMenu";

export function EmailConfirmPage() {
  return <ShowLanguageMenu />;
}
