import { Button } from "../../components/ui/button";
import { Dialog, DialogContent, DialogFooter, DialogTitle } from "../../components/ui/dialog";
import { useLanguage } from "../../i18n/LanguageProvider";
import type { ProgressState } from "./RunProvider";

export interface ProgressDialogProps {
  isOpen: boolean;
  progress: ProgressState | null;
  isProcessing: boolean;
  onCancel: () => void;
}

/** The run's progress; Escape, the overlay and the button all call `onCancel`. */
export function ProgressDialog({ isOpen, progress, isProcessing, onCancel }: ProgressDialogProps) {
  const { t } = useLanguage();
  const percent = progress && progress.total > 0 ? (progress.current / progress.total) * 100 : 0;
  return (
    <Dialog open={isOpen} onOpenChange={onCancel}>
      <DialogContent className="max-w-[28rem]" showCloseButton={!isProcessing} data-progress-dialog="">
        <DialogTitle>{t("progress.title")}</DialogTitle>
        <div className="mt-4 space-y-3">
          <div className="flex justify-between text-sm">
            <span>{t("progress.processing")}</span>
            <span data-progress-count="">{progress ? `${progress.current}/${progress.total}` : "0/0"}</span>
          </div>
          <div className="h-2 w-full overflow-hidden rounded-full bg-gray-200">
            <div
              data-progress-bar=""
              className="h-full rounded-full bg-apple-blue transition-all duration-300"
              style={{ width: `${percent}%` }}
            />
          </div>
          {progress && (
            <p className="truncate text-sm text-apple-secondary" data-progress-file="">
              {t("progress.currentFile")}: {progress.currentFile}
            </p>
          )}
          {!isProcessing && progress && (
            <div className="flex gap-4 text-sm">
              <span className="text-green-600" data-progress-success="">
                {t("progress.success")}: {progress.successCount}
              </span>
              {progress.errorCount > 0 && (
                <span className="text-red-600" data-progress-failed="">
                  {t("progress.failed")}: {progress.errorCount}
                </span>
              )}
            </div>
          )}
          {isProcessing && (
            <div className="flex items-center gap-2 text-sm text-apple-secondary">
              <span className="h-4 w-4 animate-spin rounded-full border-2 border-apple-blue border-t-transparent" />
              {t("progress.pleaseWait")}
            </div>
          )}
        </div>
        <DialogFooter className="mt-6">
          <Button
            variant="outline"
            onClick={onCancel}
            className={isProcessing ? "border-red-300 bg-red-50 text-red-600 hover:bg-red-100" : undefined}
          >
            {isProcessing ? t("common.cancel") : t("common.close")}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
