import { Button } from "../../components/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "../../components/ui/dialog";
import { useLanguage } from "../../i18n/LanguageProvider";
import { Field } from "./Field";
import { NumberEntry } from "./NumberEntry";
import { counterToken, parsePaddingDigits, parseStartNumber } from "./options";

export interface IndexVariableDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  startNumber: number;
  paddingDigits: number;
  onStartNumberChange: (value: number) => void;
  onPaddingDigitsChange: (value: number) => void;
  /** Called with the token the current values give. */
  onInsert: (token: string) => void;
}

/**
 * Builds the naming pattern's counter token from a start number and a count
 * of padding digits. The values belong to the caller so they outlive one
 * opening of the dialog.
 */
export function IndexVariableDialog({
  open,
  onOpenChange,
  startNumber,
  paddingDigits,
  onStartNumberChange,
  onPaddingDigitsChange,
  onInsert,
}: IndexVariableDialogProps) {
  const { t } = useLanguage();
  const token = counterToken(startNumber, paddingDigits);
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent>
        <DialogHeader>
          <DialogTitle>{t("settings.indexVariableSettings")}</DialogTitle>
          <DialogDescription>{t("settings.indexVariableDescription") + " " + token}</DialogDescription>
        </DialogHeader>
        <div className="mb-6 space-y-4">
          <Field label={t("settings.startNumber")} htmlFor="index-start">
            <NumberEntry
              id="index-start"
              min="0"
              placeholder="1"
              value={startNumber}
              parse={parseStartNumber}
              onValueChange={onStartNumberChange}
            />
            <p className="text-xs text-apple-secondary">{t("settings.startNumberDesc")}</p>
          </Field>
          <Field label={t("settings.paddingDigits")} htmlFor="index-padding">
            <NumberEntry
              id="index-padding"
              min="1"
              max="10"
              placeholder="1"
              value={paddingDigits}
              parse={parsePaddingDigits}
              onValueChange={onPaddingDigitsChange}
            />
            <p className="text-xs text-apple-secondary">{t("settings.paddingDigitsDesc")}</p>
          </Field>
        </div>
        <DialogFooter>
          <Button variant="outline" onClick={() => onOpenChange(false)}>
            {t("common.cancel")}
          </Button>
          <Button
            onClick={() => {
              onInsert(token);
              onOpenChange(false);
            }}
          >
            {t("common.insert")}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
