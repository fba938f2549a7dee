// Settings profiles as the native store keeps them (snake_case records) and as
// the page works with them (camelCase `UiSettings`), and the processing record
// the native side takes for a run or a preview.
import type { UiSettings } from "./uiSettings";

/** One entry of `get_settings_overview`. */
export interface SettingOverview {
  id: number;
  name: string;
  description: string;
  createdAt: string;
  updatedAt: string;
}

/** The native `ProcessingSettings` record: snake_case, every field present. */
export interface ProcessingSettings {
  resize_enabled: boolean;
  resize_preset: string;
  resize_width: number;
  resize_height: number;
  resize_mode: string;
  resize_filter: string;
  dpi: number;
  watermark_enabled: boolean;
  watermark_type: string;
  watermark_text: string;
  watermark_font_family: string;
  watermark_font_size: number;
  watermark_color: string;
  watermark_position: string;
  watermark_opacity: number;
  watermark_rotation: number;
  watermark_image_path: string;
  output_format: string;
  output_quality: number;
  output_folder: string;
  remove_exif: boolean;
  rename_enabled: boolean;
  rename_pattern: string;
  overwrite_existing: boolean;
  open_output_folder_after_process: boolean;
  clear_list_after_process: boolean;
}

/** One stored profile (`get_setting_detail`, `save_setting`). */
export interface SettingDetail extends ProcessingSettings {
  id?: number;
  name: string;
  description: string;
  created_at?: string;
  updated_at?: string;
}

/** The 26 processing fields in the camelCase form the page uses. */
export type ProcessingFields = Omit<UiSettings, "language" | "lastInputFolder">;

/** The settings of the profile in use on the library screen. */
export type ProfileSettings = ProcessingFields & { language: string; lastInputFolder?: string };

/** A profile being edited: its processing fields with its identity. */
export type EditedProfile = ProcessingFields & { id?: number; name: string; description: string };

/** The 26 fields in the order of the native record: [camelCase, snake_case]. */
export const PROCESSING_FIELDS = [
  ["resizeEnabled", "resize_enabled"],
  ["resizePreset", "resize_preset"],
  ["resizeWidth", "resize_width"],
  ["resizeHeight", "resize_height"],
  ["resizeMode", "resize_mode"],
  ["resizeFilter", "resize_filter"],
  ["dpi", "dpi"],
  ["watermarkEnabled", "watermark_enabled"],
  ["watermarkType", "watermark_type"],
  ["watermarkText", "watermark_text"],
  ["watermarkFontFamily", "watermark_font_family"],
  ["watermarkFontSize", "watermark_font_size"],
  ["watermarkColor", "watermark_color"],
  ["watermarkPosition", "watermark_position"],
  ["watermarkOpacity", "watermark_opacity"],
  ["watermarkRotation", "watermark_rotation"],
  ["watermarkImagePath", "watermark_image_path"],
  ["outputFormat", "output_format"],
  ["outputQuality", "output_quality"],
  ["outputFolder", "output_folder"],
  ["removeExif", "remove_exif"],
  ["renameEnabled", "rename_enabled"],
  ["renamePattern", "rename_pattern"],
  ["overwriteExisting", "overwrite_existing"],
  ["openOutputFolderAfterProcess", "open_output_folder_after_process"],
  ["clearListAfterProcess", "clear_list_after_process"],
] as const satisfies ReadonlyArray<readonly [keyof ProcessingFields, keyof ProcessingSettings]>;

/**
 * The settings used when no profile exists at all, and shown by the preview
 * while none is loaded. Opacity is on the profile's scale of 1 to 100.
 */
