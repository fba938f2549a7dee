import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from "react";
import { loadUiSettings, setUiSetting } from "../lib/uiSettings";
import {
  availableLanguages,
  DEFAULT_LANGUAGE,
  isLanguageCode,
  lookup,
  translations,
  type AvailableLanguage,
  type TextKey,
} from ".";

export interface LanguageContextValue {
  language: string;
  setLanguage: (code: string) => void;
  /** The text of a key in the current language, placeholders untouched. */
  t: (key: TextKey) => string;
  availableLanguages: AvailableLanguage[];
}

export const LanguageContext = createContext<LanguageContextValue | null>(null);

function initialLanguage(): string {
  try {
    const stored = loadUiSettings().language;
    return stored && isLanguageCode(stored) ? stored : DEFAULT_LANGUAGE;
  } catch (e) {
    console.error("Failed to load language settings:", e);
    return DEFAULT_LANGUAGE;
  }
}

export function LanguageProvider({ children }: { children: ReactNode }) {
  const [language, setCurrent] = useState(initialLanguage);

  const setLanguage = useCallback((code: string) => {
    console.log("Setting language to:", code);
    setCurrent(code);
    setUiSetting("language", code);
  }, []);

  const t = useCallback(
    // A code outside the tables (only reachable through setLanguage, which
    // does not check) has no table, so every key then shows as itself.
    (key: TextKey) => lookup((translations as Record<string, unknown>)[language], key) as string,
    [language],
  );

  const value = useMemo(() => ({ language, setLanguage, t, availableLanguages }), [language, setLanguage, t]);
  return <LanguageContext.Provider value={value}>{children}</LanguageContext.Provider>;
}

export function useLanguage(): LanguageContextValue {
  const value = useContext(LanguageContext);
  if (!value) throw new Error("useLanguage must be used inside LanguageProvider");
  return value;
}
