import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "./select";

function renderSelect(value: string | undefined, onValueChange = vi.fn()) {
  render(
    <Select value={value} onValueChange={onValueChange}>
      <SelectTrigger aria-label="Format">
        <SelectValue placeholder="Choose a format" />
      </SelectTrigger>
      <SelectContent>
        <SelectItem value="jpg">JPEG</SelectItem>
        <SelectItem value="png">PNG</SelectItem>
        <SelectItem value="gif" disabled>
          GIF
        </SelectItem>
      </SelectContent>
    </Select>,
  );
  return onValueChange;
}

describe("select field", () => {
  it("shows the placeholder until a value is chosen", () => {
    renderSelect(undefined);
    expect(screen.getByRole("combobox", { name: "Format" })).toHaveTextContent("Choose a format");
  });

  it("lists the items and reports the chosen value as text", () => {
    const onValueChange = renderSelect("jpg");
    expect(screen.getByRole("combobox")).toHaveTextContent("JPEG");
    fireEvent.keyDown(screen.getByRole("combobox"), { key: "Enter" });
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(["JPEG", "PNG", "GIF"]);
    expect(screen.getByRole("option", { name: "GIF" })).toHaveAttribute("data-disabled");
    fireEvent.click(screen.getByRole("option", { name: "PNG" }));
    expect(onValueChange).toHaveBeenCalledWith("png");
  });
});
