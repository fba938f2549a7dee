import { useEffect, useRef, useState, type ComponentType, type ReactNode } from "react";
import { Check, Folder, Image as ImageIcon } from "lucide-react";
import { invoke } from "../../lib/bridge";
import { cn } from "../../lib/cn";
import type { ProcessingFields } from "../../lib/profiles";
import { useLanguage } from "../../i18n/LanguageProvider";
import type { TextKey } from "../../i18n";
import { Button } from "../../components/ui/button";
import { Input } from "../../components/ui/input";
import { Label } from "../../components/ui/label";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "../../components/ui/select";
import { Checkbox } from "./Checkbox";
import { Slider } from "./Slider";
import { Field } from "./Field";
import { DescribedSelectItem } from "./DescribedSelectItem";
import { IndexVariableDialog } from "./IndexVariableDialog";
import { NumberEntry } from "./NumberEntry";
import { FillIcon, FitIcon, ImageWatermarkIcon, StretchIcon, TextWatermarkIcon } from "./TileIcons";
import {
  DPI_OPTIONS,
  FALLBACK_FONTS,
  FILTER_OPTIONS,
  FORMAT_OPTIONS,
  parseDimension,
  parseDpi,
  parseFontSize,
  PATTERN_VARIABLES,
  patternNeedsVariable,
  qualityControlFor,
  RESIZE_MODES,
  SIZE_PRESETS,
  WATERMARK_POSITIONS,
  WATERMARK_TYPES,
  type KeyedChoice,
} from "./options";

export interface SettingsFormProps<S extends ProcessingFields> {
  settings: S;
  onSettingsChange: (settings: S) => void;
  onSelectOutputFolder: () => void;
}

/**
 * The change a size preset makes: its value and, except for "custom", its
 * width and height. A value that is no preset changes nothing (null).
 */
export function applySizePreset<S extends ProcessingFields>(settings: S, value: string): S | null {
  const preset = SIZE_PRESETS.find((p) => p.value === value);
  if (!preset) return null;
  if (preset.value === "custom") return { ...settings, resizePreset: value };
  return { ...settings, resizePreset: value, resizeWidth: preset.width, resizeHeight: preset.height };
}

/** Font names in the web view's locale order. */
export function sortFonts(names: readonly string[]): string[] {
  return [...names].sort((a, b) => a.localeCompare(b));
}

const MODE_ICONS: Record<string, () => ReactNode> = { fit: FitIcon, fill: FillIcon, stretch: StretchIcon };
const TYPE_ICONS: Record<string, () => ReactNode> = { text: TextWatermarkIcon, image: ImageWatermarkIcon };

function Section({ tint, children }: { tint: string; children: ReactNode }) {
  return <section className={cn("space-y-4 rounded-lg border p-4", tint)}>{children}</section>;
}

function Tiles({
  choices,
  icons,
  value,
  onChoose,
  columns,
}: {
  choices: readonly KeyedChoice[];
  icons: Record<string, () => ReactNode>;
  value: string;
  onChoose: (value: string) => void;
  columns: string;
}) {
  const { t } = useLanguage();
  return (
    <div className={cn("grid gap-3", columns)}>
      {choices.map((choice) => {
        const selected = choice.value === value;
        const Icon = icons[choice.value];
        return (
          <button
            key={choice.value}
            type="button"
            aria-pressed={selected}
            data-value={choice.value}
            onClick={() => onChoose(choice.value)}
            className={cn(
              "relative flex flex-col items-center gap-1 rounded-lg border-2 p-4 transition-colors",
              selected
                ? "border-[#3b82f6] bg-[rgb(239_246_255)]"
                : "border-[rgb(229_231_235)] bg-white hover:border-[rgb(209_213_219)] hover:bg-[rgb(249_250_251)]",
            )}
          >
            {selected && (
              <span className="absolute right-2 top-2 flex h-4 w-4 items-center justify-center rounded-full bg-[#3b82f6]">
                <Check className="h-3 w-3 text-white" strokeWidth={3} />
              </span>
            )}
            <span className={selected ? "text-[rgb(37_99_235)]" : "text-[rgb(107_114_128)]"}>
              <Icon />
            </span>
            <span className={cn("text-sm font-medium", selected ? "text-[rgb(29_78_216)]" : "text-[rgb(55_65_81)]")}>
              {t(choice.labelKey as TextKey)}
            </span>
            <span className={cn("text-center text-xs", selected ? "text-[rgb(37_99_235)]" : "text-[rgb(107_114_128)]")}>
              {t(choice.descriptionKey as TextKey)}
            </span>
          </button>
        );
      })}
    </div>
  );
}

