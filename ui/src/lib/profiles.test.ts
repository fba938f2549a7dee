import { describe, expect, it } from "vitest";
import {
  buildPreviewSettings,
  buildRunSettings,
  FALLBACK_PROFILE_SETTINGS,
  PROCESSING_FIELDS,
  profileToSettings,
  toSettingDetail,
  toUiSettings,
  type SettingDetail,
} from "./profiles";

// The seeded "Default" profile as the store answers it.
const stored: SettingDetail = {
  id: 7,
  name: "Default",
  description: "Default processing settings",
  resize_enabled: true,
  resize_preset: "",
  resize_width: 800,
  resize_height: 600,
  resize_mode: "fit",
  resize_filter: "",
  dpi: 0,
  watermark_enabled: true,
  watermark_type: "text",
  watermark_text: "COPYRIGHT",
  watermark_font_family: "Arial",
  watermark_font_size: 24,
  watermark_color: "#FFFFFF",
  watermark_position: "bottom-right",
  watermark_opacity: 70,
  watermark_rotation: 15,
  watermark_image_path: "",
  output_format: "png",
  output_quality: 90,
  output_folder: "",
  remove_exif: true,
  rename_enabled: true,
  rename_pattern: "{original_name}_{counter:3}",
  overwrite_existing: true,
  open_output_folder_after_process: false,
  clear_list_after_process: true,
  created_at: "2026-01-01T00:00:00+00:00",
  updated_at: "2026-01-01T00:00:00+00:00",
};

const snakeKeys = PROCESSING_FIELDS.map(([, snake]) => snake);

describe("a stored profile on the library screen", () => {
  it("takes every field under its camelCase name, keeps opacity per cent and sets the language", () => {
    const s = profileToSettings(stored);
    expect(s).toMatchObject({ resizeEnabled: true, resizeWidth: 800, watermarkOpacity: 70, watermarkRotation: 15 });
    expect(s.resizePreset).toBe("custom");
    expect(s.resizeFilter).toBe("");
    expect(s.dpi).toBe(0);
    expect(s.language).toBe("en");
    expect("lastInputFolder" in s).toBe(false);
    expect("id" in s || "name" in s || "created_at" in s).toBe(false);
  });

  it("fills what an older profile lacks", () => {
    const older: Partial<SettingDetail> = { ...stored };
    for (const k of ["dpi", "watermark_rotation", "open_output_folder_after_process", "resize_preset"] as const) delete older[k];
    older.clear_list_after_process = null as unknown as boolean;
    const s = profileToSettings(older);
    expect([s.dpi, s.watermarkRotation, s.openOutputFolderAfterProcess, s.clearListAfterProcess, s.resizePreset]).toEqual([
      72,
      0,
      true,
      false,
      "custom",
    ]);
  });
});

describe("the settings form's profile", () => {
  it("goes back to the same stored record, in the record's order, without the times", () => {
    const detail = toSettingDetail(toUiSettings(stored));
    const { created_at: _c, updated_at: _u, ...rest } = stored;
    expect(detail).toEqual(rest);
    expect(Object.keys(detail)).toEqual(["id", "name", "description", ...snakeKeys]);
    expect(detail.watermark_opacity).toBe(70);
  });

  it("leaves out the id of a profile not yet saved and keeps an empty preset", () => {
    const edited = toUiSettings({ ...stored, id: undefined });
    expect("id" in edited).toBe(false);
    expect(edited.resizePreset).toBe("");
    expect("id" in toSettingDetail(edited)).toBe(false);
  });
});

describe("the processing records", () => {
  const settings = profileToSettings(stored);

  it("of a run divide opacity by 100, fill an empty filter and keep dpi 0", () => {
    const r = buildRunSettings(settings);
    expect(Object.keys(r)).toEqual(snakeKeys);
    expect(r).toMatchObject({
      watermark_opacity: 0.7,
      resize_preset: "custom",
      resize_filter: "Lanczos",
      dpi: 0,
      output_format: "png",
      output_quality: 90,
      output_folder: "",
      rename_enabled: true,
      rename_pattern: "{original_name}_{counter:3}",
      overwrite_existing: true,
      clear_list_after_process: true,
    });
  });

  it("of a preview render a plain JPEG: dpi 0 becomes 72, an empty folder ./output, no renaming", () => {
    const r = buildPreviewSettings(settings);
    expect(Object.keys(r)).toEqual(snakeKeys);
    expect(r).toMatchObject({
      watermark_opacity: 0.7,
      resize_filter: "",
      dpi: 72,
      watermark_rotation: 15,
      output_format: "jpg",
      output_quality: 85,
      output_folder: "./output",
      remove_exif: true,
      rename_enabled: false,
      rename_pattern: "",
      overwrite_existing: false,
      open_output_folder_after_process: false,
      clear_list_after_process: false,
    });
  });

  it("of the fallback profile carry opacity 0.01", () => {
    expect(buildRunSettings(FALLBACK_PROFILE_SETTINGS).watermark_opacity).toBe(0.01);
    expect(buildPreviewSettings(FALLBACK_PROFILE_SETTINGS).watermark_opacity).toBe(0.01);
    expect(buildRunSettings(FALLBACK_PROFILE_SETTINGS)).toMatchObject({ output_folder: "./output", dpi: 72, output_format: "jpg" });
  });
});
