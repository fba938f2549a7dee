import { useSearchParams } from "react-router";
import { useLanguage } from "../../i18n/LanguageProvider";

/** The settings screen; `?id=` names the profile to open. */
export function SettingsPage() {
  const { t } = useLanguage();
  const [params] = useSearchParams();
  return (
    <section className="flex flex-1 flex-col p-6" data-screen="settings" data-profile-id={params.get("id") ?? ""}>
      <h2 className="text-lg font-semibold">{t("common.settings")}</h2>
    </section>
  );
}
