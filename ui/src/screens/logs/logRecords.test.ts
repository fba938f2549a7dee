import { describe, expect, it } from "vitest";
import { lookup, translations, type TextKey } from "../../i18n";
import { formatDuration, formatLogTime, itemRange, pageCount, parseStoredTime } from "./logRecords";

const en = (key: TextKey) => lookup(translations.en, key) as string;

describe("durations", () => {
  const start = "2025-01-31T08:00:00.000Z";
  const after = (ms: number) => new Date(Date.parse(start) + ms).toISOString();
  it.each([
    [0, "0s"],
    [999, "0s"],
    [59_000, "59s"],
    [61_000, "1m 1s"],
    [3_725_000, "1h 2m 5s"],
    [7_200_000, "2h 0m 0s"],
  ])("%d ms read %s", (ms, text) => {
    expect(formatDuration(start, after(ms))).toBe(text);
  });
});

describe("item ranges", () => {
  it.each([
    [1, 45, "(Showing 1-20 of 45)"],
    [2, 45, "(Showing 21-40 of 45)"],
    [3, 45, "(Showing 41-45 of 45)"],
    [1, 20, "(Showing 1-20 of 20)"],
    [1, 0, "(0)"],
  ])("page %d of %d items reads %s", (page, count, text) => {
    expect(itemRange(page, count, en)).toBe(text);
  });

  it.each([
    [0, 0],
    [20, 1],
    [21, 2],
    [45, 3],
  ])("%d items make %d pages", (count, pages) => {
    expect(pageCount(count)).toBe(pages);
  });
});

describe("stored times", () => {
  it("reads the store's offset-less column default as UTC", () => {
    expect(parseStoredTime("2025-06-01 23:30:05").toISOString()).toBe("2025-06-01T23:30:05.000Z");
  });

  it("reads texts with an offset as they say", () => {
    expect(parseStoredTime("2025-06-01T23:30:05+02:00").toISOString()).toBe("2025-06-01T21:30:05.000Z");
    expect(parseStoredTime("2025-06-01T23:30:05.250Z").toISOString()).toBe("2025-06-01T23:30:05.250Z");
  });

  it("shows a missing time as the invalid date", () => {
    expect(formatLogTime(undefined)).toBe("Invalid Date");
    expect(formatLogTime(null)).toBe("Invalid Date");
    expect(formatLogTime("2025-06-01 23:30:05")).toBe(new Date(Date.UTC(2025, 5, 1, 23, 30, 5)).toLocaleString());
  });
});
