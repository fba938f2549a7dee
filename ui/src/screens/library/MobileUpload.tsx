// The phone upload: the server's start and stop with its QR code dialog.
import { useCallback, useRef, useState } from "react";
import { invoke } from "../../lib/bridge";
import { errorText } from "../../lib/errors";
import { useToastContext } from "../../components/ui/toast";
import { Button } from "../../components/ui/button";
import {
  Dialog,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
} from "../../components/ui/dialog";
import { useLanguage } from "../../i18n/LanguageProvider";

export const UPLOAD_PORT = 9188;
/** How long the server is given before its QR code is asked for. */
export const QR_DELAY = 1000;

export interface MobileUploadState {
  mobileDialogOpen: boolean;
  serviceStarting: boolean;
  serviceRunning: boolean;
  qrImage: string;
  handleStartMobileUpload(): Promise<void>;
  handleStopMobileUpload(): Promise<void>;
}

export function useMobileUpload(): MobileUploadState {
  const { showSuccess, showError } = useToastContext();
  const [mobileDialogOpen, setMobileDialogOpen] = useState(false);
  const [serviceStarting, setServiceStarting] = useState(false);
  const [serviceRunning, setServiceRunning] = useState(false);
  const [qrImage, setQrImage] = useState("");
  // The flags as of now, for presses that come before the next render.
  const flags = useRef({ starting: false, running: false });

  const handleStopMobileUpload = useCallback(async () => {
    try {
      await invoke("stop_http_server");
      showSuccess("Mobile Upload Stopped", "Mobile upload service has been stopped");
    } catch {
      showError("Stop Service Failed", "Failed to stop mobile upload service");
    }
    flags.current.running = false;
    setMobileDialogOpen(false);
    setQrImage("");
    setServiceRunning(false);
  }, [showError, showSuccess]);

  const handleStartMobileUpload = useCallback(async () => {
    if (flags.current.running || flags.current.starting) return;
    flags.current.starting = true;
    setServiceStarting(true);
    setMobileDialogOpen(true);
    try {
      await invoke("start_http_server", { port: UPLOAD_PORT });
      flags.current.running = true;
      setServiceRunning(true);
      showSuccess("Mobile Upload Ready", `Service is running on port ${UPLOAD_PORT}`);
      await new Promise((resolve) => setTimeout(resolve, QR_DELAY));
      setQrImage(await invoke<string>("get_server_qr_code"));
    } catch (e) {
      showError("Failed to start mobile upload", errorText(e));
      const stillRunning = flags.current.running;
      flags.current.running = false;
      setServiceRunning(false);
      setMobileDialogOpen(false);
      // A server that started but gave no QR code would stay open unseen;
      // one the user stopped meanwhile is closed already.
      if (stillRunning) await invoke("stop_http_server").catch((err) => console.error("Failed to stop the upload server:", err));
    } finally {
      flags.current.starting = false;
      setServiceStarting(false);
    }
  }, [showError, showSuccess]);

  return { mobileDialogOpen, serviceStarting, serviceRunning, qrImage, handleStartMobileUpload, handleStopMobileUpload };
}

export function MobileUploadDialog({ state }: { state: MobileUploadState }) {
  const { t } = useLanguage();
  const { mobileDialogOpen, serviceStarting, qrImage, handleStopMobileUpload } = state;
  const onOpenChange = useCallback(
    (open: boolean) => {
      if (!open) void handleStopMobileUpload();
    },
    [handleStopMobileUpload],
  );
  return (
    <Dialog open={mobileDialogOpen} onOpenChange={onOpenChange}>
      <DialogContent data-mobile-dialog="">
        <DialogHeader>
          <DialogTitle>{t("common.mobileUpload")}</DialogTitle>
          <DialogDescription className="py-4">
            {serviceStarting ? (
              <span className="flex flex-col items-center gap-3" data-service-starting="">
                <span className="h-10 w-10 animate-spin rounded-full border-4 border-apple-blue border-t-transparent" />
                <span>{t("libraryPage.startingService")}</span>
              </span>
            ) : (
              <span className="flex flex-col items-center">
                <span className="mb-6 flex justify-center rounded-lg bg-white p-4 shadow-sm">
                  {qrImage ? (
                    <img src={qrImage} alt="QR Code" className="h-32 w-32" data-qr-code="" />
                  ) : (
                    <span className="flex h-32 w-32 items-center justify-center bg-gray-200 text-xs">
                      {t("libraryPage.qrCodePlaceholder")}
                    </span>
                  )}
                </span>
                <span className="text-center font-medium text-apple-text">{t("libraryPage.scanWithMobile")}</span>
                <span className="mt-1 text-center text-sm text-apple-secondary">
                  {t("libraryPage.mobileUploadDescription")}
                </span>
              </span>
            )}
          </DialogDescription>
        </DialogHeader>
        {!serviceStarting && (
          <DialogFooter>
            <Button variant="outline" className="min-w-[120px]" onClick={() => void handleStopMobileUpload()}>
              {t("libraryPage.stopService")}
            </Button>
          </DialogFooter>
        )}
      </DialogContent>
    </Dialog>
  );
}
