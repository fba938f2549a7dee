import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { ToastProvider, useToastContext, type ToastContextValue } from "./toast";

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date("2026-03-01T10:00:00.000Z"));
});
afterEach(() => vi.useRealTimers());

function renderToasts() {
  const ctx: { current?: ToastContextValue } = {};
  function Grab() {
    ctx.current = useToastContext();
    return null;
  }
  render(
    <ToastProvider>
      <Grab />
    </ToastProvider>,
  );
  return ctx as { current: ToastContextValue };
}

const toast = (title: string) => screen.queryByText(title)?.closest("[role=status]") ?? null;
const advance = (ms: number) => act(() => vi.advanceTimersByTime(ms));

describe("toasts", () => {
  it("appear 10 ms after being added, fade at their time and leave 300 ms later", () => {
    const ctx = renderToasts();
    act(() => void ctx.current.showSuccess("Saved", "All good"));
    expect(toast("Saved")).toHaveAttribute("data-visible", "false");
    expect(screen.getByText("All good")).toBeInTheDocument();
    advance(10);
    expect(toast("Saved")).toHaveAttribute("data-visible", "true");
    advance(1990);
    expect(toast("Saved")).toHaveAttribute("data-visible", "false");
    advance(299);
    expect(toast("Saved")).not.toBeNull();
    advance(1);
    expect(toast("Saved")).toBeNull();
  });

  it.each([
    ["showSuccess", 2000],
    ["showError", 3000],
    ["showWarning", 2000],
    ["showInfo", 2000],
  ] as const)("%s lasts %d ms", (shortcut, duration) => {
    const ctx = renderToasts();
    act(() => void ctx.current[shortcut]("Note"));
    advance(duration - 1);
    expect(toast("Note")).toHaveAttribute("data-visible", "true");
    advance(1);
    expect(toast("Note")).toHaveAttribute("data-visible", "false");
    advance(300);
    expect(toast("Note")).toBeNull();
  });

  it("close at once from the close button and are removed 300 ms later", () => {
    const ctx = renderToasts();
    act(() => void ctx.current.showError("Failed"));
    advance(10);
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(toast("Failed")).toHaveAttribute("data-visible", "false");
    advance(300);
    expect(toast("Failed")).toBeNull();
  });

  it("added in the same millisecond each keep their own id and timer", () => {
    const ctx = renderToasts();
    const ids: string[] = [];
    act(() => {
      ids.push(ctx.current.showError("First"));
      ids.push(ctx.current.showSuccess("Second"));
    });
    expect(new Set(ids).size).toBe(2);
    expect(ids[0]).toBe(String(Date.now()));
    // The oldest is on top.
    const titles = screen.getAllByRole("status").map((el) => el.querySelector("p")!.textContent);
    expect(titles).toEqual(["First", "Second"]);
    advance(2300);
    expect(toast("Second")).toBeNull();
    expect(toast("First")).not.toBeNull();
    advance(1000);
    expect(toast("First")).toBeNull();
  });

  it("show their message only when given", () => {
    const ctx = renderToasts();
    act(() => void ctx.current.showInfo("Only a title"));
    expect(toast("Only a title")!.querySelectorAll("p")).toHaveLength(1);
  });
});
