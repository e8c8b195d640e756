import { Switch as SwitchPrimitive } from "@base-ui/react/switch";
import type { ComponentProps } from "react";
import { cn } from "./cn";

/** An on/off switch: a track with a sliding thumb. */
export function Switch({ className, ...props }: ComponentProps<typeof SwitchPrimitive.Root>) {
  return (
    <SwitchPrimitive.Root
      data-slot="switch"
      className={cn(
        "relative inline-flex h-5 w-9 shrink-0 cursor-pointer items-center rounded-full bg-secondary p-0.5 transition-colors outline-none",
        "focus-visible:ring-2 focus-visible:ring-ring/60 data-[checked]:bg-primary",
        "data-[disabled]:cursor-not-allowed data-[disabled]:opacity-50 motion-reduce:transition-none",
        className as string,
      )}
      {...props}
    >
      <SwitchPrimitive.Thumb
        data-slot="switch-thumb"
        className={cn(
          "block size-4 rounded-full bg-foreground shadow-sm transition-transform duration-150 motion-reduce:transition-none",
          "data-[checked]:translate-x-4 data-[checked]:bg-primary-foreground",
        )}
      />
    </SwitchPrimitive.Root>
  );
}
