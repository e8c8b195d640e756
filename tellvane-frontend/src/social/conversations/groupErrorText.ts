import { i18n } from "../../i18n";
import { errorText, isApiError } from "../../lib/api";

/** Most people in a group. */
export const GROUP_MAX = 10;

/** A group change's failure text: the `groups.errors` text of the code when there is one. */
export function groupErrorText(error: unknown): string {
  if (isApiError(error) && i18n.exists(`groups.errors.${error.code}`)) return i18n.t(`groups.errors.${error.code}`, { count: GROUP_MAX });
  return errorText(error);
}
