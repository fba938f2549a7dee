import { useCallback, useEffect, useRef, useState } from "react";
import { useNavigate } from "react-router";
import { FileImage, FolderOpen, Play, Settings, Smartphone, Trash2 } from "lucide-react";
import { invoke, listen, subscription } from "../../lib/bridge";
import { commandFailureText, errorText } from "../../lib/errors";
import { PROCESSING_SETTINGS_KEY } from "../../lib/uiSettings";
import {
  FALLBACK_PROFILE_SETTINGS,
  profileToSettings,
  type ProfileSettings,
  type SettingDetail,
  type SettingOverview,
} from "../../lib/profiles";
import { useToastContext } from "../../components/ui/toast";
import { Button } from "../../components/ui/button";
import { ListPanelHeader, LoadFailureNote } from "../../components/ui/list-panel";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "../../components/ui/dialog";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "../../components/ui/select";
import { useLanguage } from "../../i18n/LanguageProvider";
import { cn } from "../../lib/cn";
import {
  folderOf,
  itemFromInfo,
  itemFromPath,
  nowIso,
  PAGE_SIZE,
  readFileItem,
  toStoredItem,
  type FileItemModel,
  type FileItemView,
  type ImageInfo,
} from "./items";
import { ImageList } from "./ImageList";
import { PreviewPanel } from "./PreviewPanel";
import { ProgressDialog } from "./ProgressDialog";
import { MobileUploadDialog, useMobileUpload } from "./MobileUpload";
import { useRun } from "./RunProvider";

export const FILE_UPLOADED_EVENT = "file-uploaded";

/** The toast text for a failed folder scan. */
export function scanFailureText(failure: unknown): string {
  if (typeof failure !== "string" && !(failure instanceof Error)) return "Failed to scan the selected folder";
  const text = errorText(failure);
  const lower = text.toLowerCase();
  if (lower.includes("does not exist") || lower.includes("not found")) return "Selected folder no longer exists";
  if (lower.includes("permission") || lower.includes("access")) return "No permission to access the selected folder";
  if (lower.includes("not a directory")) return "Selected item is not a folder";
  return text;
}

/** The toast text for an uploaded photo that could not be added. */
export function uploadFailureText(failure: unknown): string {
  if (typeof failure !== "string" && !(failure instanceof Error)) return "Failed to process the uploaded image file";
  const text = errorText(failure);
  const lower = text.toLowerCase();
  if (lower.includes("file does not exist")) return "Uploaded file no longer exists";
  if (lower.includes("failed to read image")) {
    if (lower.includes("no decode delegate") || lower.includes("unsupported"))
      return "Uploaded file is not a supported image format";
    if (lower.includes("corrupt") || lower.includes("invalid")) return "Uploaded image file appears to be corrupted";
    return "Failed to read the uploaded image file";
  }
  if (lower.includes("permission") || lower.includes("access")) return "No permission to access the uploaded file";
  return text;
}

function storeProcessingSettings(settings: ProfileSettings) {
  try {
    localStorage.setItem(PROCESSING_SETTINGS_KEY, JSON.stringify(settings));
  } catch (e) {
    console.error("Failed to save settings to localStorage:", e);
  }
}

