import { useCallback, useEffect, useRef, useState } from "react";
import { useNavigate, useSearchParams } from "react-router";
import { Plus, Save, Settings as Gear, Trash2 } from "lucide-react";
import { invoke } from "../../lib/bridge";
import { commandFailureText, errorMessageOr } from "../../lib/errors";
import {
  FALLBACK_PROFILE_SETTINGS,
  toSettingDetail,
  toUiSettings,
  type EditedProfile,
  type SettingDetail,
  type SettingOverview,
} from "../../lib/profiles";
import { useLanguage } from "../../i18n/LanguageProvider";
import { useToastContext } from "../../components/ui/toast";
import { Button } from "../../components/ui/button";
import {
  EmptyListNote,
  ListPanelHeader,
  ListRow,
  LoadFailureNote,
  PaneHeader,
  PanelIconButton,
} from "../../components/ui/list-panel";
import { ConfirmDialog } from "../../components/ui/confirm-dialog";
import { SettingEditor } from "./SettingEditor";
import { autoDescription, formatRelativeTime, parseQueryId, saveFailureText, sortByUpdatedDesc } from "./profileText";

export type EditorMode = "list" | "new" | "edit";

/** What New starts from: the fallback profile with an empty name and description. */
export function newProfile(): EditedProfile {
  const { language: _language, lastInputFolder: _folder, ...fields } = FALLBACK_PROFILE_SETTINGS;
  return { ...fields, name: "", description: "" };
}

/**
 * The settings screen: the stored profiles on the left, one of them (or a
 * new one) in the editor on the right.
 */
