import type { InputHTMLAttributes } from "react";
import { cn } from "../../lib/cn";

export interface SliderProps extends Omit<InputHTMLAttributes<HTMLInputElement>, "value" | "onChange" | "min" | "max" | "step"> {
  value: number;
  onValueChange: (value: number) => void;
  min?: number;
  max?: number;
  step?: number;
  showValue?: boolean;
  unit?: string;
}

/**
 * A range input with the number it stands at beside it. A value that is not
 * a number shows (and places the thumb) as the minimum.
 */
export function Slider({
  value,
  onValueChange,
  min = 0,
  max = 100,
  step = 1,
  showValue = true,
  unit = "",
  disabled,
  className,
  ...props
}: SliderProps) {
  const shown = typeof value === "number" && !Number.isNaN(value) ? value : min;
  const text = shown.toFixed(step < 1 ? 1 : 0);
  return (
    <div className={cn("flex h-10 items-center gap-3", className)}>
      <input
        type="range"
        className={cn("slider-input flex-1", disabled && "cursor-not-allowed opacity-50")}
        min={min}
        max={max}
        step={step}
        value={shown}
        disabled={disabled}
        onChange={(e) => {
          const next = parseFloat(e.target.value);
          if (!Number.isNaN(next)) onValueChange(next);
        }}
        {...props}
      />
      {showValue && (
        <div className="min-w-[60px] text-right">
          <span className="text-sm font-medium tabular-nums text-apple-text">{text}</span>
          {unit !== "" && <span className="text-apple-secondary">{unit}</span>}
        </div>
      )}
    </div>
  );
}