export function LibraryPage() {
  const { t } = useLanguage();
  const navigate = useNavigate();
  const { showSuccess, showError, showWarning } = useToastContext();
  const run = useRun();
  const mobile = useMobileUpload();

  const [images, setImages] = useState<FileItemModel[]>([]);
  const [currentPage, setCurrentPage] = useState(1);
  const [totalPages, setTotalPages] = useState(1);
  const [totalItems, setTotalItems] = useState(0);
  const [loading, setLoading] = useState(true);
  const [settings, setSettings] = useState<ProfileSettings | null>(null);
  const [profiles, setProfiles] = useState<SettingOverview[]>([]);
  const [selectedSettingId, setSelectedSettingId] = useState<number | null>(null);
  const [previewImage, setPreviewImage] = useState<FileItemModel | null>(null);
  const [clearConfirmOpen, setClearConfirmOpen] = useState(false);
  // The text of the last failed load of the list, until one succeeds.
  const [loadFailure, setLoadFailure] = useState<string | null>(null);
  const page = useRef(1);
  page.current = currentPage;

  const loadSettingDetail = useCallback(
    async (id: number) => {
      try {
        const detail = await invoke<SettingDetail>("get_setting_detail", { settingId: id });
        setSettings(profileToSettings(detail));
        setSelectedSettingId(id);
      } catch (e) {
        showError("Failed to load setting", errorText(e));
      }
    },
    [showError],
  );

  const loadFileItems = useCallback(
    async (pageNumber: number, quiet = false) => {
      try {
        const [views, total] = await invoke<[FileItemView[], number]>("get_file_items_paginated", {
          page: pageNumber,
          perPage: PAGE_SIZE,
        });
        setImages(views.map(readFileItem));
        setCurrentPage(pageNumber);
        setTotalItems(total);
        setTotalPages(Math.ceil(total / PAGE_SIZE));
        setLoadFailure(null);
      } catch (e) {
        setLoadFailure(errorText(e));
        if (quiet) throw e;
        showError("Failed to load file list", errorText(e));
      }
    },
    [showError],
  );

  // The run reloads this screen's list while the screen is shown.
  const { attachScreen, ledger } = run;
  useEffect(() => attachScreen({ loadFileItems }), [attachScreen, loadFileItems]);

  useEffect(() => {
    let live = true;
    (async () => {
      try {
        const list = (await invoke<SettingOverview[]>("get_settings_overview")) ?? [];
        if (!live) return;
        setProfiles(list);
        const chosen = list.find((p) => p.name === "default") ?? list[0];
        if (chosen) await loadSettingDetail(chosen.id);
        else setSettings({ ...FALLBACK_PROFILE_SETTINGS });
        if (live) await loadFileItems(1);
      } catch (e) {
        if (live) setLoadFailure(errorText(e));
        showError("Initialization failed", errorText(e));
      } finally {
        if (live) setLoading(false);
      }
    })();
    return () => {
      live = false;
    };
    // Once per visit of the screen.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // A preview whose item left the page is dropped.
  useEffect(() => {
    if (previewImage && !images.some((i) => i.filepath === previewImage.filepath)) setPreviewImage(null);
  }, [images, previewImage]);

  const saveNewItems = useCallback(
    async (items: FileItemModel[]) => {
      const now = nowIso();
      await ledger.add(
        items.map((i) => i.filepath),
        () => invoke("save_file_items", { items: items.map((i) => toStoredItem(i, now, now)) }),
      );
    },
    [ledger],
  );

  const rememberInputFolder = (folder: string) => {
    if (!settings) return;
    const next = { ...settings, lastInputFolder: folder };
    setSettings(next);
    storeProcessingSettings(next);
  };

  const defaultPathArgs = () => (settings?.lastInputFolder ? { defaultPath: settings.lastInputFolder } : {});

  const handleSelectFolder = async () => {
    let folder: string;
    try {
      folder = await invoke<string>("open_folder_dialog", defaultPathArgs());
    } catch (e) {
      showError("Failed to select folder", errorText(e));
      return;
    }
    if (folder) rememberInputFolder(folder);
    try {
      const found = (await invoke<ImageInfo[]>("scan_folder_fast", { folderPath: folder })) ?? [];
      if (found.length === 0) {
        showWarning("No image files found", "The selected folder does not contain any supported image files");
        return;
      }
      await saveNewItems(found.map((info) => itemFromInfo(info)));
      await loadFileItems(page.current);
      showSuccess("Folder selected successfully", `Found ${found.length} images`);
    } catch (e) {
      showError("Failed to scan folder", scanFailureText(e));
    }
  };

  const handleSelectFiles = async () => {
    try {
      const paths = (await invoke<string[]>("open_file_dialog", defaultPathArgs())) ?? [];
      if (paths.length === 0) return;
      if (settings && paths[0]) rememberInputFolder(folderOf(paths[0]));
      await saveNewItems(paths.map((p) => itemFromPath(p)));
      await loadFileItems(page.current);
      showSuccess("Files selected successfully", `Selected ${paths.length} files`);
    } catch (e) {
      showError("Failed to select files", errorText(e));
    }
  };

  const handleClear = async () => {
    try {
      await ledger.clear(() => invoke("clear_file_items"));
      setImages([]);
      setTotalItems(0);
      setTotalPages(1);
      setCurrentPage(1);
      setPreviewImage(null);
      setClearConfirmOpen(false);
      showSuccess("List cleared successfully");
    } catch (e) {
      showError("Failed to clear list", commandFailureText(e, "Unknown error"));
    }
  };

  const onDropSuccess = useCallback(
    (count: number) => {
      showSuccess("Files added successfully", `Added ${count} file${count > 1 ? "s" : ""} to library`);
      void loadFileItems(1);
    },
    [loadFileItems, showSuccess],
  );

  // Photos from the phone join page 1.
  useEffect(() => {
    const onUploaded = async (payload: unknown) => {
      try {
        const filePath = (payload as { file_path?: unknown } | null)?.file_path;
        if (typeof filePath !== "string") throw "The upload event carries no file path";
        const info = await invoke<ImageInfo>("get_image_file_info", { filePath });
        await saveNewItems([itemFromInfo(info)]);
        await loadFileItems(1, true);
        showSuccess("Mobile upload successful", `Added ${info.filename} to library`);
      } catch (e) {
        showError("Failed to process uploaded file", uploadFailureText(e));
      }
    };
    return subscription(
      listen(FILE_UPLOADED_EVENT, (e) => void onUploaded(e.payload)),
      (e) => console.error("Failed to listen for uploads:", e),
    );
  }, [currentPage, loadFileItems, saveNewItems, showError, showSuccess]);

  const onSelectionChange = (list: FileItemModel[]) => {
    const chosen = list.find((i) => i.selected);
    if (chosen) setPreviewImage(images.find((i) => i.filepath === chosen.filepath) ?? chosen);
  };

  const progressOnCancel = run.isProcessing ? run.cancelProcessing : run.closeProgress;

  return (
    <section className="flex h-full flex-1 overflow-hidden" data-screen="library">
      <div className="flex w-60 shrink-0 flex-col border-r border-apple-border bg-white">
        <ListPanelHeader>
          <div className="flex gap-2">
            <Button variant="outline" size="sm" className="h-8 w-8 p-0" title="Select Folder" onClick={handleSelectFolder}>
              <FolderOpen className="h-4 w-4" />
            </Button>
            <Button variant="outline" size="sm" className="h-8 w-8 p-0" title="Select Files" onClick={handleSelectFiles}>
              <FileImage className="h-4 w-4" />
            </Button>
            <Button
              variant="outline"
              size="sm"
              title="Mobile Upload"
              data-mobile-button={mobile.serviceRunning ? "running" : "stopped"}
              className={cn("h-8 w-8 p-0", mobile.serviceRunning && "border-apple-blue bg-apple-blue text-white hover:bg-apple-blue")}
              onClick={() => void (mobile.serviceRunning ? mobile.handleStopMobileUpload() : mobile.handleStartMobileUpload())}
            >
              <Smartphone className="h-4 w-4" />
            </Button>
          </div>
          <Button
            variant="outline"
            size="sm"
            className="h-8 w-8 p-0"
            title="Clear List"
            disabled={images.length === 0}
            onClick={() => setClearConfirmOpen(true)}
          >
            <Trash2 className="h-4 w-4" />
          </Button>
        </ListPanelHeader>
        {/* A size container, so that the list's overlays can centre in the part in view. */}
        <div className="custom-scrollbar relative flex-1 overflow-y-auto [container-type:size]">
          {loading ? (
            <div className="absolute inset-0 flex flex-col items-center justify-center gap-2 bg-white/80" data-loading="">
              <span className="h-8 w-8 animate-spin rounded-full border-4 border-apple-blue border-t-transparent" />
              <span className="text-sm text-apple-secondary">Loading...</span>
            </div>
          ) : (
            <>
              {loadFailure !== null && <LoadFailureNote heading={t("common.loadFailed")} text={loadFailure} />}
              {/* With nothing loaded, the list's invitation to add images would hide the failure. */}
              {(loadFailure === null || images.length > 0) && (
                <ImageList
                  images={images}
                  onImagesChange={setImages}
                  onPreview={setPreviewImage}
                  currentPage={currentPage}
                  totalPages={totalPages}
                  onPageChange={(p) => void loadFileItems(p)}
                  onDropSuccess={onDropSuccess}
                />
              )}
            </>
          )}
        </div>
      </div>
      <div className="flex min-w-0 flex-1 flex-col bg-apple-gray">
        <div className="flex h-[60px] shrink-0 items-center justify-between border-b border-apple-border px-4">
          <div>
            <h2 className="text-lg font-semibold">{t("libraryPage.title")}</h2>
            <p className="text-xs text-apple-secondary" data-total="">
              {t("libraryPage.totalImages").replace("{{count}}", String(totalItems))}
            </p>
          </div>
          <div className="flex items-center gap-3">
            <Select
              value={selectedSettingId === null ? "" : String(selectedSettingId)}
              onValueChange={(v) => void loadSettingDetail(parseInt(v, 10))}
            >
              <SelectTrigger className="h-10 w-48" data-profile-select="">
                <SelectValue placeholder="Select setting" />
              </SelectTrigger>
              <SelectContent>
                {profiles.map((p) => (
                  <SelectItem key={p.id} value={String(p.id)}>
                    {p.name}
                  </SelectItem>
                ))}
              </SelectContent>
            </Select>
            <Button
              variant="outline"
              className="h-10"
              title="Edit Settings"
              disabled={selectedSettingId === null}
              onClick={() => navigate(`/settings?id=${selectedSettingId}`)}
            >
              <Settings className="h-4 w-4" />
            </Button>
            <Button
              data-start=""
              disabled={run.isProcessing || images.length === 0 || loading}
              onClick={() => void run.startProcessing(settings, currentPage)}
            >
              <Play className="h-4 w-4" />
              Start Processing
            </Button>
          </div>
        </div>
        <div className="min-h-0 flex-1 p-4">
          <PreviewPanel
            selectedImages={images}
            previewImage={previewImage}
            settings={settings ?? FALLBACK_PROFILE_SETTINGS}
            onSelectionChange={onSelectionChange}
          />
        </div>
      </div>

      <Dialog open={clearConfirmOpen} onOpenChange={setClearConfirmOpen}>
        <DialogContent data-clear-dialog="">
          <DialogHeader>
            <DialogTitle>Clear File List</DialogTitle>
            <DialogDescription>
              Are you sure you want to remove all files from the list? This action cannot be undone.
            </DialogDescription>
          </DialogHeader>
          <DialogFooter>
            <Button variant="outline" onClick={() => setClearConfirmOpen(false)}>
              Cancel
            </Button>
            <Button variant="outline" className="border-red-300 text-red-600 hover:bg-red-50" onClick={handleClear}>
              Confirm
            </Button>
          </DialogFooter>
        </DialogContent>
      </Dialog>
      <MobileUploadDialog state={mobile} />
      <ProgressDialog
        isOpen={run.progressOpen}
        progress={run.progress}
        isProcessing={run.isProcessing}
        onCancel={() => void progressOnCancel()}
      />
    </section>
  );
}
