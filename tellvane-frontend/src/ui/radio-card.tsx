import type { ComponentProps, ReactNode } from "react";
import type { LucideIcon } from "lucide-react";
import { cn } from "./cn";

export interface RadioCardProps extends Omit<ComponentProps<"input">, "type"> {
  checked: boolean;
  icon: LucideIcon;
  label: ReactNode;
}

/** One choice of a radio group drawn as a bordered row: icon, label and a round mark. */
export function RadioCard({ checked, icon: Icon, label, className, ...input }: RadioCardProps) {
  return (
    <label
      data-slot="radio-card"
      data-checked={checked ? "" : undefined}
      className={cn(
        "flex cursor-pointer items-center gap-3 rounded-lg border p-3 text-body transition-colors has-[:focus-visible]:ring-2 has-[:focus-visible]:ring-ring/60",
        checked ? "border-primary bg-primary/5" : "hover:bg-muted",
        className,
      )}
    >
      <input type="radio" className="sr-only" {...input} />
      <Icon className={cn("size-4 shrink-0", checked ? "text-primary" : "text-muted-foreground")} />
      <span className="flex-1">{label}</span>
      <span
        aria-hidden="true"
        className={cn(
          "size-4 rounded-full border-2",
          checked ? "border-primary bg-primary shadow-[inset_0_0_0_2px_var(--card)]" : "border-subtle",
        )}
      />
    </label>
  );
}
