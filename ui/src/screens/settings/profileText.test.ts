import { describe, expect, it } from "vitest";
import { lookup, translations } from "../../i18n";
import type { TextKey } from "../../i18n";
import { FALLBACK_PROFILE_SETTINGS } from "../../lib/profiles";
import { autoDescription, formatRelativeTime, parseQueryId, saveFailureText, sortByUpdatedDesc } from "./profileText";

const tr = (language: keyof typeof translations) => (key: TextKey) => lookup(translations[language], key) as string;
const en = tr("en");

describe("generated description", () => {
  const base = { ...FALLBACK_PROFILE_SETTINGS };
  it.each([
    [{}, "Basic image processing"],
    [{ resizeEnabled: true, outputFormat: "png", removeExif: true }, "Resize 1920x1080, Format: PNG, Remove EXIF Data"],
    [{ watermarkEnabled: true, watermarkType: "image" }, "Watermark (image)"],
    [{ outputFormat: "JPG" }, "Format: JPG"],
    [{ renameEnabled: true, resizeEnabled: true, resizeWidth: 800, resizeHeight: 600 }, "Resize 800x600, Rename files"],
  ])("%j gives %j", (fields, text) => {
    expect(autoDescription({ ...base, ...fields }, en)).toBe(text);
  });

  it("keeps its first three parts in English in every language", () => {
    const profile = { ...base, resizeEnabled: true, watermarkEnabled: true, outputFormat: "webp", renameEnabled: true };
    const ja = tr("ja");
    expect(autoDescription(profile, ja)).toBe(
      `Resize 1920x1080, Watermark (text), Format: WEBP, ${ja("settingsPage.renameFiles")}`,
    );
    expect(autoDescription(base, ja)).toBe(ja("settingsPage.basicProcessing"));
  });
});

describe("relative times", () => {
  const now = Date.parse("2025-03-10T12:00:00.000Z");
  const ago = (ms: number) => new Date(now - ms).toISOString();
  it.each([
    [undefined, "Unknown"],
    ["", "Unknown"],
    ["yesterday", "Invalid Date"],
    [ago(30_000), "Just now"],
    [ago(-3_600_000), "Just now"],
    [ago(90_000), "1m ago"],
    [ago(59 * 60_000), "59m ago"],
    [ago(60 * 60_000), "1h ago"],
    [ago(23 * 3_600_000 + 59 * 60_000), "23h ago"],
    [ago(6 * 86_400_000), "6d ago"],
  ])("%j reads %j", (text, shown) => {
    expect(formatRelativeTime(text, en, now)).toBe(shown);
  });

  it("gives an en-US date from a week on", () => {
    const text = "2025-03-02T09:05:00+00:00";
    const expected = new Date(text).toLocaleString("en-US", {
      year: "numeric",
      month: "short",
      day: "numeric",
      hour: "2-digit",
      minute: "2-digit",
    });
    expect(formatRelativeTime(text, tr("zh-cn"), now)).toBe(expected);
    expect(expected).toMatch(/^Mar \d, 2025/);
  });
});

describe("the address's id", () => {
  it.each([
    ["7", 7],
    ["7x", 7],
    ["abc", null],
    ["", null],
    [null, null],
    ["12abc34", 12],
  ])("%j opens %j", (text, id) => {
    expect(parseQueryId(text)).toBe(id);
  });
});

it("sorts profiles newest first by their update time", () => {
  const entry = (id: number, updatedAt: string) => ({ id, name: `p${id}`, description: "", createdAt: updatedAt, updatedAt });
  const list = [
    entry(1, "2025-01-01T10:00:00+00:00"),
    entry(2, "2025-01-03T10:00:00.500+00:00"),
    entry(3, "2025-01-02T10:00:00+00:00"),
  ];
  expect(sortByUpdatedDesc(list).map((e) => e.id)).toEqual([2, 3, 1]);
  expect(list.map((e) => e.id)).toEqual([1, 2, 3]);
});

it.each([
  [new Error("boom"), "boom"],
  ["Failed to save setting: UNIQUE constraint failed: settings.name", "Failed to save setting: UNIQUE constraint failed: settings.name"],
  [{ code: 5 }, '{"code":5}'],
  [undefined, "Unknown error"],
  [null, "Unknown error"],
])("a failed save %j reads %j", (failure, text) => {
  expect(saveFailureText(failure, "Unknown error")).toBe(text);
});
