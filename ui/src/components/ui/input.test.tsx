import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { Input, stepValue } from "./input";

describe("number steppers", () => {
  it.each([
    // value, step, min, max, direction, result
    ["5", undefined, undefined, undefined, 1, 6],
    ["5", undefined, undefined, undefined, -1, 4],
    ["5", "0", undefined, undefined, 1, 6],
    ["5", "abc", undefined, undefined, 1, 6],
    ["1.5", "0.5", undefined, undefined, 1, 2],
    ["150", undefined, undefined, "100", 1, null],
    ["150", undefined, undefined, "100", -1, null],
    ["abc", undefined, "1", undefined, 1, 1],
    [undefined, undefined, "1", undefined, -1, null],
    ["100", "10", "0", "100", 1, null],
    ["100", "10", "0", "100", -1, 90],
    ["0", undefined, "0", undefined, -1, null],
    [7, 2, 0, 10, 1, 9],
  ] as const)("%j step %j in [%j, %j] going %d gives %j", (value, step, min, max, direction, result) => {
    expect(stepValue(value, step, min, max, direction)).toBe(result);
  });

  it("reports a step as a change event with the text, name and type", () => {
    const onChange = vi.fn();
    render(<Input type="number" name="dpi" value="72" onChange={onChange} max="100" />);
    fireEvent.click(screen.getByLabelText("Increase"));
    expect(onChange).toHaveBeenCalledTimes(1);
    expect(onChange.mock.calls[0][0].target).toEqual({ value: "73", name: "dpi", type: "number" });
  });

  it("does nothing when the step leaves the bounds", () => {
    const onChange = vi.fn();
    render(<Input type="number" value="150" onChange={onChange} max="100" />);
    fireEvent.click(screen.getByLabelText("Increase"));
    fireEvent.click(screen.getByLabelText("Decrease"));
    expect(onChange).not.toHaveBeenCalled();
  });

  it("disables both steppers with the field and sizes the box from the caller's classes", () => {
    const { container } = render(<Input type="number" value="1" onChange={() => {}} disabled className="w-24 text-right" />);
    expect(screen.getByLabelText("Increase")).toBeDisabled();
    expect(screen.getByLabelText("Decrease")).toBeDisabled();
    const box = container.firstElementChild!;
    expect(box).toHaveClass("w-24");
    expect(box).not.toHaveClass("w-full");
    expect(screen.getByRole("spinbutton")).toHaveClass("text-right");
  });

  it("renders other types as one plain field", () => {
    render(<Input type="text" value="x" onChange={() => {}} />);
    expect(screen.getByRole("textbox")).toHaveValue("x");
    expect(screen.queryByLabelText("Increase")).toBeNull();
  });
});
