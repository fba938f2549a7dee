import { afterEach, describe, expect, it, vi } from "vitest";
import { DEFAULT_UI_SETTINGS, loadUiSettings, saveUiSettings, setUiSetting, UI_SETTINGS_KEY } from "./uiSettings";
import { failStorageWrites } from "../test/storage";

afterEach(() => vi.restoreAllMocks());

const stored = () => JSON.parse(localStorage.getItem(UI_SETTINGS_KEY)!);

describe("stored interface settings", () => {
  it("give the defaults when nothing is stored", () => {
    expect(loadUiSettings()).toEqual(DEFAULT_UI_SETTINGS);
  });

  it("overlay stored fields on the defaults and keep unknown ones", () => {
    localStorage.setItem(UI_SETTINGS_KEY, JSON.stringify({ language: "ja", dpi: 300, extra: 1 }));
    expect(loadUiSettings()).toEqual({ ...DEFAULT_UI_SETTINGS, language: "ja", dpi: 300, extra: 1 });
  });

  it("give the defaults and one console error for text that is not JSON", () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    localStorage.setItem(UI_SETTINGS_KEY, "{");
    expect(loadUiSettings()).toEqual(DEFAULT_UI_SETTINGS);
    expect(error).toHaveBeenCalledTimes(1);
    expect(error.mock.calls[0][0]).toBe("Failed to load settings from localStorage:");
  });

  it("set one field on the whole object, also over unreadable text", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    localStorage.setItem(UI_SETTINGS_KEY, "{");
    setUiSetting("language", "zh-cn");
    expect(stored()).toEqual({ ...DEFAULT_UI_SETTINGS, language: "zh-cn" });
  });

  it("report a failed write on the console and go on", () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    failStorageWrites();
    expect(() => saveUiSettings({ ...DEFAULT_UI_SETTINGS })).not.toThrow();
    expect(error.mock.calls[0][0]).toBe("Failed to save settings to localStorage:");
  });
});
