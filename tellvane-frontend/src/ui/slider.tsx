import { Slider as SliderPrimitive } from "@base-ui/react/slider";
import type { ComponentProps } from "react";
import { cn } from "./cn";

export type SliderProps = ComponentProps<typeof SliderPrimitive.Root<number[]>> & {
  value?: number[];
  defaultValue?: number[];
  getAriaLabel?: (index: number) => string;
  getAriaValueText?: (formattedValue: string, value: number, index: number) => string;
};

export function Slider({ value, defaultValue, min = 0, max = 100, getAriaLabel, getAriaValueText, className, ...props }: SliderProps) {
  const values = Array.isArray(value) ? value : Array.isArray(defaultValue) ? defaultValue : [min, max];
  return (
    <SliderPrimitive.Root
      data-slot="slider"
      value={value}
      defaultValue={value === undefined && defaultValue === undefined ? [min, max] : defaultValue}
      min={min}
      max={max}
      thumbAlignment="edge"
      className={cn("relative w-full touch-none select-none data-[disabled]:opacity-50", className as string)}
      {...props}
    >
      <SliderPrimitive.Control data-slot="slider-control" className="flex h-5 w-full items-center">
        <SliderPrimitive.Track data-slot="slider-track" className="relative h-1 w-full rounded-full bg-muted">
          <SliderPrimitive.Indicator data-slot="slider-range" className="rounded-full bg-primary" />
          {values.map((_, index) => (
            <SliderPrimitive.Thumb
              key={index}
              index={index}
              data-slot="slider-thumb"
              getAriaLabel={getAriaLabel}
              getAriaValueText={getAriaValueText}
              className={cn(
                "relative block size-3 rounded-full bg-white shadow outline-none",
                "after:absolute after:-inset-2 after:content-['']",
                "focus-visible:ring-2 focus-visible:ring-ring/60",
              )}
            />
          ))}
        </SliderPrimitive.Track>
      </SliderPrimitive.Control>
    </SliderPrimitive.Root>
  );
}
