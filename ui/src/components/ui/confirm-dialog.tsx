import type { ReactNode } from "react";
import { Button } from "./button";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "./dialog";

/** The red outline of a button that deletes something. */
export const RED_OUTLINE =
  "border-[rgb(254_202_202)] bg-[rgb(254_242_242)] text-[rgb(220_38_38)] hover:bg-[rgb(254_226_226)]";

export interface ConfirmDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: ReactNode;
  description: ReactNode;
  cancelText: ReactNode;
  confirmText: ReactNode;
  onConfirm: () => void;
}

/** Asks before a deletion: Cancel just closes, the red button goes ahead. */
export function ConfirmDialog({ open, onOpenChange, title, description, cancelText, confirmText, onConfirm }: ConfirmDialogProps) {
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent>
        <DialogHeader>
          <DialogTitle>{title}</DialogTitle>
          <DialogDescription>{description}</DialogDescription>
        </DialogHeader>
        <DialogFooter>
          <Button variant="outline" onClick={() => onOpenChange(false)}>
            {cancelText}
          </Button>
          <Button variant="outline" className={RED_OUTLINE} onClick={onConfirm}>
            {confirmText}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
