import { Dialog, DialogContent, DialogHeader, DialogTitle } from "../ui/dialog";
import { useLanguage } from "../../i18n/LanguageProvider";
import type { TextKey } from "../../i18n";

const FEATURES: TextKey[] = [
  "about.batchResize",
  "about.watermark",
  "about.formats",
  "about.rename",
  "about.exif",
  "about.quality",
];

export function AboutDialog({ isOpen, onClose }: { isOpen: boolean; onClose: () => void }) {
  const { t } = useLanguage();
  return (
    <Dialog open={isOpen} onOpenChange={(open) => !open && onClose()}>
      <DialogContent className="max-w-md">
        <DialogHeader>
          <DialogTitle>{t("about.title")}</DialogTitle>
        </DialogHeader>
        <div className="flex flex-col items-center gap-2 text-center">
          <div className="flex h-16 w-16 items-center justify-center overflow-hidden rounded-full bg-apple-blue">
            <img src="/logo.png" alt={t("splash.logoAlt")} className="h-16 w-16" />
          </div>
          <h4 className="text-xl font-bold">{t("splash.appName")}</h4>
          <p className="text-apple-secondary">{t("about.tagline")}</p>
        </div>
        <p className="mt-4 text-center text-sm" data-testid="about-version">
          {t("about.version")}: {t("splash.version")}
        </p>
        <div className="mt-4 border-t border-apple-border pt-4">
          <h5 className="mb-2 font-medium">{t("about.features")}:</h5>
          <ul className="space-y-1 text-sm text-apple-secondary">
            {FEATURES.map((key) => (
              <li key={key}>• {t(key)}</li>
            ))}
          </ul>
        </div>
      </DialogContent>
    </Dialog>
  );
}
