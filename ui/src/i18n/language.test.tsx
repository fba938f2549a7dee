import { afterEach, describe, expect, it, vi } from "vitest";
import { act, render, screen } from "@testing-library/react";
import { lookup, translations } from ".";
import { LanguageProvider, useLanguage, type LanguageContextValue } from "./LanguageProvider";
import { DEFAULT_UI_SETTINGS, UI_SETTINGS_KEY } from "../lib/uiSettings";
import { failStorageWrites } from "../test/storage";

afterEach(() => vi.restoreAllMocks());

function renderWithLanguage() {
  const seen: { current?: LanguageContextValue } = {};
  function Probe() {
    const value = useLanguage();
    seen.current = value;
    return <p data-testid="label">{value.t("common.settings")}</p>;
  }
  render(
    <LanguageProvider>
      <Probe />
    </LanguageProvider>,
  );
  return seen as { current: LanguageContextValue };
}

describe("text lookup", () => {
  it("returns a text, or a whole group for a group key", () => {
    expect(lookup(translations.en, "common.cancel")).toBe("Cancel");
    expect(lookup(translations.en, "common")).toBe(translations.en.common);
  });

  it.each(["common.cancel.more", "", "nope.key", "common.nope"])("gives back %j with a warning", (key) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(lookup(translations.en, key)).toBe(key);
    expect(warn).toHaveBeenCalledWith("Translation missing for key: " + key);
  });

  it("does not fall back to English for a key the table lacks", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const partial = { common: { cancel: "取消" } };
    expect(lookup(partial, "common.close")).toBe("common.close");
    expect(warn).toHaveBeenCalledTimes(1);
  });

  it("leaves placeholders to the caller", () => {
    expect(lookup(translations.en, "common.minutesAgo")).toBe("{{minutes}}m ago");
  });
});

describe("start language", () => {
  it.each([
    ["nothing stored", null, "en"],
    ["text that is not JSON", "{", "en"],
    ["an unknown language", JSON.stringify({ language: "fr" }), "en"],
    ["an empty language", JSON.stringify({ language: "" }), "en"],
    ["only a Japanese language", JSON.stringify({ language: "ja" }), "ja"],
    ["Chinese", JSON.stringify({ ...DEFAULT_UI_SETTINGS, language: "zh-cn" }), "zh-cn"],
  ])("from %s", (_what, stored, expected) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    if (stored !== null) localStorage.setItem(UI_SETTINGS_KEY, stored);
    const ctx = renderWithLanguage();
    expect(ctx.current.language).toBe(expected);
    expect(screen.getByTestId("label")).toHaveTextContent(
      translations[expected as keyof typeof translations].common.settings,
    );
  });

  it("after unreadable settings, stores a complete object on the next change", () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(console, "log").mockImplementation(() => {});
    localStorage.setItem(UI_SETTINGS_KEY, "{");
    const ctx = renderWithLanguage();
    expect(error).toHaveBeenCalled();
    act(() => ctx.current.setLanguage("ja"));
    expect(JSON.parse(localStorage.getItem(UI_SETTINGS_KEY)!)).toEqual({ ...DEFAULT_UI_SETTINGS, language: "ja" });
  });
});

describe("setLanguage", () => {
  it("switches the texts at once and stores the merged object", () => {
    const log = vi.spyOn(console, "log").mockImplementation(() => {});
    localStorage.setItem(UI_SETTINGS_KEY, JSON.stringify({ language: "ja" }));
    const ctx = renderWithLanguage();
    expect(screen.getByTestId("label")).toHaveTextContent("設定");
    act(() => ctx.current.setLanguage("zh-cn"));
    expect(screen.getByTestId("label")).toHaveTextContent("设置");
    expect(log).toHaveBeenCalledWith("Setting language to:", "zh-cn");
    expect(JSON.parse(localStorage.getItem(UI_SETTINGS_KEY)!)).toEqual({ ...DEFAULT_UI_SETTINGS, language: "zh-cn" });
  });

  it("still switches when the write fails", () => {
    vi.spyOn(console, "log").mockImplementation(() => {});
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    failStorageWrites();
    const ctx = renderWithLanguage();
    act(() => ctx.current.setLanguage("ja"));
    expect(screen.getByTestId("label")).toHaveTextContent("設定");
    expect(error).toHaveBeenCalledWith("Failed to save settings to localStorage:", expect.anything());
  });
});

describe("key typing", () => {
  it("lets call sites name only text keys", () => {
    const callSites = (t: LanguageContextValue["t"]) => [
      t("about.title"),
      // @ts-expect-error a group key gives an object, not a text
      t("common"),
      // @ts-expect-error no such key
      t("common.nope"),
    ];
    expect(callSites).toBeTypeOf("function");
  });
});
