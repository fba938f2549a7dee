import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import App from "./App";
import { AppRoutes } from "./AppRoutes";
import { LanguageProvider } from "./i18n/LanguageProvider";
import { ToastProvider } from "./components/ui/toast";
import { RunProvider } from "./screens/library/RunProvider";
import { copyrightLine, SplashScreen } from "./components/SplashScreen";
import { installFakeBridge, removeFakeBridge } from "./test/fakeBridge";

beforeEach(() => {
  const bridge = installFakeBridge();
  bridge.answer("get_platform_info", "linux");
  bridge.answer("is_window_maximized", false);
});
afterEach(() => {
  removeFakeBridge();
  vi.useRealTimers();
  window.history.replaceState(null, "", "/");
});

const splash = () => document.querySelector(".splash-container");

describe("splash", () => {
  it("fades in, shows, fades out and leaves the frame after 3 s", () => {
    vi.useFakeTimers();
    render(<App />);
    expect(splash()).toHaveAttribute("data-phase", "fadeIn");
    // The screens mount at once beneath it.
    expect(document.querySelector("[data-screen=library]")).not.toBeNull();
    act(() => vi.advanceTimersByTime(100));
    expect(splash()).toHaveAttribute("data-phase", "show");
    act(() => vi.advanceTimersByTime(2400));
    expect(splash()).toHaveAttribute("data-phase", "fadeOut");
    act(() => vi.advanceTimersByTime(499));
    expect(splash()).not.toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(splash()).toBeNull();
    expect(document.querySelector("[data-screen=library]")).not.toBeNull();
  });

  it("shows this year in place of the first 2024", () => {
    expect(copyrightLine("© 2024 Velto", new Date(2031, 5, 1))).toBe("© 2031 Velto");
    expect(copyrightLine("2024-2024", new Date(2031, 5, 1))).toBe("2031-2024");
    expect(copyrightLine("Velto", new Date(2031, 5, 1))).toBe("Velto");
  });

  it("renders the year from the clock and calls back only when done", () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date(2031, 0, 15));
    const done = vi.fn();
    const { unmount } = render(
      <LanguageProvider>
        <SplashScreen onComplete={done} />
      </LanguageProvider>,
    );
    expect(screen.getByText("© 2031 Velto")).toBeInTheDocument();
    expect(screen.getByAltText("Velto Logo")).toHaveAttribute("src", "/logo.png");
    act(() => vi.advanceTimersByTime(2999));
    expect(done).not.toHaveBeenCalled();
    unmount();
    act(() => vi.advanceTimersByTime(10));
    expect(done).not.toHaveBeenCalled();
  });
});

function renderRoutes(path: string) {
  return render(
    <ToastProvider>
      <LanguageProvider>
        <RunProvider>
          <MemoryRouter initialEntries={[path]}>
            <AppRoutes />
          </MemoryRouter>
        </RunProvider>
      </LanguageProvider>
    </ToastProvider>,
  );
}

const screenName = () => document.querySelector("main [data-screen]")?.getAttribute("data-screen") ?? null;

describe("routes", () => {
  it.each([
    ["/", "library"],
    ["/library", "library"],
    ["/settings", "settings"],
    ["/settings?id=3", "settings"],
    ["/logs", "logs"],
    ["/logs?id=3", "logs"],
    ["/elsewhere", null],
  ])("%s shows %s", (path, name) => {
    renderRoutes(path);
    expect(screenName()).toBe(name);
    expect(document.querySelector("nav")).not.toBeNull();
  });

  it("hands the settings screen its profile id", () => {
    renderRoutes("/settings?id=3");
    expect(document.querySelector("[data-screen=settings]")).toHaveAttribute("data-profile-id", "3");
  });

  it("keeps the library screen mounted between / and /library", () => {
    renderRoutes("/");
    const before = document.querySelector("[data-screen=library]");
    fireEvent.click(screen.getByTitle("Image Library"));
    expect(document.querySelector("[data-screen=library]")).toBe(before);
  });

  it("starts from the window's address", () => {
    // The splash's steps stay on the fake clock, not firing after the file is done.
    vi.useFakeTimers();
    window.history.replaceState(null, "", "/settings");
    render(<App />);
    expect(screenName()).toBe("settings");
  });

  it("blocks the context menu everywhere while mounted", () => {
    const { unmount } = renderRoutes("/");
    const input = document.createElement("input");
    document.body.appendChild(input);
    const event = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    input.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
    unmount();
    const after = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    input.dispatchEvent(after);
    expect(after.defaultPrevented).toBe(false);
    input.remove();
  });
});
