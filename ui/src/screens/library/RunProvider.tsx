// The processing run. It is held above the router so that it outlives the
// library screen: leaving the screen lets the run go on, and the screen shown
// on return sees the same run (its dialog, its disabled start button) and
// cannot start a second one beside it.
import { createContext, useCallback, useContext, useMemo, useRef, useState, type ReactNode } from "react";
import { invoke } from "../../lib/bridge";
import { errorMessageOr, errorText } from "../../lib/errors";
import { buildRunSettings, type ProfileSettings } from "../../lib/profiles";
import { useToastContext } from "../../components/ui/toast";
import { nowIso, readFileItem, type FileItemModel, type FileItemView } from "./items";
import { RunLedger } from "./runState";

export interface ProgressState {
  current: number;
  total: number;
  currentFile: string;
  successCount: number;
  errorCount: number;
}

export interface RunFileResult {
  success: boolean;
  image: FileItemModel;
  errorMessage?: string;
}

interface ProcessingResult {
  success: boolean;
  originalPath: string;
  outputPath: string;
  errorMessage: string | null;
}

/** What the library screen offers the run while it is shown. */
export interface RunScreen {
  /** Loads a page into the screen; with `quiet` a failure rejects instead of showing a toast. */
  loadFileItems(page: number, quiet?: boolean): Promise<void>;
}

export interface RunContextValue {
  isProcessing: boolean;
  progressOpen: boolean;
  progress: ProgressState | null;
  startProcessing(settings: ProfileSettings | null, page: number): Promise<void>;
  cancelProcessing(): Promise<void>;
  closeProgress(): void;
  attachScreen(screen: RunScreen): () => void;
  ledger: RunLedger;
}

const RunContext = createContext<RunContextValue | null>(null);

export function useRun(): RunContextValue {
  const value = useContext(RunContext);
  if (!value) throw new Error("useRun must be used inside RunProvider");
  return value;
}

export function buildSettingsSummary(s: ProfileSettings): string {
  const parts: string[] = [];
  if (s.resizeEnabled) parts.push(`Resize ${s.resizeWidth}x${s.resizeHeight} (${s.resizeMode})`);
  if (s.watermarkEnabled) parts.push(`Watermark (${s.watermarkType})`);
  parts.push(`Format: ${s.outputFormat.toUpperCase()}`);
  if (s.removeExif) parts.push("Remove EXIF");
  if (s.renameEnabled) parts.push("Rename files");
  return parts.join(", ");
}

/**
 * Makes the run's log as the run starts: it holds no file yet, and ends when
 * it starts. The native side records each file in it as the file ends (its
 * item, the counts and the end time), given the log's id with the file, so the
 * log is whole however the run ends. A failure is ignored: the run goes on
 * without a log.
 */
async function openProcessingLog(settings: ProfileSettings, startTime: string): Promise<number | undefined> {
  try {
    return await invoke<number>("save_processing_log", {
      log: {
        totalFiles: 0,
        processedFiles: 0,
        successfulFiles: 0,
        failedFiles: 0,
        startTime,
        endTime: startTime,
        settingsSummary: buildSettingsSummary(settings),
      },
    });
  } catch {
    return undefined;
  }
}

