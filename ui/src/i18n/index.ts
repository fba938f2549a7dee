import { en, type StringTable, type TextKey } from "./en";
import { zhCN } from "./zh-cn";
import { ja } from "./ja";

export type { StringTable, TextKey };

/** The string tables by language code, in the order the language menu lists them. */
export const translations = {
  en,
  "zh-cn": zhCN,
  ja,
} as const satisfies Record<string, StringTable>;

export type LanguageCode = keyof typeof translations;
export const DEFAULT_LANGUAGE: LanguageCode = "en";

export interface AvailableLanguage {
  code: LanguageCode;
  name: string;
  shortName: string;
}

export const availableLanguages: AvailableLanguage[] = (Object.keys(translations) as LanguageCode[]).map(
  (code) => ({
    code,
    name: translations[code].common.fullName,
    shortName: translations[code].common.shortName,
  }),
);

export function isLanguageCode(code: unknown): code is LanguageCode {
  return typeof code === "string" && Object.prototype.hasOwnProperty.call(translations, code);
}

/**
 * Walks a dotted key down a table. A missing step warns and gives the key
 * itself; a key that stops at a group gives the group object. There is no
 * fallback to another language.
 */
export function lookup(table: unknown, key: string): unknown {
  let node: unknown = table;
  for (const part of key.split(".")) {
    if (node === null || typeof node !== "object" || !Object.prototype.hasOwnProperty.call(node, part)) {
      console.warn("Translation missing for key: " + key);
      return key;
    }
    node = (node as Record<string, unknown>)[part];
  }
  return node;
}
