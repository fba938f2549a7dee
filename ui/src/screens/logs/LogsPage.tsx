import { useLanguage } from "../../i18n/LanguageProvider";

/** The processing logs screen. */
export function LogsPage() {
  const { t } = useLanguage();
  return (
    <section className="flex flex-1 flex-col p-6" data-screen="logs">
      <h2 className="text-lg font-semibold">{t("logs.title")}</h2>
    </section>
  );
}
