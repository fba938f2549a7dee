import { describe, expect, it } from "vitest";
import { FALLBACK_PROFILE_SETTINGS } from "../../lib/profiles";
import {
  counterToken,
  DPI_OPTIONS,
  FILTER_OPTIONS,
  FORMAT_OPTIONS,
  parseDimension,
  parseDpi,
  parseFontSize,
  parsePaddingDigits,
  parseStartNumber,
  PATTERN_VARIABLES,
  patternNeedsVariable,
  qualityControlFor,
  SIZE_PRESETS,
} from "./options";
import { applySizePreset, sortFonts } from "./SettingsForm";

describe("option tables", () => {
  it("lists the size presets in order with their sizes", () => {
    expect(SIZE_PRESETS.map((p) => [p.value, p.width, p.height])).toEqual([
      ["custom", 0, 0],
      ["web-banner", 1920, 1080],
      ["web-header", 1200, 400],
      ["web-thumbnail", 400, 300],
      ["facebook-post", 1200, 630],
      ["facebook-cover", 820, 312],
      ["instagram-post", 1080, 1080],
      ["instagram-story", 1080, 1920],
      ["twitter-header", 1500, 500],
      ["linkedin-banner", 1584, 396],
      ["print-a4", 2480, 3508],
      ["print-letter", 2550, 3300],
      ["print-photo-4x6", 1800, 1200],
      ["print-photo-5x7", 2100, 1500],
    ]);
    // Every label but Custom names the preset's own size.
    for (const p of SIZE_PRESETS.slice(1)) expect(p.label.startsWith(`${p.width} x ${p.height} (`)).toBe(true);
  });

  it("lists the filters, resolutions and formats in order", () => {
    expect(FILTER_OPTIONS).toHaveLength(32);
    expect(FILTER_OPTIONS.every((o) => o.value === o.label)).toBe(true);
    expect([FILTER_OPTIONS[0].value, FILTER_OPTIONS[22].value, FILTER_OPTIONS[31].value]).toEqual([
      "Undefined",
      "Lanczos",
      "CubicSpline",
    ]);
    expect(DPI_OPTIONS.map((o) => [o.value, o.label])).toEqual([
      [72, "72 DPI"],
      [96, "96 DPI"],
      [150, "150 DPI"],
      [200, "200 DPI"],
      [300, "300 DPI"],
      [600, "600 DPI"],
      [1200, "1200 DPI"],
    ]);
    expect(FORMAT_OPTIONS.map((o) => o.value)).toEqual([
      "jpg", "png", "webp", "bmp", "gif", "tiff", "svg", "avif", "heic", "psd", "tga",
      "exr", "jp2", "miff", "mng", "pbm", "pgm", "ppm", "pnm", "xbm", "xpm", "xwd",
    ]);
    expect(PATTERN_VARIABLES).toHaveLength(12);
  });

  it.each([
    ["jpg", "Quality (1-100)", 1, 100],
    ["JPEG", "Quality (1-100)", 1, 100],
    ["png", "Compression Level (0-100)", 0, 100],
    ["webp", "Quality (0-100)", 0, 100],
    ["avif", "Quality (0-100)", 0, 100],
    ["heif", "Quality (0-100)", 0, 100],
    ["j2c", "Quality (0-100)", 0, 100],
    ["TIF", "Compression Level (0-100)", 0, 100],
  ])("format %s has the quality control %s from %d to %d", (format, label, min, max) => {
    expect(qualityControlFor(format)).toMatchObject({ label, min, max });
  });

  it.each(["bmp", "gif", "svg", "psd", "tga", "exr", "miff", "mng", "pbm", "pgm", "ppm", "pnm", "xbm", "xpm", "xwd", "", "constructor"])(
    "format %j has no quality control",
    (format) => {
      expect(qualityControlFor(format)).toBeUndefined();
    },
  );
});

describe("typed entries", () => {
  it.each([
    ["800", 800],
    ["", 0],
    ["0", 0],
    ["abc", 0],
    ["12.7", 12],
    ["-5", -5],
  ])("width or height %j gives %d", (text, value) => {
    expect(parseDimension(text)).toBe(value);
  });

  it.each([
    ["", 24],
    ["0", 24],
    ["12.5", 12.5],
    ["150", 150],
    ["x", 24],
  ])("font size %j gives %d", (text, value) => {
    expect(parseFontSize(text)).toBe(value);
  });

  it.each([
    ["300", 300],
    ["72", 72],
    ["abc", 72],
    ["", 72],
  ])("DPI choice %j gives %d", (text, value) => {
    expect(parseDpi(text)).toBe(value);
  });

  it.each([
    ["", 1],
    ["0", 0],
    ["-5", 0],
    ["42", 42],
  ])("start number %j gives %d", (text, value) => {
    expect(parseStartNumber(text)).toBe(value);
  });

  it.each([
    ["", 1],
    ["0", 1],
    ["3", 3],
    ["12", 10],
    ["-2", 1],
  ])("padding digits %j give %d", (text, value) => {
    expect(parsePaddingDigits(text)).toBe(value);
  });

  it.each([
    [1, 3, "{###:1}"],
    [0, 1, "{#:0}"],
    [25, 10, "{##########:25}"],
    [7, 0, "{#:7}"],
  ])("start %d with %d digits gives %s", (start, padding, token) => {
    expect(counterToken(start, padding)).toBe(token);
  });
});

describe("pattern check", () => {
  it.each([
    [true, "photo_{index}", false],
    [true, "{original_name}", false],
    [true, "trip-{###:1}", false],
    [true, "{name}", true],
    [true, "{year}", true],
    [true, "{#:}", true],
    [true, "{:1}", true],
    [true, "plain", true],
    [true, "", false],
    [false, "{year}", false],
  ])("rename %s with %j warns: %s", (enabled, pattern, flagged) => {
    expect(patternNeedsVariable(enabled, pattern)).toBe(flagged);
  });
});

describe("size presets", () => {
  const base = { ...FALLBACK_PROFILE_SETTINGS, resizeWidth: 640, resizeHeight: 480, extra: "kept" };

  it("sets the size of a preset and keeps it through custom", () => {
    const story = applySizePreset(base, "instagram-story")!;
    expect(story).toMatchObject({ resizePreset: "instagram-story", resizeWidth: 1080, resizeHeight: 1920, extra: "kept" });
    expect(applySizePreset(story, "custom")).toMatchObject({ resizePreset: "custom", resizeWidth: 1080, resizeHeight: 1920 });
  });

  it("ignores a value that is no preset", () => {
    expect(applySizePreset(base, "poster")).toBeNull();
  });
});

it("sorts font names in locale order", () => {
  expect(sortFonts(["Verdana", "arial", "DejaVu-Sans", "Arial"])).toEqual(["arial", "Arial", "DejaVu-Sans", "Verdana"]);
});
