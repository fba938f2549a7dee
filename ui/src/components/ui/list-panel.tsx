import type { ComponentType, LiHTMLAttributes, ReactNode } from "react";
import { Trash2, TriangleAlert } from "lucide-react";
import { cn } from "../../lib/cn";
import { Button, type ButtonProps } from "./button";

/** The bar above a screen's side list that holds its small action buttons. */
export function ListPanelHeader({ children }: { children: ReactNode }) {
  return (
    <div className="flex h-[60px] shrink-0 items-center justify-between border-b border-apple-border px-3">
      {children}
    </div>
  );
}

export interface PanelIconButtonProps extends Omit<ButtonProps, "title" | "aria-label" | "children"> {
  /** Shown as the tooltip and read out as the button's name. */
  label: string;
  icon: ComponentType<{ className?: string }>;
}

/** A small outlined button that shows only an icon; its label names it. */
export function PanelIconButton({ label, icon: Icon, ...props }: PanelIconButtonProps) {
  return (
    <Button variant="outline" size="icon" className="h-8 w-8" title={label} aria-label={label} {...props}>
      <Icon className="h-4 w-4" />
    </Button>
  );
}

/** What a side list shows when it has no entries: a faded icon over a line of text. */
export function EmptyListNote({ icon: Icon, text }: { icon: ComponentType<{ className?: string }>; text: string }) {
  return (
    <div className="flex flex-col items-center justify-center gap-2 py-10 text-apple-secondary">
      <Icon className="h-8 w-8 opacity-50" />
      <p className="text-sm">{text}</p>
    </div>
  );
}

/**
 * What a side list shows while its screen's data could not be loaded: a
 * heading in the page's words over the failure's own text, which for the
 * store names its file and what to do. It stays until a load succeeds.
 */
export function LoadFailureNote({ heading, text }: { heading: string; text: string }) {
  return (
    <div
      role="alert"
      className="m-3 flex gap-2 rounded border border-[rgb(254_202_202)] bg-[rgb(254_242_242)] p-3 text-[rgb(185_28_28)]"
      data-load-failure=""
    >
      <TriangleAlert className="mt-0.5 h-4 w-4 shrink-0" />
      <div className="min-w-0">
        <p className="text-sm font-medium">{heading}</p>
        <p className="mt-1 text-xs [overflow-wrap:anywhere]" data-part="failure">
          {text}
        </p>
      </div>
    </div>
  );
}

export interface ListRowProps extends Omit<LiHTMLAttributes<HTMLLIElement>, "className" | "aria-current"> {
  /** The entry the screen shows: marked and tinted. */
  chosen: boolean;
  /** Names the row's delete button. */
  deleteLabel: string;
  onDelete: () => void;
  /** The button that opens the entry. */
  children: ReactNode;
}

/** One entry of a side list: its open button and a red delete button beside it. */
export function ListRow({ chosen, deleteLabel, onDelete, children, ...props }: ListRowProps) {
  return (
    <li
      aria-current={chosen || undefined}
      className={cn(
        "flex items-center gap-2 border-b border-apple-border p-3",
        chosen ? "bg-[rgb(239_246_255)]" : "bg-white hover:bg-[rgb(249_250_251)]",
      )}
      {...props}
    >
      {children}
      <button
        type="button"
        title={deleteLabel}
        aria-label={deleteLabel}
        className="shrink-0 rounded p-1 text-[rgb(220_38_38)] hover:bg-[rgb(254_242_242)]"
        onClick={onDelete}
      >
        <Trash2 className="h-4 w-4" />
      </button>
    </li>
  );
}

/** The bar above the pane beside a side list: its title, a line on what it shows, and an action. */
export function PaneHeader({ title, subtitle, children }: { title: ReactNode; subtitle: ReactNode; children?: ReactNode }) {
  return (
    <header className="flex h-[60px] shrink-0 items-center justify-between border-b border-apple-border px-4">
      <div className="min-w-0">
        <h2 className="text-base font-semibold text-apple-text">{title}</h2>
        <p className="truncate text-xs text-apple-secondary" data-part="subtitle">
          {subtitle}
        </p>
      </div>
      {children}
    </header>
  );
}
