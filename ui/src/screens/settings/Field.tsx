import type { HTMLAttributes, ReactNode } from "react";
import { Label } from "../../components/ui/label";

export interface FieldProps extends Omit<HTMLAttributes<HTMLDivElement>, "className"> {
  label: ReactNode;
  /** The control the label names; a control named by its own aria-label leaves it out. */
  htmlFor?: string;
  children: ReactNode;
}

/** One row of a settings form: a label over its control and any notes below it. */
export function Field({ label, htmlFor, children, ...props }: FieldProps) {
  return (
    <div className="space-y-2" {...props}>
      <Label htmlFor={htmlFor}>{label}</Label>
      {children}
    </div>
  );
}
