// The interface settings the page keeps in the web view's local storage. Only
// `language` is read or written by the page; the other fields ride along.

export const UI_SETTINGS_KEY = "quillet-settings";
export const PROCESSING_SETTINGS_KEY = "processingSettings";

export interface UiSettings {
  resizeEnabled: boolean;
  resizePreset: string;
  resizeWidth: number;
  resizeHeight: number;
  resizeMode: string;
  resizeFilter: string;
  dpi: number;
  watermarkEnabled: boolean;
  watermarkType: string;
  watermarkText: string;
  watermarkFontFamily: string;
  watermarkFontSize: number;
  watermarkColor: string;
  watermarkPosition: string;
  watermarkOpacity: number;
  watermarkRotation: number;
  watermarkImagePath: string;
  outputFormat: string;
  outputQuality: number;
  outputFolder: string;
  removeExif: boolean;
  renameEnabled: boolean;
  renamePattern: string;
  overwriteExisting: boolean;
  openOutputFolderAfterProcess: boolean;
  clearListAfterProcess: boolean;
  language: string;
  lastInputFolder: string;
}

export const DEFAULT_UI_SETTINGS: Readonly<UiSettings> = Object.freeze({
  resizeEnabled: true,
  resizePreset: "custom",
  resizeWidth: 800,
  resizeHeight: 600,
  resizeMode: "fit",
  resizeFilter: "Lanczos",
  dpi: 72,
  watermarkEnabled: false,
  watermarkType: "text",
  watermarkText: "COPYRIGHT",
  watermarkFontFamily: "Arial",
  watermarkFontSize: 24,
  watermarkColor: "#FFFFFF",
  watermarkPosition: "bottom-right",
  watermarkOpacity: 70,
  watermarkRotation: 0,
  watermarkImagePath: "",
  outputFormat: "jpg",
  outputQuality: 85,
  outputFolder: "",
  removeExif: true,
  renameEnabled: false,
  renamePattern: "{original_name}_{original_ext}",
  overwriteExisting: false,
  openOutputFolderAfterProcess: true,
  clearListAfterProcess: false,
  language: "en",
  lastInputFolder: "",
});

/** The stored settings over the defaults; the defaults when nothing usable is stored. */
export function loadUiSettings(): UiSettings {
  try {
    const stored = localStorage.getItem(UI_SETTINGS_KEY);
    if (stored === null) return { ...DEFAULT_UI_SETTINGS };
    return { ...DEFAULT_UI_SETTINGS, ...JSON.parse(stored) };
  } catch (e) {
    console.error("Failed to load settings from localStorage:", e);
    return { ...DEFAULT_UI_SETTINGS };
  }
}

export function saveUiSettings(settings: UiSettings): void {
  try {
    localStorage.setItem(UI_SETTINGS_KEY, JSON.stringify(settings));
  } catch (e) {
    console.error("Failed to save settings to localStorage:", e);
  }
}

export function setUiSetting<K extends keyof UiSettings>(field: K, value: UiSettings[K]): void {
  saveUiSettings({ ...loadUiSettings(), [field]: value });
}
