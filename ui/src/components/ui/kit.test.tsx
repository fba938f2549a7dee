import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { LanguageProvider } from "../../i18n/LanguageProvider";
import { Pagination } from "./pagination";
import { Dialog, DialogContent, DialogTitle } from "./dialog";
import { Button } from "./button";

function renderPager(currentPage: number, totalPages: number) {
  const onPageChange = vi.fn();
  const view = render(
    <LanguageProvider>
      <Pagination currentPage={currentPage} totalPages={totalPages} onPageChange={onPageChange} />
    </LanguageProvider>,
  );
  return { ...view, onPageChange };
}

describe("Pagination", () => {
  it.each([0, 1])("shows nothing for %d pages", (pages) => {
    const { container } = renderPager(1, pages);
    expect(container).toBeEmptyDOMElement();
  });

  it.each([
    [1, 3, true, false],
    [2, 3, false, false],
    [3, 3, false, true],
  ])("on page %d of %d: previous disabled %s, next disabled %s", (page, pages, prevOff, nextOff) => {
    renderPager(page, pages);
    expect(screen.getByRole("button", { name: "Previous" }).hasAttribute("disabled")).toBe(prevOff);
    expect(screen.getByRole("button", { name: "Next" }).hasAttribute("disabled")).toBe(nextOff);
  });

  it("asks for the neighbouring pages", () => {
    const { onPageChange } = renderPager(2, 3);
    fireEvent.click(screen.getByRole("button", { name: "Previous" }));
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    expect(onPageChange.mock.calls).toEqual([[1], [3]]);
  });
});

describe("Dialog", () => {
  it("shows nothing while closed", () => {
    render(
      <Dialog open={false} onOpenChange={() => {}}>
        <DialogContent>
          <DialogTitle>Hidden</DialogTitle>
        </DialogContent>
      </Dialog>,
    );
    expect(screen.queryByText("Hidden")).toBeNull();
  });

  it("asks every open dialog to close on Escape", () => {
    const first = vi.fn();
    const second = vi.fn();
    const closed = vi.fn();
    render(
      <>
        <Dialog open onOpenChange={first}>
          <DialogContent>One</DialogContent>
        </Dialog>
        <Dialog open onOpenChange={second}>
          <DialogContent>Two</DialogContent>
        </Dialog>
        <Dialog open={false} onOpenChange={closed}>
          <DialogContent>Three</DialogContent>
        </Dialog>
      </>,
    );
    fireEvent.keyDown(document, { key: "Escape" });
    expect(first).toHaveBeenCalledWith(false);
    expect(second).toHaveBeenCalledWith(false);
    expect(closed).not.toHaveBeenCalled();
  });

  it("asks to close from the overlay and the close button, and not from inside the panel", () => {
    const onOpenChange = vi.fn();
    render(
      <Dialog open onOpenChange={onOpenChange}>
        <DialogContent>
          <DialogTitle>Title</DialogTitle>
        </DialogContent>
      </Dialog>,
    );
    fireEvent.click(screen.getByText("Title"));
    expect(onOpenChange).not.toHaveBeenCalled();
    fireEvent.click(document.querySelector("[data-dialog-overlay]")!);
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(onOpenChange.mock.calls).toEqual([[false], [false]]);
  });

  it("leaves out the close button when asked", () => {
    render(
      <Dialog open onOpenChange={() => {}}>
        <DialogContent showCloseButton={false}>Body</DialogContent>
      </Dialog>,
    );
    expect(screen.queryByRole("button", { name: "Close" })).toBeNull();
  });

  it("hides the panel when show turns false", () => {
    const { rerender } = render(
      <Dialog open onOpenChange={() => {}}>
        <DialogContent>Body</DialogContent>
      </Dialog>,
    );
    expect(screen.getByRole("dialog")).toHaveAttribute("data-state", "open");
    rerender(
      <Dialog open onOpenChange={() => {}}>
        <DialogContent show={false}>Body</DialogContent>
      </Dialog>,
    );
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("Button", () => {
  it("lets the caller's classes win over the variant's", () => {
    render(
      <Button variant="outline" size="sm" className="h-7 border-red-300">
        Confirm
      </Button>,
    );
    const button = screen.getByRole("button", { name: "Confirm" });
    expect(button).toHaveClass("h-7", "border-red-300");
    expect(button).not.toHaveClass("h-9", "border-apple-border");
  });
});
