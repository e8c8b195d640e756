// Field rules of the account forms, and which server error codes belong to which field.
import { z } from "zod";
import { fieldError } from "../../i18n";
import { displayNameSchema, usernameSchema } from "../../lib/api";

const identifierSchema = z
  .string()
  .transform((value) => value.trim())
  .pipe(z.string().min(1, fieldError("account.identifierRequired")));

const passwordSchema = z.string().min(1, fieldError("account.passwordRequired"));

export const loginSchema = z.object({ identifier: identifierSchema, password: passwordSchema });

export const signupSchema = z
  .object({
    email: z
      .string()
      .transform((value) => value.trim())
      .pipe(z.email(fieldError("errors.codes.invalid_email"))),
    password: passwordSchema,
    confirm: z.string(),
  })
  // Checked even when another field fails, so every problem shows at once.
  .refine((values) => values.password === values.confirm, {
    path: ["confirm"],
    when: () => true,
    ...fieldError("account.passwordsDiffer"),
  });

export const forgotSchema = z.object({ identifier: identifierSchema });

export const profileSetupSchema = z.object({ username: usernameSchema, displayName: displayNameSchema });

export const myAccountSchema = z.object({ username: usernameSchema.optional(), displayName: displayNameSchema });

export const deleteAccountSchema = z.object({ password: z.string().min(1, fieldError("account.deletePasswordRequired")) });

export type LoginValues = z.input<typeof loginSchema>;
export type SignupValues = z.input<typeof signupSchema>;
export type ForgotValues = z.input<typeof forgotSchema>;
export type ProfileSetupValues = z.input<typeof profileSetupSchema>;
export type MyAccountValues = z.input<typeof myAccountSchema>;
export type DeleteAccountValues = z.input<typeof deleteAccountSchema>;

/** Server error codes shown under a field; any other code is the form's own error. */
export const signupErrorFields = { invalid_email: "email", weak_password: "password" } as const;
export const profileSetupErrorFields = { username_taken: "username" } as const;
export const myAccountErrorFields = { username_taken: "username", username_change_too_soon: "username" } as const;
export const deleteAccountErrorFields = { invalid_password: "password" } as const;