export function SettingsPage() {
  const { t, language } = useLanguage();
  const { showSuccess, showError } = useToastContext();
  const [params] = useSearchParams();
  const navigate = useNavigate();
  const queryId = params.get("id") ?? "";

  const [list, setList] = useState<SettingOverview[]>([]);
  const [loading, setLoading] = useState(true);
  const [profile, setProfileState] = useState<EditedProfile | null>(null);
  const [mode, setModeState] = useState<EditorMode>("list");
  const [saving, setSaving] = useState(false);
  const [pendingDelete, setPendingDelete] = useState<SettingOverview | null>(null);
  const [clearOpen, setClearOpen] = useState(false);
  // The text of the last failed load of the list, until one succeeds.
  const [loadFailure, setLoadFailure] = useState<string | null>(null);

  // Flows finish after awaits; they read and write the latest state through
  // these. `identity` changes whenever the editor is given another profile
  // (opened, new, dropped), so a late answer can tell it is no longer wanted.
  const profileRef = useRef<EditedProfile | null>(null);
  const modeRef = useRef<EditorMode>("list");
  const identity = useRef(0);
  const queryRef = useRef(queryId);
  queryRef.current = queryId;
  const listRequest = useRef(0);

  const setEdited = useCallback((next: EditedProfile | null, nextMode: EditorMode) => {
    identity.current += 1;
    profileRef.current = next;
    modeRef.current = nextMode;
    setProfileState(next);
    setModeState(nextMode);
  }, []);

  const editProfile = useCallback((next: EditedProfile) => {
    profileRef.current = next;
    setProfileState(next);
  }, []);

  // Opens a stored profile unless the editor moved on before the answer came.
  const openProfile = useCallback(
    async (id: number, onMissing?: () => void) => {
      const asked = ++identity.current;
      const detail = await invoke<SettingDetail | null>("get_setting_detail", { settingId: id });
      if (asked !== identity.current) return;
      if (detail) setEdited(toUiSettings(detail), "edit");
      else onMissing?.();
    },
    [setEdited],
  );

  const openQuietly = useCallback(
    (id: number, consoleText: string) => {
      openProfile(id).catch((e) => console.error(consoleText, e));
    },
    [openProfile],
  );

  const load = useCallback(async () => {
    const asked = ++listRequest.current;
    try {
      const answer = await invoke<SettingOverview[] | null>("get_settings_overview");
      const sorted = sortByUpdatedDesc(answer ?? []);
      // A list fetched since (by a save or a delete) is newer than this one.
      if (asked === listRequest.current) setList(sorted);
      setLoadFailure(null);
      setLoading(false);
      if (queryRef.current !== "") {
        const id = parseQueryId(queryRef.current);
        if (id !== null) openQuietly(id, "Failed to load setting from URL:");
      } else if (sorted.length > 0) {
        openQuietly(sorted[0].id, "Failed to load first setting:");
      }
    } catch (e) {
      console.error("Failed to load settings:", e);
      const text = commandFailureText(e, t("common.unknownError"));
      showError(t("settingsPage.failedToLoad"), text);
      setLoadFailure(text);
      setLoading(false);
    }
  }, [openQuietly, showError, t]);

  useEffect(() => {
    load();
    // The list loads again when the query or the language changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [queryId, language]);

  const refreshList = async () => {
    const asked = ++listRequest.current;
    const answer = await invoke<SettingOverview[] | null>("get_settings_overview");
    if (asked === listRequest.current) setList(sortByUpdatedDesc(answer ?? []));
  };

  const openEntry = async (entry: SettingOverview) => {
    try {
      await openProfile(entry.id, () => showError(t("settingsPage.settingNotFound")));
    } catch (e) {
      console.error("Failed to load setting:", e);
      showError(t("settingsPage.failedToLoadSetting"), commandFailureText(e, t("common.unknownError")));
    }
  };

  const startNew = () => setEdited(newProfile(), "new");

  const save = async () => {
    const edited = profileRef.current;
    const startedAs = modeRef.current;
    const saved = identity.current;
    if (!edited || edited.name.trim() === "") {
      showError(t("settingsPage.enterNameError"));
      return;
    }
    const folder = edited.outputFolder ?? "";
    if (folder.trim() !== "") {
      let exists: unknown;
      try {
        exists = await invoke<boolean>("check_dir_exists", { path: folder });
      } catch (e) {
        console.error("Failed to check output folder:", e);
        showError(t("settingsPage.failedToCheckFolder"), errorMessageOr(e, t("common.unknownError")));
        return;
      }
      if (exists === false) {
        showError(t("settingsPage.outputFolderNotExist"), `The output folder "${folder}" does not exist.`);
        return;
      }
    }
    const description = edited.description.trim() === "" ? autoDescription(edited, t) : edited.description.trim();
    const toSave: EditedProfile = { ...edited, description };
    setSaving(true);
    try {
      const id = await invoke<number>("save_setting", { setting: toSettingDetail(toSave) });
      await refreshList();
      // The result belongs to the profile that was saved; if the user has
      // moved to another one meanwhile, that one stays as it is.
      const stillShown = () => identity.current === saved;
      const wasShown = stillShown();
      if (startedAs === "new") {
        const detail = await invoke<SettingDetail | null>("get_setting_detail", { settingId: id });
        if (detail && stillShown()) setEdited(toUiSettings(detail), "edit");
      } else if (stillShown()) {
        editProfile(toSave);
      }
      showSuccess(t(startedAs === "new" ? "settingsPage.settingCreated" : "settingsPage.settingUpdated"));
      if (queryRef.current !== "" && wasShown) navigate("/library");
    } catch (e) {
      console.error("Failed to save setting:", e);
      showError(t("settingsPage.failedToSave"), saveFailureText(e, t("common.unknownError")));
    } finally {
      setSaving(false);
    }
  };

  const confirmDelete = async () => {
    const target = pendingDelete;
    if (!target) return;
    try {
      await invoke("delete_setting", { settingId: target.id });
      await refreshList();
      if (profileRef.current?.id === target.id) setEdited(null, "list");
      setPendingDelete(null);
      showSuccess(t("settingsPage.settingDeleted"));
    } catch (e) {
      console.error("Failed to delete setting:", e);
      showError(t("settingsPage.failedToDelete"), commandFailureText(e, t("common.unknownError")));
    }
  };

  const clearAll = async () => {
    try {
      for (const entry of list) await invoke("delete_setting", { settingId: entry.id });
    } catch (e) {
      console.error("Failed to clear settings:", e);
      showError(t("settingsPage.failedToClear"), commandFailureText(e, t("common.unknownError")));
      return;
    }
    listRequest.current += 1;
    setList([]);
    setEdited(null, "list");
    setClearOpen(false);
    showSuccess(t("settingsPage.allSettingsCleared"));
  };

  const subtitle =
    mode === "list"
      ? t("settingsPage.selectToEdit")
      : mode === "new"
        ? t("settingsPage.createNew")
        : `${t("settingsPage.edit")}: ${profile?.name || "Unknown"}`;

  return (
    <div className="flex h-full min-h-0 flex-1" data-screen="settings" data-profile-id={queryId}>
      <aside className="flex w-[240px] shrink-0 flex-col border-r border-apple-border bg-white">
        <ListPanelHeader>
          <PanelIconButton label={t("settingsPage.newSetting")} icon={Plus} onClick={startNew} />
          <PanelIconButton
            label={t("settingsPage.clearAll")}
            icon={Trash2}
            disabled={list.length === 0}
            onClick={() => setClearOpen(true)}
          />
        </ListPanelHeader>
        <div className="custom-scrollbar relative flex-1 overflow-y-auto">
          {!loading && loadFailure !== null && <LoadFailureNote heading={t("common.loadFailed")} text={loadFailure} />}
          {loading ? (
            <div className="absolute inset-0 flex flex-col items-center justify-center gap-3 bg-white/80">
              <div className="h-8 w-8 animate-spin rounded-full border-b-2 border-apple-blue" />
              <p className="text-sm text-apple-secondary">{t("settingsPage.loading")}</p>
            </div>
          ) : list.length === 0 ? (
            loadFailure === null && <EmptyListNote icon={Gear} text={t("settingsPage.noSettings")} />
          ) : (
            <ul>
              {list.map((entry) => (
                <ListRow
                  key={entry.id}
                  data-setting-id={entry.id}
                  chosen={profile?.id === entry.id}
                  deleteLabel={t("settingsPage.deleteSetting")}
                  onDelete={() => setPendingDelete(entry)}
                >
                  <button type="button" className="min-w-0 flex-1 text-left" onClick={() => openEntry(entry)}>
                    <p className="truncate text-sm font-medium text-apple-text" data-part="name">
                      {entry.name}
                    </p>
                    <p className="truncate text-xs text-apple-secondary" data-part="description">
                      {entry.description || t("settingsPage.imageProcessingConfig")}
                    </p>
                    <p className="text-xs text-apple-secondary" data-part="updated">
                      {formatRelativeTime(entry.updatedAt, t)}
                    </p>
                  </button>
                </ListRow>
              ))}
            </ul>
          )}
        </div>
      </aside>

      <div className="flex min-w-0 flex-1 flex-col bg-apple-gray">
        <PaneHeader title={t("settings.title")} subtitle={subtitle}>
          {mode !== "list" && (
            <Button onClick={save} disabled={saving}>
              <Save className="h-4 w-4" />
              {saving ? t("settingsPage.saving") : t("settingsPage.saveSetting")}
            </Button>
          )}
        </PaneHeader>
        <div className="custom-scrollbar flex-1 overflow-y-auto bg-[rgb(249_250_251)] p-4">
          {mode === "list" ? (
            <div className="flex h-full flex-col items-center justify-center gap-2 text-center text-apple-secondary">
              <Gear className="h-12 w-12 opacity-40" />
              <h3 className="text-lg font-medium text-apple-text">{t("settingsPage.selectSetting")}</h3>
              <p className="text-sm">{t("settingsPage.selectSettingDesc")}</p>
            </div>
          ) : (
            <SettingEditor profile={profile} onChange={editProfile} />
          )}
        </div>
      </div>

      <ConfirmDialog
        open={pendingDelete !== null}
        onOpenChange={(open) => !open && setPendingDelete(null)}
        title={t("settingsPage.deleteConfirmTitle")}
        description={t("settingsPage.deleteConfirmDesc").replace("{name}", pendingDelete?.name ?? "")}
        cancelText={t("common.cancel")}
        confirmText={t("common.delete")}
        onConfirm={confirmDelete}
      />

      <ConfirmDialog
        open={clearOpen}
        onOpenChange={setClearOpen}
        title={t("settingsPage.clearAllConfirmTitle")}
        description={t("settingsPage.clearAllConfirmDesc")}
        cancelText="Cancel"
        confirmText={t("settingsPage.clearAll")}
        onConfirm={clearAll}
      />
    </div>
  );
}