export const FALLBACK_PROFILE_SETTINGS: Readonly<ProfileSettings> = Object.freeze({
  resizeEnabled: false,
  resizePreset: "custom",
  resizeWidth: 1920,
  resizeHeight: 1080,
  resizeMode: "fit",
  resizeFilter: "Lanczos",
  dpi: 72,
  watermarkEnabled: false,
  watermarkType: "text",
  watermarkText: "",
  watermarkFontFamily: "Arial",
  watermarkFontSize: 24,
  watermarkColor: "#FFFFFF",
  watermarkPosition: "bottom-right",
  watermarkOpacity: 1,
  watermarkRotation: 0,
  watermarkImagePath: "",
  outputFormat: "jpg",
  outputQuality: 85,
  outputFolder: "./output",
  removeExif: false,
  renameEnabled: false,
  renamePattern: "{original_name}",
  overwriteExisting: false,
  openOutputFolderAfterProcess: true,
  clearListAfterProcess: false,
  language: "en",
});

const absent = (v: unknown) => v === undefined || v === null;

// Every field under its camelCase name, with the defaults both screens share
// for values an older profile may lack.
function readFields(detail: Partial<SettingDetail>): ProcessingFields {
  const out: Record<string, unknown> = {};
  for (const [camel, snake] of PROCESSING_FIELDS) out[camel] = detail[snake];
  const fields = out as unknown as ProcessingFields;
  if (absent(fields.dpi)) fields.dpi = 72;
  if (absent(fields.watermarkRotation)) fields.watermarkRotation = 0;
  if (absent(fields.openOutputFolderAfterProcess)) fields.openOutputFolderAfterProcess = true;
  if (absent(fields.clearListAfterProcess)) fields.clearListAfterProcess = false;
  return fields;
}

/** A stored profile as the library screen uses it for runs and previews. */
export function profileToSettings(detail: Partial<SettingDetail>): ProfileSettings {
  const fields = readFields(detail);
  if (!fields.resizePreset) fields.resizePreset = "custom";
  return { ...fields, language: "en" };
}

/** A stored profile as the settings form edits it. */
export function toUiSettings(detail: Partial<SettingDetail>): EditedProfile {
  const edited: EditedProfile = {
    ...(detail.id === undefined || detail.id === null ? {} : { id: detail.id }),
    name: detail.name ?? "",
    description: detail.description ?? "",
    ...readFields(detail),
  };
  return edited;
}

/** The edited profile as the `setting` argument of `save_setting`; opacity stays 1 to 100. */
export function toSettingDetail(profile: EditedProfile): SettingDetail {
  const out: Record<string, unknown> = {};
  if (profile.id !== undefined && profile.id !== null) out.id = profile.id;
  out.name = profile.name;
  out.description = profile.description;
  for (const [camel, snake] of PROCESSING_FIELDS) out[snake] = profile[camel];
  if (absent(out.dpi)) out.dpi = 72;
  if (absent(out.watermark_rotation)) out.watermark_rotation = 0;
  return out as unknown as SettingDetail;
}

function record(settings: ProcessingFields): ProcessingSettings {
  const out: Record<string, unknown> = {};
  for (const [camel, snake] of PROCESSING_FIELDS) out[snake] = settings[camel];
  const r = out as unknown as ProcessingSettings;
  r.watermark_opacity = settings.watermarkOpacity / 100;
  if (absent(settings.watermarkRotation)) r.watermark_rotation = 0;
  return r;
}

/** The record a processing run sends with every file. */
export function buildRunSettings(settings: ProcessingFields): ProcessingSettings {
  const r = record(settings);
  if (!r.resize_preset) r.resize_preset = "custom";
  if (!r.resize_filter) r.resize_filter = "Lanczos";
  if (absent(settings.dpi)) r.dpi = 72;
  return r;
}

/**
 * The record a preview sends: the profile's look (resize, watermark, metadata,
 * resolution) rendered as a JPEG at quality 85, with nothing renamed or kept.
 */
export function buildPreviewSettings(settings: ProcessingFields): ProcessingSettings {
  const r = record(settings);
  if (!settings.dpi) r.dpi = 72;
  r.output_format = "jpg";
  r.output_quality = 85;
  r.output_folder = settings.outputFolder || "./output";
  r.rename_enabled = false;
  r.rename_pattern = "";
  r.overwrite_existing = false;
  r.open_output_folder_after_process = false;
  r.clear_list_after_process = false;
  return r;
}
