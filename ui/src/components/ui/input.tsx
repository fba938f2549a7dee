import { forwardRef, type ChangeEvent, type InputHTMLAttributes } from "react";
import { ChevronDown, ChevronUp } from "lucide-react";
import { cn } from "../../lib/cn";

export type InputProps = InputHTMLAttributes<HTMLInputElement>;

const FIELD =
  "h-10 w-full rounded-md border border-apple-border bg-white px-3 py-2 text-sm placeholder:text-apple-secondary " +
  "focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-apple-blue disabled:cursor-not-allowed disabled:opacity-50";

type Bound = InputProps["min"];

function readNumber(text: unknown): number {
  const n = parseFloat(String(text ?? ""));
  return Number.isNaN(n) ? 0 : n;
}

/**
 * The value a stepper would give, or null when it falls outside the bounds.
 * Text that is not a number counts as 0; a missing or zero step counts as 1.
 */
export function stepValue(
  value: unknown,
  step: Bound,
  min: Bound,
  max: Bound,
  direction: 1 | -1,
): number | null {
  const stepNumber = parseFloat(String(step ?? ""));
  const by = !stepNumber ? 1 : stepNumber;
  const candidate = readNumber(value) + direction * by;
  const low = min === undefined || min === "" ? -Infinity : parseFloat(String(min));
  const high = max === undefined || max === "" ? Infinity : parseFloat(String(max));
  return low <= candidate && candidate <= high ? candidate : null;
}

// Only the fields a change handler reads: the new text, the name and the type.
function stepEvent(value: number, name: string | undefined): ChangeEvent<HTMLInputElement> {
  const target = { value: String(value), name: name ?? "", type: "number" };
  return { target, currentTarget: target } as unknown as ChangeEvent<HTMLInputElement>;
}

// Width and height utilities the caller gives belong to the box around a
// number field, not to the field inside it.
function isBoxSize(cls: string): boolean {
  return /^(?:[a-z0-9-]+:)*!?-?(?:w|h|min-w|max-w|min-h|max-h|size)-/.test(cls);
}

const NumberInput = forwardRef<HTMLInputElement, InputProps>(function NumberInput(
  { className, value, onChange, min, max, step, disabled, name, ...props },
  ref,
) {
  const classes = (className ?? "").split(/\s+/).filter(Boolean);
  const boxClasses = classes.filter(isBoxSize);
  const fieldClasses = classes.filter((c) => !isBoxSize(c));
  const stepBy = (direction: 1 | -1) => {
    const next = stepValue(value, step, min, max, direction);
    if (next !== null) onChange?.(stepEvent(next, name));
  };
  return (
    <div
      className={cn(
        "flex h-10 w-full items-stretch overflow-hidden rounded-md border border-apple-border bg-white",
        "focus-within:ring-2 focus-within:ring-apple-blue",
        disabled && "cursor-not-allowed opacity-50",
        ...boxClasses,
      )}
    >
      <input
        ref={ref}
        type="number"
        value={value}
        onChange={onChange}
        min={min}
        max={max}
        step={step}
        name={name}
        disabled={disabled}
        className={cn(
          "no-spinner min-w-0 flex-1 bg-transparent px-3 py-2 text-sm placeholder:text-apple-secondary",
          "focus:outline-none disabled:cursor-not-allowed",
          ...fieldClasses,
        )}
        {...props}
      />
      <div className="flex w-8 flex-col border-l border-apple-border">
        <button
          type="button"
          tabIndex={-1}
          aria-label="Increase"
          disabled={disabled}
          onClick={() => stepBy(1)}
          className="flex flex-1 items-center justify-center text-apple-secondary hover:bg-apple-gray disabled:pointer-events-none"
        >
          <ChevronUp className="h-4 w-4" />
        </button>
        <button
          type="button"
          tabIndex={-1}
          aria-label="Decrease"
          disabled={disabled}
          onClick={() => stepBy(-1)}
          className="flex flex-1 items-center justify-center border-t border-apple-border text-apple-secondary hover:bg-apple-gray disabled:pointer-events-none"
        >
          <ChevronDown className="h-4 w-4" />
        </button>
      </div>
    </div>
  );
});

export const Input = forwardRef<HTMLInputElement, InputProps>(function Input({ type, className, ...props }, ref) {
  if (type === "number") return <NumberInput ref={ref} className={className} {...props} />;
  return <input ref={ref} type={type} className={cn(FIELD, className)} {...props} />;
});
