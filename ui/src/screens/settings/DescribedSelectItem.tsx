import { forwardRef, type ComponentPropsWithoutRef, type ElementRef } from "react";
import * as SelectPrimitive from "@radix-ui/react-select";
import { Check } from "lucide-react";
import { cn } from "../../lib/cn";

export interface DescribedSelectItemProps extends ComponentPropsWithoutRef<typeof SelectPrimitive.Item> {
  label: string;
  description: string;
}

/**
 * A select option with a line of description under its label. Only the
 * label is the option's text, so the closed select shows just the label.
 */
export const DescribedSelectItem = forwardRef<ElementRef<typeof SelectPrimitive.Item>, DescribedSelectItemProps>(
  function DescribedSelectItem({ className, label, description, ...props }, ref) {
    return (
      <SelectPrimitive.Item
        ref={ref}
        className={cn(
          "relative flex w-full cursor-default select-none flex-col items-start rounded-sm py-1.5 pl-8 pr-2 text-sm outline-none",
          "focus:bg-apple-gray data-[disabled]:pointer-events-none data-[disabled]:opacity-50",
          className,
        )}
        {...props}
      >
        <span className="absolute left-2 top-2 flex h-4 w-4 items-center justify-center">
          <SelectPrimitive.ItemIndicator>
            <Check className="h-4 w-4 text-apple-blue" />
          </SelectPrimitive.ItemIndicator>
        </span>
        <span className="font-medium">
          <SelectPrimitive.ItemText>{label}</SelectPrimitive.ItemText>
        </span>
        <span className="text-sm text-apple-secondary">{description}</span>
      </SelectPrimitive.Item>
    );
  },
);
