import { describe, expect, it } from "vitest";
import { availableLanguages, translations } from ".";

const EXPECTED_ORDER: Record<string, string[]> = {
  common: ("cancel close delete language about settings logs library shortName fullName unknown invalidDate justNow " +
    "minutesAgo hoursAgo daysAgo unknownError selectOutputFolder pleaseSelectImages pleaseSelectImagesToPreview " +
    "processed size compression format fileSize processing loadingPreview previewFailed mobileUpload orFoldersFirst orDragDrop " +
    "dropImagesHere processingDroppedFiles insert previous next showing of loadFailed").split(" "),
  settings: ("title description resize watermark output removeExif renameFiles overwriteExisting " +
    "openOutputFolderAfterProcess clearListAfterProcess outputFormat outputFolder openFolderLocation " +
    "selectOutputFolder indexVariableSettings indexVariableDescription startNumber startNumberDesc paddingDigits " +
    "paddingDigitsDesc sizePreset selectSizePreset width height resizeMode resizeFilter selectFilter dpi selectDpi " +
    "watermarkType watermarkText enterWatermarkText fontFamily loadingFonts selectFont color fontSize " +
    "watermarkImagePath selectWatermarkImage opacity position rotation topLeft topLeftDesc topRight topRightDesc " +
    "bottomLeft bottomLeftDesc bottomRight bottomRightDesc center centerDesc namingPattern clickToInsertVariables " +
    "patternMustContainVariable outputDescription textWatermark imageWatermark fit fitDesc fill fillDesc stretch " +
    "stretchDesc tiffCompressionDesc").split(" "),
  splash: "logoAlt appName version tagline copyright rightsReserved".split(" "),
  layout: "imageLibrary processingLogs".split(" "),
  about: "title tagline version features batchResize watermark formats rename exif quality".split(" "),
  settingsPage: ("loading loadingText newSetting clearAll noSettings imageProcessingConfig deleteSetting selectToEdit " +
    "createNew edit saving saveSetting selectSetting selectSettingDesc deleteConfirmTitle deleteConfirmDesc " +
    "clearAllConfirmTitle clearAllConfirmDesc basicInfo name description descriptionHint enterName enterDescription " +
    "settingCreated settingUpdated settingDeleted allSettingsCleared failedToLoad failedToSave failedToDelete " +
    "failedToClear enterNameError settingNotFound failedToLoadSetting outputFolderNotExist renameFiles " +
    "basicProcessing failedToCheckFolder").split(" "),
  logs: ("title refresh clearAll loading noLogs deleteLog viewingLogFrom selectLogToView processingDetails totalFiles " +
    "successful failed duration settings processedFiles loadingFiles size dimensions format resize watermark " +
    "selectProcessingLog selectLogDescription deleteConfirmTitle deleteConfirmDesc clearAllConfirmTitle " +
    "clearAllConfirmDesc files failedToLoad failedToLoadDetails deletedSuccessfully failedToDelete " +
    "allClearedSuccessfully failedToClear").split(" "),
  libraryPage: "title totalImages startingService qrCodePlaceholder scanWithMobile mobileUploadDescription stopService".split(
    " ",
  ),
  progress: "title processing currentFile success failed pleaseWait".split(" "),
};

const tables = Object.entries(translations) as Array<[string, Record<string, Record<string, string>>]>;

function placeholders(text: string): string[] {
  return (text.match(/\{+[^{}]*\}+/g) ?? []).sort();
}

describe("string tables", () => {
  it("list the languages in menu order with their names", () => {
    expect(availableLanguages).toEqual([
      { code: "en", name: "English", shortName: "EN" },
      { code: "zh-cn", name: "简体中文", shortName: "中文" },
      { code: "ja", name: "日本語", shortName: "日本語" },
    ]);
  });

  it.each(tables)("%s has every group and key in order, 208 texts in all", (_code, table) => {
    expect(Object.keys(table)).toEqual(Object.keys(EXPECTED_ORDER));
    for (const [group, keys] of Object.entries(EXPECTED_ORDER)) {
      expect(Object.keys(table[group]), group).toEqual(keys);
    }
    expect(Object.values(table).reduce((n, group) => n + Object.keys(group).length, 0)).toBe(208);
  });

  it.each(tables)("%s keeps the English placeholders and has no empty text", (_code, table) => {
    for (const [group, keys] of Object.entries(translations.en)) {
      for (const [key, english] of Object.entries(keys)) {
        const text = table[group][key];
        expect(typeof text, `${group}.${key}`).toBe("string");
        expect(text.trim(), `${group}.${key}`).not.toBe("");
        expect(placeholders(text), `${group}.${key}`).toEqual(placeholders(english));
      }
    }
  });

  it.each(tables)("%s names the product and its version", (code, table) => {
    expect(table.splash.appName).toBe("Velto");
    expect(table.splash.copyright).toContain("2024");
    const version = { en: "Version 5.0.1", "zh-cn": "版本 5.0.1", ja: "バージョン 5.0.1" }[code];
    const about = { en: "About Velto", "zh-cn": "关于 Velto", ja: "Veltoについて" }[code];
    expect(table.splash.version).toBe(version);
    expect(table.about.title).toBe(about);
  });

  it("gives the library total with its count in every language", () => {
    expect(translations.en.libraryPage.totalImages).toBe("Total: {{count}} images.");
    expect(translations["zh-cn"].libraryPage.totalImages).toBe("总计: {{count}} 张图片。");
    expect(translations.ja.libraryPage.totalImages).toBe("合計: {{count}} 枚の画像。");
  });
});