interface CheckRowProps {
  id: string;
  checked: boolean;
  onChange: (v: boolean) => void;
  label: string;
}

function CheckRow({ id, checked, onChange, label, labelClassName }: CheckRowProps & { labelClassName?: string }) {
  return (
    <div className="flex items-center gap-2">
      <Checkbox id={id} checked={checked} onCheckedChange={onChange} />
      <Label htmlFor={id} className={labelClassName}>
        {label}
      </Label>
    </div>
  );
}

/**
 * A section that a box turns on, its label set as the section's heading; the
 * section's fields sit indented below it.
 */
function ToggledSection({ tint, children, ...toggle }: CheckRowProps & { tint: string; children: ReactNode }) {
  return (
    <Section tint={tint}>
      <CheckRow {...toggle} labelClassName="text-base font-semibold" />
      <div className="space-y-4 pl-6">{children}</div>
    </Section>
  );
}

/** A labelled drop-down; the label also names the trigger, which carries the field's key. */
function SelectField({
  label,
  field,
  value,
  onValueChange,
  disabled,
  placeholder,
  contentClassName,
  children,
}: {
  label: string;
  field: string;
  value: string;
  onValueChange: (value: string) => void;
  disabled?: boolean;
  placeholder?: string;
  contentClassName?: string;
  children: ReactNode;
}) {
  return (
    <Field label={label}>
      <Select value={value} onValueChange={onValueChange} disabled={disabled}>
        <SelectTrigger aria-label={label} data-field={field}>
          <SelectValue placeholder={placeholder} />
        </SelectTrigger>
        <SelectContent className={contentClassName}>{children}</SelectContent>
      </Select>
    </Field>
  );
}

/** A path typed as text, with a button beside it that picks one instead. */
function PathField({
  id,
  label,
  value,
  placeholder,
  onChange,
  browseLabel,
  browseTitle,
  browseIcon: BrowseIcon,
  onBrowse,
}: {
  id: string;
  label: string;
  value: string | null | undefined;
  placeholder: string;
  onChange: (value: string) => void;
  browseLabel: string;
  /** Tooltip of the button; without it the button has none. */
  browseTitle?: string;
  browseIcon: ComponentType<{ className?: string }>;
  onBrowse: () => void;
}) {
  return (
    <Field label={label} htmlFor={id}>
      <div className="flex gap-2">
        <Input id={id} type="text" value={value ?? ""} placeholder={placeholder} onChange={(e) => onChange(e.target.value)} />
        <Button
          type="button"
          variant="outline"
          size="icon"
          className="shrink-0"
          title={browseTitle}
          aria-label={browseLabel}
          onClick={onBrowse}
        >
          <BrowseIcon className="h-4 w-4" />
        </Button>
      </div>
    </Field>
  );
}

/**
 * Edits the 26 processing settings of one profile. It keeps no profile of
 * its own: every edit goes out as a whole new object, with fields it does
 * not know carried along untouched.
 */
