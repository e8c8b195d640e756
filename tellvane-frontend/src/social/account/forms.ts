// Shared steps of the account forms.
import type { FieldValues, Path, UseFormReturn } from "react-hook-form";
import { errorText } from "../../lib/api";
import { apiErrorField } from "../../ui";

/** Shows a failed call's text under the field its code names, else as the form's own error. */
export function showServerError<T extends FieldValues>(
  form: UseFormReturn<T, unknown, any>,
  error: unknown,
  fields: Readonly<Record<string, string>> = {},
): void {
  form.setError(apiErrorField(error, fields) as Path<T>, { type: "server", message: errorText(error) });
}

/** The name typed on the landing page for code rooms and guest access, else empty. */
export function storedName(): string {
  try {
    return localStorage.getItem("tellvane-name") ?? "";
  } catch {
    return "";
  }
}
