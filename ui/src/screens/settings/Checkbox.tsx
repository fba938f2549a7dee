import { forwardRef, type ComponentPropsWithoutRef, type ElementRef } from "react";
import * as CheckboxPrimitive from "@radix-ui/react-checkbox";
import { cn } from "../../lib/cn";

export interface CheckboxProps
  extends Omit<ComponentPropsWithoutRef<typeof CheckboxPrimitive.Root>, "checked" | "onCheckedChange"> {
  checked: boolean;
  onCheckedChange?: (checked: boolean) => void;
}

/** A round check box: a blue disc with a white dot when checked. */
export const Checkbox = forwardRef<ElementRef<typeof CheckboxPrimitive.Root>, CheckboxProps>(function Checkbox(
  { className, checked, onCheckedChange, ...props },
  ref,
) {
  return (
    <CheckboxPrimitive.Root
      ref={ref}
      checked={checked}
      onCheckedChange={(value) => onCheckedChange?.(value === true)}
      className={cn(
        "peer flex h-4 w-4 shrink-0 items-center justify-center rounded-full border-2 border-[rgb(156_163_175)] bg-white",
        "data-[state=checked]:border-[#3b82f6] data-[state=checked]:bg-[#3b82f6]",
        "focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-apple-blue focus-visible:ring-offset-2",
        "disabled:cursor-not-allowed disabled:opacity-50",
        className,
      )}
      {...props}
    >
      <CheckboxPrimitive.Indicator className="h-1.5 w-1.5 rounded-full bg-white" />
    </CheckboxPrimitive.Root>
  );
});
