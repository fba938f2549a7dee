import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { MemoryRouter, Route, Routes, useLocation } from "react-router";
import { LanguageProvider } from "../../i18n/LanguageProvider";
import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../../test/fakeBridge";
import { RESIZED_EVENT } from "../../lib/bridge";
import { UI_SETTINGS_KEY } from "../../lib/uiSettings";
import { AppLayout, activeTab, platformFromUserAgent } from "./AppLayout";

let bridge: FakeBridge;

beforeEach(() => {
  bridge = installFakeBridge();
  bridge.answer("get_platform_info", "linux");
  bridge.answer("is_window_maximized", false);
  bridge.answer("minimize_window", null);
  bridge.answer("close_window", null);
  vi.spyOn(console, "log").mockImplementation(() => {});
});
afterEach(() => {
  removeFakeBridge();
  vi.restoreAllMocks();
});

function Where() {
  const { pathname, search } = useLocation();
  return <p data-testid="where">{pathname + search}</p>;
}

function renderFrame(path = "/") {
  return render(
    <LanguageProvider>
      <MemoryRouter initialEntries={[path]}>
        <AppLayout>
          <Routes>
            <Route path="*" element={<Where />} />
          </Routes>
        </AppLayout>
      </MemoryRouter>
    </LanguageProvider>,
  );
}

const titleBar = () => document.querySelector("header.drag-region");
const called = (name: string) => bridge.calls.filter((c) => c.name === name).length;

describe("title bar", () => {
  it.each([
    ["windows", true],
    ["linux", true],
    ["macos", false],
    ["other", false],
  ])("platform %s: title bar shown %s", async (platform, shown) => {
    bridge.answer("get_platform_info", platform);
    renderFrame();
    await waitFor(() => expect(called("get_platform_info")).toBe(1));
    await act(async () => {});
    expect(titleBar() !== null).toBe(shown);
  });

  it("stays away until the platform is known", () => {
    bridge.defer("get_platform_info");
    renderFrame();
    expect(titleBar()).toBeNull();
  });

  it("falls back to the user agent when the platform call fails", async () => {
    bridge.reject("get_platform_info", "Command get_platform_info not found");
    vi.spyOn(navigator, "userAgent", "get").mockReturnValue("Mozilla/5.0 (X11; Linux x86_64)");
    renderFrame();
    await waitFor(() => expect(titleBar()).not.toBeNull());
  });

  it.each([
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15)", "macos"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "windows"],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", "linux"],
  ])("reads %s as %s", (ua, platform) => {
    expect(platformFromUserAgent(ua)).toBe(platform);
  });

  it("has a drag region with the window buttons exempt from it", async () => {
    renderFrame();
    await waitFor(() => expect(titleBar()).not.toBeNull());
    expect(titleBar()).toHaveTextContent("Velto");
    expect(screen.getByRole("button", { name: "Minimize" }).closest(".no-drag")).not.toBeNull();
  });

  it("minimises and closes through their commands", async () => {
    renderFrame();
    fireEvent.click(await screen.findByRole("button", { name: "Minimize" }));
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    await waitFor(() => expect(called("close_window")).toBe(1));
    expect(called("minimize_window")).toBe(1);
    expect(bridge.calls.find((c) => c.name === "close_window")!.args).toEqual({});
  });

  it("toggles maximise, then reads the state again", async () => {
    let maximized = false;
    bridge.handle("is_window_maximized", () => maximized);
    bridge.handle("toggle_maximize", () => {
      maximized = !maximized;
      return null;
    });
    renderFrame();
    fireEvent.click(await screen.findByRole("button", { name: "Maximize" }));
    expect(await screen.findByRole("button", { name: "Restore" })).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Restore" }));
    expect(await screen.findByRole("button", { name: "Maximize" })).toBeInTheDocument();
  });

  it("follows the window's resized event for the maximise sign", async () => {
    let maximized = false;
    bridge.handle("is_window_maximized", () => maximized);
    const { unmount } = renderFrame();
    await screen.findByRole("button", { name: "Maximize" });
    await waitFor(() => expect(bridge.listeners(RESIZED_EVENT)).toBe(1));
    maximized = true;
    act(() => bridge.emit(RESIZED_EVENT, { width: 1920, height: 1080 }));
    expect(await screen.findByRole("button", { name: "Restore" })).toBeInTheDocument();
    unmount();
    expect(bridge.listeners(RESIZED_EVENT)).toBe(0);
  });

  it("keeps the old sign when the state cannot be read, and survives a failed subscription", async () => {
    const debug = vi.spyOn(console, "debug").mockImplementation(() => {});
    bridge.reject("is_window_maximized", "Main window not found");
    bridge.failListen("no events");
    renderFrame();
    await screen.findByRole("button", { name: "Maximize" });
    await waitFor(() => expect(debug).toHaveBeenCalledWith("Failed to setup window listeners:", "no events"));
    expect(debug).toHaveBeenCalledWith("Failed to check window maximized state:", "Main window not found");
  });
});

describe("sidebar", () => {
  it.each([
    ["/", "Library"],
    ["/library", "Library"],
    ["/settings?id=3", "Settings"],
    ["/logs", "Logs"],
    ["/elsewhere", "Library"],
  ])("at %s marks %s", (path, label) => {
    expect(activeTab(path.split("?")[0])).toBe(label.toLowerCase());
    renderFrame(path);
    const active = document.querySelector("nav [aria-current=page]");
    expect(active).toHaveTextContent(label);
  });

  it("moves between the screens", () => {
    renderFrame("/");
    fireEvent.click(screen.getByTitle("Processing Logs"));
    expect(screen.getByTestId("where")).toHaveTextContent("/logs");
    fireEvent.click(screen.getByTitle("Settings"));
    expect(screen.getByTestId("where")).toHaveTextContent("/settings");
    fireEvent.click(screen.getByTitle("Image Library"));
    expect(screen.getByTestId("where")).toHaveTextContent("/library");
  });

  it("switches every label from the language menu and stores the choice", async () => {
    renderFrame("/");
    fireEvent.click(screen.getByTitle("Language"));
    const menu = await screen.findByRole("dialog");
    expect([...menu.querySelectorAll("button")].map((b) => b.textContent)).toEqual(["English", "简体中文", "日本語"]);
    fireEvent.click(screen.getByText("日本語"));
    expect(screen.getByTitle("言語")).toHaveTextContent("日本語");
    expect(screen.getByTitle("画像ライブラリ")).toHaveTextContent("ライブラリ");
    expect(screen.getByTitle("処理ログ")).toHaveTextContent("ログ");
    expect(JSON.parse(localStorage.getItem(UI_SETTINGS_KEY)!).language).toBe("ja");
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
  });

  it("opens About with the version line and closes it on Escape", async () => {
    renderFrame("/");
    fireEvent.click(screen.getByTitle("About"));
    const about = await screen.findByRole("dialog");
    expect(about).toHaveTextContent("About Velto");
    expect(screen.getByTestId("about-version")).toHaveTextContent("Version: Version 5.0.1");
    expect(about.querySelectorAll("li")).toHaveLength(6);
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
