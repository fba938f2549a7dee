import {
  createContext,
  forwardRef,
  useContext,
  useEffect,
  type HTMLAttributes,
  type ReactNode,
} from "react";
import { createPortal } from "react-dom";
import { Presence } from "@radix-ui/react-presence";
import { X } from "lucide-react";
import { cn } from "../../lib/cn";

type OpenChange = (open: boolean) => void;

const DialogContext = createContext<OpenChange | undefined>(undefined);

export interface DialogProps {
  open: boolean;
  onOpenChange?: OpenChange;
  children?: ReactNode;
}

/**
 * A modal dialog, shown only while `open`. Escape anywhere in the document
 * and a click on the overlay both ask to close it through `onOpenChange`.
 */
export function Dialog({ open, onOpenChange, children }: DialogProps) {
  useEffect(() => {
    if (!open) return;
    const onKeyDown = (e: KeyboardEvent) => {
      if (e.key === "Escape") onOpenChange?.(false);
    };
    document.addEventListener("keydown", onKeyDown);
    return () => document.removeEventListener("keydown", onKeyDown);
  }, [open, onOpenChange]);

  if (!open) return null;
  return createPortal(
    <DialogContext.Provider value={onOpenChange}>
      <DialogOverlay onClick={() => onOpenChange?.(false)} />
      {children}
    </DialogContext.Provider>,
    document.body,
  );
}

export function DialogOverlay({ className, ...props }: HTMLAttributes<HTMLDivElement>) {
  return (
    <div
      data-dialog-overlay=""
      className={cn("fixed inset-0 z-40", className)}
      style={{ backgroundColor: "rgba(0, 0, 0, 0.5)" }}
      {...props}
    />
  );
}

export interface DialogContentProps extends HTMLAttributes<HTMLDivElement> {
  show?: boolean;
  showCloseButton?: boolean;
}

export const DialogContent = forwardRef<HTMLDivElement, DialogContentProps>(function DialogContent(
  { show = true, showCloseButton = true, className, children, ...props },
  ref,
) {
  const onOpenChange = useContext(DialogContext);
  return (
    <div className="pointer-events-none fixed inset-0 z-50 flex items-center justify-center p-4 sm:p-0">
      <Presence present={show}>
        <div
          ref={ref}
          role="dialog"
          aria-modal="true"
          data-state={show ? "open" : "closed"}
          className={cn(
            "pointer-events-auto relative w-full max-w-lg rounded-lg bg-white px-6 pb-6 pt-4 shadow-lg",
            "data-[state=open]:animate-in data-[state=open]:fade-in-0 data-[state=open]:zoom-in-95",
            "data-[state=open]:duration-300 data-[state=open]:ease-out",
            "data-[state=closed]:animate-out data-[state=closed]:fade-out-0 data-[state=closed]:zoom-out-95",
            "data-[state=closed]:duration-200 data-[state=closed]:ease-in",
            className,
          )}
          {...props}
        >
          {children}
          {showCloseButton && (
            <button
              type="button"
              onClick={() => onOpenChange?.(false)}
              className="absolute right-4 top-4 rounded-full p-1 text-apple-secondary transition-colors hover:bg-apple-gray hover:text-apple-text focus:outline-none focus-visible:ring-2 focus-visible:ring-apple-blue"
            >
              <X className="h-4 w-4" />
              <span className="sr-only">Close</span>
            </button>
          )}
        </div>
      </Presence>
    </div>
  );
});

export function DialogHeader({ className, ...props }: HTMLAttributes<HTMLDivElement>) {
  return <div className={cn("mb-6 flex flex-col gap-1.5 text-center sm:text-left", className)} {...props} />;
}

export function DialogFooter({ className, ...props }: HTMLAttributes<HTMLDivElement>) {
  return <div className={cn("flex flex-row justify-end gap-3", className)} {...props} />;
}

export function DialogTitle({ className, ...props }: HTMLAttributes<HTMLHeadingElement>) {
  return <h3 className={cn("mt-2 text-lg font-semibold text-apple-text", className)} {...props} />;
}

export function DialogDescription({ className, ...props }: HTMLAttributes<HTMLParagraphElement>) {
  return <p className={cn("mt-2 text-sm text-gray-500", className)} {...props} />;
}
