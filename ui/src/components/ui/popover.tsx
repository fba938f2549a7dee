import {
  forwardRef,
  useCallback,
  useState,
  type ComponentPropsWithoutRef,
  type ElementRef,
  type ReactNode,
} from "react";
import * as PopoverPrimitive from "@radix-ui/react-popover";
import { cn } from "../../lib/cn";

export interface PopoverRenderProps {
  close: () => void;
}

export interface PopoverProps {
  children: ReactNode | ((props: PopoverRenderProps) => ReactNode);
  className?: string;
}

/** A popover; a function child gets `close` to shut it, e.g. after a choice. */
export function Popover({ children, className }: PopoverProps) {
  const [open, setOpen] = useState(false);
  const close = useCallback(() => setOpen(false), []);
  return (
    <PopoverPrimitive.Root open={open} onOpenChange={setOpen}>
      <div className={cn("relative", className)}>
        {typeof children === "function" ? children({ close }) : children}
      </div>
    </PopoverPrimitive.Root>
  );
}

export const PopoverButton = forwardRef<
  ElementRef<typeof PopoverPrimitive.Trigger>,
  ComponentPropsWithoutRef<typeof PopoverPrimitive.Trigger>
>(function PopoverButton(props, ref) {
  return <PopoverPrimitive.Trigger ref={ref} {...props} />;
});

export const PopoverPanel = forwardRef<
  ElementRef<typeof PopoverPrimitive.Content>,
  ComponentPropsWithoutRef<typeof PopoverPrimitive.Content>
>(function PopoverPanel({ className, side = "bottom", align = "center", sideOffset = 4, ...props }, ref) {
  return (
    <PopoverPrimitive.Content
      ref={ref}
      side={side}
      align={align}
      sideOffset={sideOffset}
      className={cn(
        "z-50 rounded-lg border border-apple-border bg-white p-2 shadow-lg outline-none",
        "data-[state=open]:animate-in data-[state=open]:fade-in-0 data-[state=open]:slide-in-from-bottom-1",
        "data-[state=open]:duration-200 data-[state=open]:ease-out",
        "data-[state=closed]:animate-out data-[state=closed]:fade-out-0 data-[state=closed]:slide-out-to-bottom-1",
        "data-[state=closed]:duration-150 data-[state=closed]:ease-in",
        className,
      )}
      {...props}
    />
  );
});