export function SettingsForm<S extends ProcessingFields>({ settings, onSettingsChange, onSelectOutputFolder }: SettingsFormProps<S>) {
  const { t } = useLanguage();
  const [fonts, setFonts] = useState<string[]>([]);
  const [fontsLoading, setFontsLoading] = useState(false);
  const [indexOpen, setIndexOpen] = useState(false);
  const [indexStart, setIndexStart] = useState(1);
  const [indexPadding, setIndexPadding] = useState(1);

  // Pickers answer later; their result joins whatever the settings are by then.
  const latest = useRef(settings);
  latest.current = settings;
  const change = (next: S) => {
    latest.current = next;
    onSettingsChange(next);
  };
  const set = <K extends keyof ProcessingFields>(field: K, value: ProcessingFields[K]) =>
    change({ ...latest.current, [field]: value });

  useEffect(() => {
    let mounted = true;
    setFontsLoading(true);
    invoke<string[]>("get_system_fonts")
      .then(
        (names) => mounted && setFonts(sortFonts(Array.isArray(names) ? names : [])),
        (e) => {
          console.error("Failed to load system fonts:", e);
          if (mounted) setFonts([...FALLBACK_FONTS]);
        },
      )
      .finally(() => mounted && setFontsLoading(false));
    return () => {
      mounted = false;
    };
  }, []);

  const pickWatermarkImage = async () => {
    try {
      const paths = await invoke<string[]>("open_file_dialog");
      if (Array.isArray(paths) && paths.length > 0) set("watermarkImagePath", paths[0]);
    } catch (e) {
      console.error("Failed to select watermark image:", e);
    }
  };

  const appendToPattern = (text: string) => set("renamePattern", (latest.current.renamePattern ?? "") + text);

  const preset = settings.resizePreset || "custom";
  const quality = qualityControlFor(settings.outputFormat);
  const patternFlagged = patternNeedsVariable(settings.renameEnabled, settings.renamePattern ?? "");
  // The select cannot hold an empty value; such a font name could not be chosen anyway.
  const fontNames = fonts.filter((name) => name !== "");

  return (
    <div className="space-y-8 p-6" data-form="settings">
      <div>
        <h2 className="text-xl font-semibold text-apple-text">{t("settings.title")}</h2>
        <p className="text-sm text-apple-secondary">{t("settings.description")}</p>
      </div>

      <Section tint="bg-[rgb(255_247_237)] border-[rgb(255_237_213)]">
        <div>
          <h3 className="text-base font-semibold text-apple-text">{t("settings.output")}</h3>
          <p className="text-sm text-apple-secondary">{t("settings.outputDescription")}</p>
        </div>
        <SelectField
          label={t("settings.outputFormat")}
          field="outputFormat"
          value={settings.outputFormat}
          onValueChange={(v) => set("outputFormat", v)}
        >
          {FORMAT_OPTIONS.map((o) => (
            <DescribedSelectItem key={o.value} value={o.value} label={o.label} description={o.description} />
          ))}
        </SelectField>
        {quality && (
          <Field label={quality.label} htmlFor="output-quality" data-field="outputQuality">
            <p className="text-sm text-apple-secondary">
              {quality.descriptionKey ? t(quality.descriptionKey as TextKey) : quality.description}
            </p>
            <Slider
              id="output-quality"
              value={settings.outputQuality}
              onValueChange={(v) => set("outputQuality", v)}
              min={quality.min}
              max={quality.max}
              step={1}
            />
          </Field>
        )}
        <PathField
          id="output-folder"
          label={t("settings.outputFolder")}
          value={settings.outputFolder}
          placeholder={t("settings.selectOutputFolder")}
          onChange={(v) => set("outputFolder", v)}
          browseLabel={t("settings.openFolderLocation")}
          browseTitle={t("settings.openFolderLocation")}
          browseIcon={Folder}
          onBrowse={onSelectOutputFolder}
        />
        <div className="grid grid-cols-2 gap-4">
          <CheckRow id="remove-exif" checked={settings.removeExif} onChange={(v) => set("removeExif", v)} label={t("settings.removeExif")} />
          <CheckRow
            id="overwrite-existing"
            checked={settings.overwriteExisting}
            onChange={(v) => set("overwriteExisting", v)}
            label={t("settings.overwriteExisting")}
          />
          <CheckRow
            id="open-output-folder"
            checked={settings.openOutputFolderAfterProcess}
            onChange={(v) => set("openOutputFolderAfterProcess", v)}
            label={t("settings.openOutputFolderAfterProcess")}
          />
          <CheckRow
            id="clear-list"
            checked={settings.clearListAfterProcess}
            onChange={(v) => set("clearListAfterProcess", v)}
            label={t("settings.clearListAfterProcess")}
          />
        </div>
      </Section>

      <ToggledSection
        tint="bg-[rgb(239_246_255)] border-[rgb(219_234_254)]"
        id="resize-enabled"
        checked={settings.resizeEnabled}
        onChange={(v) => set("resizeEnabled", v)}
        label={t("settings.resize")}
      >
        <SelectField
          label={t("settings.sizePreset")}
          field="resizePreset"
          value={preset}
          onValueChange={(v) => {
            const next = applySizePreset(latest.current, v);
            if (next) change(next);
          }}
          placeholder={t("settings.selectSizePreset")}
        >
          {SIZE_PRESETS.map((p) => (
            <DescribedSelectItem key={p.value} value={p.value} label={p.label} description={p.description} />
          ))}
        </SelectField>
        {preset === "custom" && (
          <div className="grid grid-cols-2 gap-4">
            <Field label={t("settings.width")} htmlFor="resize-width">
              <NumberEntry
                id="resize-width"
                min="1"
                value={settings.resizeWidth}
                parse={parseDimension}
                onValueChange={(v) => set("resizeWidth", v)}
              />
            </Field>
            <Field label={t("settings.height")} htmlFor="resize-height">
              <NumberEntry
                id="resize-height"
                min="1"
                value={settings.resizeHeight}
                parse={parseDimension}
                onValueChange={(v) => set("resizeHeight", v)}
              />
            </Field>
          </div>
        )}
        <Field label={t("settings.resizeMode")}>
          <Tiles
            choices={RESIZE_MODES}
            icons={MODE_ICONS}
            value={settings.resizeMode}
            onChoose={(v) => set("resizeMode", v)}
            columns="grid-cols-3"
          />
        </Field>
        <div className="grid grid-cols-2 gap-4">
          <SelectField
            label={t("settings.resizeFilter")}
            field="resizeFilter"
            value={settings.resizeFilter || "Lanczos"}
            onValueChange={(v) => set("resizeFilter", v)}
            placeholder={t("settings.selectFilter")}
            contentClassName="max-h-[300px]"
          >
            {FILTER_OPTIONS.map((o) => (
              <DescribedSelectItem key={o.value} value={o.value} label={o.label} description={o.description} />
            ))}
          </SelectField>
          <SelectField
            label={t("settings.dpi")}
            field="dpi"
            value={String(settings.dpi ?? 72)}
            onValueChange={(v) => set("dpi", parseDpi(v))}
            placeholder={t("settings.selectDpi")}
          >
            {DPI_OPTIONS.map((o) => (
              <DescribedSelectItem key={o.value} value={String(o.value)} label={o.label} description={o.description} />
            ))}
          </SelectField>
        </div>
      </ToggledSection>

      <ToggledSection
        tint="bg-[rgb(240_253_244)] border-[rgb(220_252_231)]"
        id="watermark-enabled"
        checked={settings.watermarkEnabled}
        onChange={(v) => set("watermarkEnabled", v)}
        label={t("settings.watermark")}
      >
        <Field label={t("settings.watermarkType")}>
          <Tiles
            choices={WATERMARK_TYPES}
            icons={TYPE_ICONS}
            value={settings.watermarkType}
            onChoose={(v) => set("watermarkType", v)}
            columns="grid-cols-2"
          />
        </Field>
        {settings.watermarkType === "text" && (
          <>
            <Field label={t("settings.watermarkText")} htmlFor="watermark-text">
              <Input
                id="watermark-text"
                type="text"
                value={settings.watermarkText ?? ""}
                placeholder={t("settings.enterWatermarkText")}
                onChange={(e) => set("watermarkText", e.target.value)}
              />
            </Field>
            <div className="grid grid-cols-2 gap-4">
              <SelectField
                label={t("settings.fontFamily")}
                field="watermarkFontFamily"
                value={settings.watermarkFontFamily || "Arial"}
                onValueChange={(v) => set("watermarkFontFamily", v)}
                disabled={fontsLoading}
                placeholder={fontsLoading ? t("settings.loadingFonts") : t("settings.selectFont")}
                contentClassName="max-h-[300px]"
              >
                {fontNames.map((name, i) => (
                  <SelectItem key={`${i}:${name}`} value={name} style={{ fontFamily: name }}>
                    {name}
                  </SelectItem>
                ))}
              </SelectField>
              <Field label={t("settings.color")} htmlFor="watermark-color">
                <div className="flex gap-2">
                  <input
                    id="watermark-color"
                    type="color"
                    className="h-10 w-20 shrink-0 cursor-pointer rounded-md border border-apple-border bg-white p-1"
                    value={settings.watermarkColor || "#FFFFFF"}
                    onChange={(e) => set("watermarkColor", e.target.value)}
                  />
                  <Input
                    type="text"
                    aria-label={t("settings.color")}
                    value={settings.watermarkColor || "#FFFFFF"}
                    placeholder="#FFFFFF"
                    onChange={(e) => set("watermarkColor", e.target.value)}
                  />
                </div>
              </Field>
            </div>
            <Field label={t("settings.fontSize")} htmlFor="watermark-font-size">
              <NumberEntry
                id="watermark-font-size"
                min="8"
                max="100"
                value={settings.watermarkFontSize}
                parse={parseFontSize}
                onValueChange={(v) => set("watermarkFontSize", v)}
              />
            </Field>
          </>
        )}
        {settings.watermarkType === "image" && (
          <PathField
            id="watermark-image-path"
            label={t("settings.watermarkImagePath")}
            value={settings.watermarkImagePath}
            placeholder={t("settings.selectWatermarkImage")}
            onChange={(v) => set("watermarkImagePath", v)}
            browseLabel={t("settings.selectWatermarkImage")}
            browseIcon={ImageIcon}
            onBrowse={pickWatermarkImage}
          />
        )}
        <Field label={t("settings.opacity")} htmlFor="watermark-opacity">
          <Slider
            id="watermark-opacity"
            value={settings.watermarkOpacity}
            onValueChange={(v) => set("watermarkOpacity", v)}
            min={1}
            max={100}
            step={1}
            unit="%"
          />
        </Field>
        <SelectField
          label={t("settings.position")}
          field="watermarkPosition"
          value={settings.watermarkPosition}
          onValueChange={(v) => set("watermarkPosition", v)}
        >
          {WATERMARK_POSITIONS.map((p) => (
            <DescribedSelectItem
              key={p.value}
              value={p.value}
              label={t(p.labelKey as TextKey)}
              description={t(p.descriptionKey as TextKey)}
            />
          ))}
        </SelectField>
        <Field label={t("settings.rotation")} htmlFor="watermark-rotation">
          <Slider
            id="watermark-rotation"
            value={settings.watermarkRotation ?? 0}
            onValueChange={(v) => set("watermarkRotation", v)}
            min={0}
            max={360}
            step={1}
            unit="°"
          />
        </Field>
      </ToggledSection>

      <ToggledSection
        tint="bg-[rgb(250_245_255)] border-[rgb(243_232_255)]"
        id="rename-enabled"
        checked={settings.renameEnabled}
        onChange={(v) => set("renameEnabled", v)}
        label={t("settings.renameFiles")}
      >
        <Field label={t("settings.namingPattern")} htmlFor="rename-pattern">
          <Input
            id="rename-pattern"
            type="text"
            value={settings.renamePattern ?? ""}
            placeholder="{original_name}_{original_ext}"
            aria-invalid={patternFlagged || undefined}
            className={cn(patternFlagged && "border-[rgb(239_68_68)] focus-visible:ring-[rgb(239_68_68)]")}
            onChange={(e) => set("renamePattern", e.target.value)}
          />
          {patternFlagged && (
            <p className="text-xs text-[rgb(239_68_68)]" data-warning="pattern">
              {t("settings.patternMustContainVariable")}
            </p>
          )}
        </Field>
        <div className="space-y-2">
          <p className="text-sm text-apple-secondary">{t("settings.clickToInsertVariables")}</p>
          <div className="flex flex-wrap gap-2">
            {PATTERN_VARIABLES.map((token) => (
              <Button
                key={token}
                type="button"
                variant="outline"
                size="sm"
                className="h-6 px-2 text-xs"
                onClick={() => (token === "{index}" ? setIndexOpen(true) : appendToPattern(token))}
              >
                {token}
              </Button>
            ))}
          </div>
        </div>
      </ToggledSection>

      <IndexVariableDialog
        open={indexOpen}
        onOpenChange={setIndexOpen}
        startNumber={indexStart}
        paddingDigits={indexPadding}
        onStartNumberChange={setIndexStart}
        onPaddingDigitsChange={setIndexPadding}
        onInsert={appendToPattern}
      />
    </div>
  );
}
