import { useLanguage } from "../../i18n/LanguageProvider";

/** The library screen; its content comes with the library's own work. */
export function LibraryPage() {
  const { t } = useLanguage();
  return (
    <section className="flex flex-1 flex-col p-6" data-screen="library">
      <h2 className="text-lg font-semibold">{t("layout.imageLibrary")}</h2>
    </section>
  );
}
