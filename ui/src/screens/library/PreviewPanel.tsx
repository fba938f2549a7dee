import { useEffect, useRef, useState, type MouseEvent } from "react";
import { AlertCircle, ChevronLeft, ChevronRight, Image as ImageIcon } from "lucide-react";
import { invoke } from "../../lib/bridge";
import { errorText } from "../../lib/errors";
import { formatFileSize } from "../../lib/formatFileSize";
import { buildPreviewSettings, type ProfileSettings } from "../../lib/profiles";
import { cn } from "../../lib/cn";
import { useLanguage } from "../../i18n/LanguageProvider";
import type { FileItemModel } from "./items";

export const PREVIEW_DELAY = 500;
const EDGE = 100;

/** Bytes held by a data URL's Base64 text. */
export function dataUrlSize(url: string): number {
  let size = 0;
  if (url.startsWith("data:image")) {
    const base64 = url.slice(url.indexOf(",") + 1);
    size = Math.floor((base64.length * 3) / 4) - (base64.match(/=/g)?.length ?? 0);
  }
  if (size === 0 && url !== "" && url.includes(",")) {
    size = Math.floor(url.slice(url.indexOf(",") + 1).length * 0.75);
  }
  return size;
}

export function compressionText(sourceSize: number, processedSize: number): string {
  const value = sourceSize > 0 ? (1 - processedSize / sourceSize) * 100 : 0;
  return `${value.toFixed(1)}%`;
}

interface Figures {
  width: number;
  height: number;
  size: number;
}

export interface PreviewPanelProps {
  selectedImages: FileItemModel[];
  previewImage: FileItemModel | null;
  settings: ProfileSettings;
  onSelectionChange: (images: FileItemModel[]) => void;
}

