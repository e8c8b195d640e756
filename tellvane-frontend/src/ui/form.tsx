import { Children, cloneElement, isValidElement, useId, type ComponentProps, type ReactElement, type ReactNode } from "react";
import type { FieldErrors, FieldValues, Resolver } from "react-hook-form";
import { cn } from "./cn";

export interface FormFieldProps {
  label: ReactNode;
  error?: ReactNode | ReactNode[];
  description?: ReactNode;
  aside?: ReactNode;
  className?: string;
  children: ReactElement;
}

/** Equal messages show once; one message as text, several as a list. */
function errorContent(error: ReactNode | ReactNode[]): ReactNode {
  if (!Array.isArray(error)) return error;
  const unique: ReactNode[] = [];
  const seen = new Set<string>();
  for (const item of error) {
    const key = typeof item === "string" ? item : JSON.stringify(item);
    if (seen.has(key)) continue;
    seen.add(key);
    unique.push(item);
  }
  if (unique.length === 1) return unique[0];
  return (
    <ul className="ml-4 list-disc">
      {unique.map((item, i) => (
        <li key={i}>{item}</li>
      ))}
    </ul>
  );
}

function hasError(error: FormFieldProps["error"]): boolean {
  if (Array.isArray(error)) return error.some((e) => e !== undefined && e !== null && e !== "");
  return error !== undefined && error !== null && error !== "" && error !== false;
}

export function FormField({ label, error, description, aside, className, children }: FormFieldProps) {
  const id = useId();
  const invalid = hasError(error);
  const child = Children.only(children);
  const control = isValidElement(child)
    ? cloneElement(child as ReactElement<Record<string, unknown>>, {
        id,
        "aria-invalid": invalid ? true : undefined,
      })
    : child;
  return (
    <div data-slot="form-field" className={cn("mb-4", className)}>
      <div className="mb-1.5 flex items-center justify-between gap-2">
        <label htmlFor={id} className="text-meta text-soft">
          {label}
        </label>
        {aside}
      </div>
      {control}
      {description && <p className="mt-1.5 text-meta text-muted-foreground">{description}</p>}
      {invalid && (
        <div role="alert" data-slot="form-field-error" className="mt-1.5 text-meta text-warning">
          {errorContent(error!)}
        </div>
      )}
    </div>
  );
}

export function FormError({ text, className, ...props }: ComponentProps<"p"> & { text?: ReactNode }) {
  return (
    <p data-slot="form-error" role={text ? "alert" : undefined} className={cn("min-h-[1.2em] text-sm text-warning", className)} {...props}>
      {text}
    </p>
  );
}

// ---- schema resolver ----

interface SchemaIssue {
  code: string;
  message: string;
  path: PropertyKey[];
}

interface SafeSchema<Out> {
  safeParseAsync(value: unknown): Promise<{ success: true; data: Out } | { success: false; error: { issues: SchemaIssue[] } }>;
}

/** The form library's resolver over a schema: the first issue of each field wins. */
export function schemaResolver<TValues extends FieldValues, TOut = TValues>(schema: SafeSchema<TOut>): Resolver<TValues, unknown, TOut> {
  return (async (values: TValues) => {
    const result = await schema.safeParseAsync(values);
    if (result.success) return { values: result.data, errors: {} };
    const errors: Record<string, { type: string; message: string }> = {};
    for (const issue of result.error.issues) {
      const field = issue.path.length > 0 ? String(issue.path[0]) : "root";
      if (field in errors) continue;
      errors[field] = { type: issue.code, message: issue.message };
    }
    return { values: {}, errors: errors as unknown as FieldErrors<TValues> };
  }) as Resolver<TValues, unknown, TOut>;
}

/** The field a server error belongs to, or `root` for the whole form. */
export function apiErrorField(error: unknown, map: Record<string, string>): string {
  if (error && typeof error === "object" && (error as { name?: unknown }).name === "ApiError") {
    const code = (error as { code?: unknown }).code;
    if (typeof code === "string" && code in map) return map[code];
  }
  return "root";
}