export function RunProvider({ children }: { children: ReactNode }) {
  const { showSuccess, showError, showWarning } = useToastContext();
  const [isProcessing, setIsProcessing] = useState(false);
  const [progressOpen, setProgressOpen] = useState(false);
  const [progress, setProgress] = useState<ProgressState | null>(null);
  // From the first check to the end of the loop: a second start is refused.
  const busy = useRef(false);
  const cancelled = useRef(false);
  const screen = useRef<RunScreen | null>(null);
  const ledger = useMemo(() => new RunLedger(), []);

  const attachScreen = useCallback((s: RunScreen) => {
    screen.current = s;
    return () => {
      if (screen.current === s) screen.current = null;
    };
  }, []);

  const setStatus = useCallback(
    (filepath: string, status: string, error: string | null) => {
      ledger.note(filepath, status, error ?? undefined);
      return ledger.serialize(filepath, () => invoke("update_file_processing_status", { filepath, status, error }));
    },
    [ledger],
  );

  // The checks before a run; the items to process, or none when a check stopped it.
  const checkedItems = useCallback(
    async (settings: ProfileSettings | null): Promise<FileItemModel[] | null> => {
      if (!settings) {
        showWarning("Settings not loaded, please try again later");
        return null;
      }
      if (!settings.outputFolder || !settings.outputFolder.trim()) {
        showError("Output folder is not set", "Please configure the output folder in Settings before processing images.");
        return null;
      }
      try {
        const exists = await invoke<boolean>("check_dir_exists", { path: settings.outputFolder });
        if (!exists) {
          showError(
            "Output folder does not exist",
            "The configured output folder does not exist. Please set a valid output folder in Settings before processing images.",
          );
          return null;
        }
      } catch (e) {
        showError("Failed to verify output folder", errorMessageOr(e, "Unknown error when checking output folder."));
        return null;
      }
      let items: FileItemModel[];
      try {
        const views = await invoke<FileItemView[]>("get_all_file_items");
        items = (views ?? []).map(readFileItem);
      } catch (e) {
        showError("Failed to load images", errorText(e));
        return null;
      }
      if (items.length === 0) {
        showWarning("No images to process");
        return null;
      }
      return items;
    },
    [showError, showWarning],
  );

  // One file: its result, counted once whatever fails on the way.
  const processOne = useCallback(
    async (image: FileItemModel, record: unknown, logId: number | undefined): Promise<RunFileResult> => {
      try {
        const args: Record<string, unknown> = { inputPath: image.filepath, settings: record };
        if (logId !== undefined) args.logId = logId;
        const result = await invoke<ProcessingResult>("process_image", args);
        if (result.success) {
          await setStatus(image.filepath, "completed", null);
          return { success: true, image };
        }
        const message = result.errorMessage || "Unknown error";
        await setStatus(image.filepath, "error", message);
        return { success: false, image, errorMessage: message };
      } catch (e) {
        const message = errorMessageOr(e, "Unknown error");
        await setStatus(image.filepath, "error", message);
        return { success: false, image, errorMessage: message };
      }
    },
    [setStatus],
  );

  const afterRun = useCallback(
    async (settings: ProfileSettings, page: number, handled: number, total: number, results: RunFileResult[]) => {
      await screen.current?.loadFileItems(page);
      if (cancelled.current) {
        showWarning("Processing Cancelled", `Processed ${handled} of ${total} images.`);
        return;
      }
      const successes = results.filter((r) => r.success).length;
      const failures = results.length - successes;
      if (successes > 0) {
        showSuccess("Processing completed", `Successfully processed ${successes} images`);
        if (settings.openOutputFolderAfterProcess) {
          try {
            await invoke("open_output_folder", { path: settings.outputFolder });
          } catch (e) {
            console.error("Failed to open output folder:", e);
          }
        }
        if (settings.clearListAfterProcess && failures === 0) {
          try {
            await ledger.clear(() => invoke("clear_file_items"));
            await screen.current?.loadFileItems(1, true);
            showSuccess("Queue cleared", "File list has been cleared");
          } catch (e) {
            console.error("Failed to clear file list:", e);
          }
        }
      }
      if (failures > 0) {
        showWarning("Some images failed", `${failures} image(s) failed to process. Check the logs page for details.`);
      }
    },
    [ledger, showSuccess, showWarning],
  );

  const cancelProcessing = useCallback(async () => {
    console.log("handleCancelProcessing (LibraryPage) called");
    cancelled.current = true;
    try {
      console.log("Invoking cancel_processing command (LibraryPage)");
      await invoke("cancel_processing");
      console.log("cancel_processing command invoked (LibraryPage)");
    } catch (e) {
      console.error("Failed to cancel processing in LibraryPage:", e);
    }
  }, []);

  const startProcessing = useCallback(
    async (settings: ProfileSettings | null, page: number) => {
      if (busy.current) return;
      busy.current = true;
      try {
        const items = await checkedItems(settings);
        if (!items || !settings) return;
        setIsProcessing(true);
        setProgressOpen(true);
        setProgress(null);
        const startTime = nowIso();
        const results: RunFileResult[] = [];
        let successCount = 0;
        let errorCount = 0;
        try {
          const logId = await openProcessingLog(settings, startTime);
          const record = buildRunSettings(settings);
          await invoke("reset_batch_counter");
          await invoke("reset_cancel_flag");
          for (let i = 0; i < items.length && !cancelled.current; i++) {
            const image = items[i];
            setProgress({ current: i + 1, total: items.length, currentFile: image.filename, successCount, errorCount });
            await setStatus(image.filepath, "processing", null);
            const result = await processOne(image, record, logId);
            results.push(result);
            if (result.success) successCount++;
            else errorCount++;
          }
          const handled = results.length;
          setProgress({
            current: cancelled.current ? handled : items.length,
            total: items.length,
            currentFile: cancelled.current ? "Cancelled" : "Completed",
            successCount,
            errorCount,
          });
          await afterRun(settings, page, handled, items.length, results);
        } catch (e) {
          showError("Processing failed", errorMessageOr(e, "Unknown error"));
        }
      } finally {
        setIsProcessing(false);
        cancelled.current = false;
        busy.current = false;
      }
    },
    [afterRun, checkedItems, processOne, setStatus, showError],
  );

  const closeProgress = useCallback(() => setProgressOpen(false), []);

  const value = useMemo<RunContextValue>(
    () => ({
      isProcessing,
      progressOpen,
      progress,
      startProcessing,
      cancelProcessing,
      closeProgress,
      attachScreen,
      ledger,
    }),
    [isProcessing, progressOpen, progress, startProcessing, cancelProcessing, closeProgress, attachScreen, ledger],
  );
  return <RunContext.Provider value={value}>{children}</RunContext.Provider>;
}