export function PreviewPanel({ selectedImages, previewImage, settings, onSelectionChange }: PreviewPanelProps) {
  const { t } = useLanguage();
  const [pictures, setPictures] = useState<Record<string, string>>({});
  const [figures, setFigures] = useState<Record<string, Figures>>({});
  const [loaded, setLoaded] = useState<Record<string, boolean>>({});
  const [generating, setGenerating] = useState<Record<string, boolean>>({});
  // Why the last generation of a path failed; shown in place of its picture.
  const [failures, setFailures] = useState<Record<string, string>>({});
  // Remounts the picture after each generation, so it fades in even when unchanged.
  const [generation, setGeneration] = useState(0);
  const [zone, setZone] = useState<"left" | "right" | null>(null);
  const panel = useRef<HTMLDivElement>(null);
  const path = previewImage?.filepath;

  // Every change of item or settings restarts the wait; an older call's answer is dropped.
  useEffect(() => {
    let cancelled = false;
    const timer = setTimeout(async () => {
      if (!previewImage) {
        setPictures({});
        setFigures({});
        setLoaded({});
        setGenerating({});
        setFailures({});
        return;
      }
      const shown = previewImage.filepath;
      setFigures((f) => (f[shown] ? { [shown]: f[shown] } : {}));
      setLoaded({});
      setGenerating({ [shown]: true });
      setFailures({});
      let picture: string;
      try {
        picture = await invoke<string>("generate_preview_image", {
          filePath: shown,
          settings: buildPreviewSettings(settings),
        });
      } catch (e) {
        console.error("Failed to generate preview for image:", shown, e);
        if (cancelled) return;
        setGenerating({ [shown]: false });
        setPictures({});
        setFigures({});
        setFailures({ [shown]: errorText(e) });
        return;
      }
      if (cancelled) return;
      setGenerating({ [shown]: false });
      setPictures({ [shown]: picture });
      setGeneration((g) => g + 1);
    }, PREVIEW_DELAY);
    return () => {
      cancelled = true;
      clearTimeout(timer);
    };
    // The item's path and the settings object decide; other changes of the item do not.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [path, settings]);

  // The processed figures of the shown picture, read off screen once it loads.
  const picture = path ? pictures[path] : undefined;
  useEffect(() => {
    if (!path || !picture) return;
    let live = true;
    const img = new Image();
    img.onload = () => {
      if (live)
        setFigures((f) => ({ ...f, [path]: { width: img.naturalWidth, height: img.naturalHeight, size: dataUrlSize(picture) } }));
    };
    img.onerror = () => console.error("Failed to load image for size calculation");
    img.src = picture;
    return () => {
      live = false;
    };
  }, [path, picture]);

  const step = (e: MouseEvent, delta: number) => {
    e.stopPropagation();
    if (!previewImage) return;
    const index = selectedImages.findIndex((i) => i.filepath === previewImage.filepath);
    if (index < 0) return;
    const n = selectedImages.length;
    const target = selectedImages[(index + delta + n) % n];
    onSelectionChange(selectedImages.map((i) => ({ ...i, selected: i.filepath === target.filepath })));
  };

  const onMove = (e: MouseEvent<HTMLDivElement>) => {
    const rect = panel.current!.getBoundingClientRect();
    const x = e.clientX - rect.left;
    setZone(x <= EDGE ? "left" : x >= rect.width - EDGE ? "right" : null);
  };

  if (!previewImage) {
    return (
      <div className="flex h-full flex-col items-center justify-center gap-2" data-preview="empty">
        <div className="flex h-16 w-16 items-center justify-center rounded-full bg-gray-100">
          <ImageIcon className="h-8 w-8 text-gray-400" />
        </div>
        <p className="text-sm text-gray-500">{t("common.pleaseSelectImages")}</p>
        <p className="text-xs text-gray-400">{t("common.pleaseSelectImagesToPreview")}</p>
      </div>
    );
  }

  const isGenerating = !!generating[previewImage.filepath];
  const isLoaded = !!loaded[previewImage.filepath];
  const fig = figures[previewImage.filepath];
  const failure = failures[previewImage.filepath];
  const arrows = selectedImages.length > 1;

  return (
    <div
      ref={panel}
      className="relative flex h-full items-center justify-center overflow-hidden"
      data-preview={previewImage.filepath}
      onMouseMove={arrows ? onMove : undefined}
      onMouseLeave={() => setZone(null)}
    >
      {picture && (
        <img
          key={generation}
          src={picture}
          alt={previewImage.filename}
          data-preview-image=""
          // A keyframe animation rather than a transition: WebKit shows a finished
          // opacity transition at its start value for a moment, so the picture blinks.
          className={cn(
            "max-h-full max-w-full rounded-lg bg-white object-contain shadow-lg",
            isLoaded ? "animate-preview-fade-in" : "opacity-0",
          )}
          onLoad={() => setTimeout(() => setLoaded({ [previewImage.filepath]: true }), 50)}
        />
      )}
      {isGenerating && (
        <div className="absolute inset-0 flex flex-col items-center justify-center gap-2" data-preview-busy="">
          <span className="h-12 w-12 animate-spin rounded-full border-4 border-apple-blue border-t-transparent" />
          <span className="text-sm text-apple-secondary">{t("common.processing")}...</span>
        </div>
      )}
      {failure !== undefined && !isGenerating && (
        <div
          className="absolute inset-0 flex flex-col items-center justify-center gap-2 px-8 pb-32 text-center"
          data-preview-failed=""
        >
          <AlertCircle className="h-12 w-12 text-red-500" />
          <span className="text-sm font-medium text-apple-text">{t("common.previewFailed")}</span>
          <span className="max-w-md break-words text-sm text-apple-secondary" data-preview-cause="">
            {failure}
          </span>
        </div>
      )}
      {!picture && !isGenerating && failure === undefined && (
        <div className="absolute inset-0 flex flex-col items-center justify-center gap-2">
          <ImageIcon className="h-12 w-12 text-gray-400" />
          <span className="text-sm text-apple-secondary">{t("common.loadingPreview")}...</span>
        </div>
      )}
      {arrows &&
        (["left", "right"] as const).map((side) => (
          <div
            key={side}
            data-arrow={side}
            onClick={(e) => zone === side && step(e, side === "left" ? -1 : 1)}
            className={cn(
              "absolute top-0 flex h-full w-20 items-center justify-center transition-opacity duration-300",
              side === "left" ? "left-0" : "right-0",
              zone === side ? "cursor-pointer opacity-100" : "opacity-0",
            )}
          >
            <span className="flex h-10 w-10 items-center justify-center rounded-full bg-black/60 text-white">
              {side === "left" ? <ChevronLeft className="h-6 w-6" /> : <ChevronRight className="h-6 w-6" />}
            </span>
          </div>
        ))}
      <div
        className="pointer-events-none absolute bottom-1 right-1 w-80 rounded-lg bg-black/70 p-3 text-xs text-white"
        data-preview-info=""
      >
        <p className="max-w-[265px] truncate font-medium" title={previewImage.filename}>
          {previewImage.filename}
        </p>
        <div className="mt-1 grid grid-cols-3 gap-2">
          <span>
            {previewImage.width} × {previewImage.height}
          </span>
          <span>{formatFileSize(previewImage.size)}</span>
          <span>{previewImage.format.toUpperCase()}</span>
        </div>
        <div className="mt-2 border-t border-white/30 pt-2">
          <p>{t("common.processed")}:</p>
          {fig ? (
            <div className="mt-1 grid grid-cols-2 gap-1" data-processed="">
              <span>
                {t("common.size")}: {fig.width} × {fig.height}
              </span>
              <span>
                {t("common.compression")}: {compressionText(previewImage.size, fig.size)}
              </span>
              <span>{t("common.format")}: JPG</span>
              <span>
                {t("common.fileSize")}: {formatFileSize(fig.size)}
              </span>
            </div>
          ) : failure !== undefined && !isGenerating ? (
            <p data-processed-failed="">{t("common.previewFailed")}</p>
          ) : (
            <p>{t("common.processing")}...</p>
          )}
        </div>
      </div>
    </div>
  );
}
