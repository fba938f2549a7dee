import { useRef } from "react";
import { invoke } from "../../lib/bridge";
import { errorMessageOr } from "../../lib/errors";
import { PROCESSING_FIELDS, type EditedProfile, type ProcessingFields } from "../../lib/profiles";
import { useLanguage } from "../../i18n/LanguageProvider";
import { useToastContext } from "../../components/ui/toast";
import { Field } from "./Field";
import { SettingsForm } from "./SettingsForm";

export interface SettingEditorProps {
  profile: EditedProfile | null;
  onChange: (profile: EditedProfile) => void;
}

const INPUT =
  "h-10 w-full rounded-md border border-apple-border bg-white px-3 py-2 text-sm placeholder:text-apple-secondary " +
  "focus:outline-none focus:ring-2 focus:ring-apple-blue";

/** The 26 processing fields of a profile, with the display defaults of older profiles. */
function formFields(profile: EditedProfile): ProcessingFields {
  const fields = {} as Record<string, unknown>;
  for (const [camel] of PROCESSING_FIELDS) fields[camel] = profile[camel];
  fields.dpi = profile.dpi ?? 72;
  fields.watermarkRotation = profile.watermarkRotation ?? 0;
  return fields as unknown as ProcessingFields;
}

/** Name, description and the settings form of one profile. */
export function SettingEditor({ profile, onChange }: SettingEditorProps) {
  const { t } = useLanguage();
  const { showError } = useToastContext();
  // The folder picker answers later; its folder joins the latest edit.
  const latest = useRef(profile);
  latest.current = profile;

  if (!profile) {
    return (
      <div className="flex flex-col items-center justify-center gap-3 py-16">
        <div className="h-8 w-8 animate-spin rounded-full border-b-2 border-apple-blue" />
        <p className="text-sm text-apple-secondary">{t("settingsPage.loadingText")}</p>
      </div>
    );
  }

  const update = (next: EditedProfile) => {
    latest.current = next;
    onChange(next);
  };

  const takeFormFields = (fields: ProcessingFields) => {
    const current = latest.current ?? profile;
    const next = { ...current } as Record<string, unknown>;
    for (const [camel] of PROCESSING_FIELDS) next[camel] = fields[camel];
    update(next as unknown as EditedProfile);
  };

  const selectOutputFolder = async () => {
    try {
      const folder = await invoke<string>("open_folder_dialog");
      const current = latest.current;
      if (current) update({ ...current, outputFolder: folder });
    } catch (e) {
      console.error("Failed to select output folder:", e);
      showError(t("common.selectOutputFolder"), errorMessageOr(e, t("common.unknownError")));
    }
  };

  return (
    <div className="mx-auto max-w-[56rem] space-y-6">
      <div className="rounded-lg border border-apple-border bg-white p-6 shadow-sm">
        <h3 className="mb-4 text-lg font-semibold text-apple-text">{t("settingsPage.basicInfo")}</h3>
        <div className="space-y-4">
          <Field label={t("settingsPage.name") + " *"} htmlFor="setting-name">
            <input
              id="setting-name"
              type="text"
              className={INPUT}
              value={profile.name}
              placeholder={t("settingsPage.enterName")}
              onChange={(e) => update({ ...(latest.current ?? profile), name: e.target.value })}
            />
          </Field>
          <Field label={t("settingsPage.description")} htmlFor="setting-description">
            <p className="text-xs text-apple-secondary">{t("settingsPage.descriptionHint")}</p>
            <input
              id="setting-description"
              type="text"
              className={INPUT}
              value={profile.description}
              placeholder={t("settingsPage.enterDescription")}
              onChange={(e) => update({ ...(latest.current ?? profile), description: e.target.value })}
            />
          </Field>
        </div>
      </div>
      <div className="rounded-lg border border-apple-border bg-white shadow-sm">
        <SettingsForm settings={formFields(profile)} onSettingsChange={takeFormFields} onSelectOutputFolder={selectOutputFolder} />
      </div>
    </div>
  );
}
