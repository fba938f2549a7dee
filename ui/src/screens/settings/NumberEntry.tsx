import { useState } from "react";
import { Input, type InputProps } from "../../components/ui/input";

export interface NumberEntryProps extends Omit<InputProps, "type" | "value" | "onChange"> {
  value: number;
  /** Turns the typed text into the field's value; called at every change. */
  parse: (text: string) => number;
  onValueChange: (value: number) => void;
}

/**
 * A number field that keeps the text being typed. Its value is parsed from
 * the text at every change, but the field goes on showing the text itself as
 * long as it still gives that value: were it to show the parsed value at
 * once, an emptied field would refill with the fallback (24, say) and the
 * next digits would land after it, and a lone "-" would vanish. Once the
 * field loses focus, or its value changes from elsewhere, it shows the value.
 */
export function NumberEntry({ value, parse, onValueChange, onBlur, ...props }: NumberEntryProps) {
  const [draft, setDraft] = useState<string | null>(null);
  // A browser reports a number field holding "-" or "1e" as "", so a draft
  // of "" leaves such text alone in the field.
  const shown = draft !== null && Object.is(parse(draft), value) ? draft : String(value ?? "");
  return (
    <Input
      {...props}
      type="number"
      value={shown}
      onChange={(e) => {
        setDraft(e.target.value);
        onValueChange(parse(e.target.value));
      }}
      onBlur={(e) => {
        setDraft(null);
        onBlur?.(e);
      }}
    />
  );
}
