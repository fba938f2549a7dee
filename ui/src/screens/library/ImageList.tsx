import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { CircleAlert, CircleCheck, Clock, FileImage, Loader2, Plus } from "lucide-react";
import { invoke, onDragDrop, onDragEnter, onDragLeave, subscription } from "../../lib/bridge";
import { formatFileSize } from "../../lib/formatFileSize";
import { Pagination } from "../../components/ui/pagination";
import { useLanguage } from "../../i18n/LanguageProvider";
import {
  itemFromInfo,
  itemFromPath,
  nowIso,
  randomUuid,
  toStoredItem,
  type FileItemModel,
  type ImageInfo,
} from "./items";
import { useRun } from "./RunProvider";
import type { FillInStamp } from "./runState";

/** How many items the fill-in works on at the same time. */
export const FILL_IN_CHUNK = 5;
export const THUMBNAIL_SIZE = 64;

type ImagesChange = FileItemModel[] | ((images: FileItemModel[]) => FileItemModel[]);

export interface ImageListProps {
  images: FileItemModel[];
  onImagesChange: (change: ImagesChange) => void;
  onPreview: (image: FileItemModel) => void;
  currentPage: number;
  totalPages: number;
  onPageChange: (page: number) => void;
  onDropSuccess: (count: number) => void;
}

/** The dropped paths, from whichever shape the drop's payload has. */
export function droppedPaths(payload: unknown): string[] {
  if (Array.isArray(payload)) return payload as string[];
  if (payload && typeof payload === "object") {
    const p = payload as Record<string, unknown>;
    if (Array.isArray(p.files)) return p.files as string[];
    if (p.paths !== undefined && p.paths !== null) return p.paths as string[];
    for (const key of ["file_paths", "paths", "files"]) if (p[key] !== undefined && p[key] !== null) return p[key] as string[];
    return Object.values(p).filter((v): v is string => typeof v === "string");
  }
  return [];
}

const missingMetadata = (i: FileItemModel) => !i.width || !i.height || !i.size || !i.format;
const hasDetails = (i: FileItemModel) => !missingMetadata(i) && !!i.thumbnailName;

const STATUS_ICONS: Record<string, { Icon: typeof Clock; className: string }> = {
  pending: { Icon: Clock, className: "text-gray-400" },
  processing: { Icon: Loader2, className: "animate-spin text-blue-500" },
  completed: { Icon: CircleCheck, className: "text-green-500" },
  error: { Icon: CircleAlert, className: "text-red-500" },
};

function StatusIcon({ item }: { item: FileItemModel }) {
  const { Icon, className } = STATUS_ICONS[item.processingStatus] ?? STATUS_ICONS.pending;
  return (
    <span title={item.processingError} data-status={item.processingStatus}>
      <Icon className={"h-3.5 w-3.5 shrink-0 " + className} />
    </span>
  );
}

/**
 * Centres an overlay's content in the part of the list that is in view: it
 * sticks to the top of the scrolling area and is as high as that area, which
 * the library screen makes a size container.
 */
function InView({ children }: { children: ReactNode }) {
  return (
    <div className="sticky top-0 flex h-[100cqh] max-h-full flex-col items-center justify-center gap-2">
      {children}
    </div>
  );
}

export function ImageList(props: ImageListProps) {
  const { images, onImagesChange, onPreview, currentPage, totalPages, onPageChange, onDropSuccess } = props;
  const { t } = useLanguage();
  const { ledger } = useRun();
  const [thumbnails, setThumbnails] = useState<Record<string, string>>({});
  const [dragging, setDragging] = useState(false);
  const [dropBusy, setDropBusy] = useState(false);
  // How many drops the list has finished with; the cover of a quick one may
  // never be drawn, so this is what tells that a drop was taken in.
  const [dropsHandled, setDropsHandled] = useState(0);

  // The latest props for the event handlers and the fill-in worker.
  const latest = useRef({ images, onImagesChange, onDropSuccess });
  latest.current = { images, onImagesChange, onDropSuccess };

  const inFlight = useRef(new Set<string>());
  // Paths filled in: how often the path had been stored anew by an add then,
  // and whether the row had all its details. A row that an add has stored
  // anew since, or that had its details and comes back without them, is
  // filled in again; any other row is not, whatever could not be read of it.
  const done = useRef(new Map<string, { adds: number; complete: boolean }>());
  const isDone = (item: FileItemModel) => {
    const mark = done.current.get(item.filepath);
    if (mark === undefined) return false;
    if (mark.adds !== ledger.addsOf(item.filepath) || (mark.complete && !hasDetails(item))) {
      done.current.delete(item.filepath);
      return false;
    }
    return true;
  };
  const queue = useRef<string[]>([]);
  const working = useRef(false);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const fillIn = useCallback(
    async (item: FileItemModel) => {
      const path = item.filepath;
      const stamp = ledger.stamp(path);
      // An add stored the row anew meanwhile: what was found here is stale, so
      // the row is taken again once the add has ended.
      const takeAgainAfterAdd = async () => {
        await ledger.addsSettled();
        queue.current.push(path);
      };
      inFlight.current.add(path);
      try {
        let current = { ...item };
        let changed = current.id === undefined;
        if (missingMetadata(current)) {
          changed = true;
          try {
            const meta = await invoke<ImageInfo>("get_file_metadata", { filePath: path });
            current = { ...current, width: meta.width, height: meta.height, size: meta.size, format: meta.format };
          } catch (e) {
            console.warn("Failed to load metadata, will try thumbnail anyway:", e);
          }
        }
        if (current.id === undefined || !current.thumbnailName) {
          changed = true;
          const name = await invoke<string>("get_or_generate_thumbnail_name", { filepath: path });
          current.thumbnailName = name || current.thumbnailName || "";
        }
        if (changed && (await saveFilledIn(current, stamp)) === "refused") {
          if (ledger.addsOf(path) !== stamp.adds) await takeAgainAfterAdd();
          return;
        }
        try {
          const url = await invoke<string>("generate_thumbnail_file", { filePath: path, size: THUMBNAIL_SIZE });
          if (mounted.current) setThumbnails((th) => (th[path] ? th : { ...th, [path]: url }));
        } catch (e) {
          // A file that cannot be read is not read again on every change of the list.
          console.error("Failed to load thumbnail:", item.filename, path, e);
        }
        if (ledger.addsOf(path) === stamp.adds) done.current.set(path, { adds: stamp.adds, complete: hasDetails(current) });
        else await takeAgainAfterAdd();
      } catch (e) {
        console.error("Failed to load thumbnail:", item.filename, path, e);
      } finally {
        inFlight.current.delete(path);
      }
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );

  // Writes what the fill-in found, unless a clear or an add has come between.
  // A status a run has written since the page was loaded is sent as the run
  // left it, never the stale one held here.
  const saveFilledIn = async (item: FileItemModel, stamp: FillInStamp): Promise<"saved" | "failed" | "refused"> => {
    try {
      const write = ledger.serialize(item.filepath, async () => {
        if (!ledger.mayWrite(item.filepath, stamp)) return null;
        const run = ledger.statusOf(item.filepath);
        const toSave: FileItemModel = run
          ? { ...item, processingStatus: run.status, processingError: run.error }
          : item;
        const now = nowIso();
        await invoke("save_file_items", { items: [toStoredItem(toSave, item.createdAt || now, now)] });
        return toSave;
      });
      const saved = await ledger.track(write);
      if (!saved) return "refused";
      if (mounted.current)
        latest.current.onImagesChange((list) => list.map((i) => (i.filepath === saved.filepath ? { ...i, ...saved, id: i.id ?? saved.id } : i)));
      return "saved";
    } catch (e) {
      console.warn("Failed to save metadata to database:", e);
      return "failed";
    }
  };

  // One worker takes the queue in chunks, so never more than five items are
  // filled in at once however often the list changes meanwhile.
  const work = useCallback(async () => {
    if (working.current) return;
    working.current = true;
    try {
      while (mounted.current) {
        const shown = new Map(latest.current.images.map((i) => [i.filepath, i]));
        const chunk: FileItemModel[] = [];
        while (chunk.length < FILL_IN_CHUNK && queue.current.length > 0) {
          const path = queue.current.shift()!;
          const item = shown.get(path);
          if (item && !inFlight.current.has(path) && !isDone(item) && !chunk.includes(item)) chunk.push(item);
        }
        if (chunk.length === 0) break;
        await Promise.all(chunk.map(fillIn));
      }
    } finally {
      working.current = false;
    }
  }, [fillIn]);

  useEffect(() => {
    const paths = new Set(images.map((i) => i.filepath));
    for (const p of [...done.current.keys()]) if (!paths.has(p)) done.current.delete(p);
    setThumbnails((th) => {
      const kept = Object.fromEntries(Object.entries(th).filter(([p]) => paths.has(p)));
      return Object.keys(kept).length === Object.keys(th).length ? th : kept;
    });
    if (images.length === 0) {
      queue.current = [];
      return;
    }
    queue.current = images.filter((i) => !inFlight.current.has(i.filepath) && !isDone(i)).map((i) => i.filepath);
    void work();
  }, [images, work]);

  // Drops: files and folders from the file manager join the library.
  const dropping = useRef(false);
  const handleDrop = useCallback(async (payload: unknown) => {
    setDragging(false);
    if (dropping.current) return;
    dropping.current = true;
    setDropBusy(true);
    try {
      const files: string[] = [];
      const folders: string[] = [];
      for (const path of droppedPaths(payload)) {
        try {
          await invoke("get_image_file_info", { filePath: path });
          files.push(path);
          continue;
        } catch {
          /* not an image file: maybe a folder */
        }
        try {
          const inFolder = await invoke<ImageInfo[]>("get_image_files_in_folder", { folderPath: path });
          if (inFolder && inFolder.length > 0) {
            folders.push(path);
            continue;
          }
        } catch {
          /* neither */
        }
        console.warn("Skipping invalid path:", path);
      }
      const items: FileItemModel[] = [];
      for (const folder of folders) {
        try {
          const inFolder = await invoke<ImageInfo[]>("get_image_files_in_folder", { folderPath: folder });
          for (const info of inFolder) items.push(itemFromInfo(info, randomUuid()));
        } catch (e) {
          console.error("Failed to process folder:", e);
        }
      }
      for (const file of files) {
        try {
          items.push(itemFromInfo(await invoke<ImageInfo>("get_image_file_info", { filePath: file }), randomUuid()));
        } catch {
          console.warn("Failed to get image info for:", file);
          items.push(itemFromPath(file, randomUuid()));
        }
      }
      const shown = new Set(latest.current.images.map((i) => i.filepath));
      const fresh = items.filter((i) => !shown.has(i.filepath));
      if (fresh.length > 0) {
        const now = nowIso();
        try {
          await ledger.add(
            fresh.map((i) => i.filepath),
            () => invoke("save_file_items", { items: fresh.map((i) => toStoredItem(i, now, now)) }),
          );
        } catch (e) {
          console.error("Failed to save dropped files to database:", e);
          return;
        }
        latest.current.onImagesChange((list) => [...fresh, ...list]);
        latest.current.onDropSuccess(fresh.length);
      }
    } catch (e) {
      console.error("Failed to process dropped files:", e);
    } finally {
      dropping.current = false;
      setDropBusy(false);
      setDropsHandled((n) => n + 1);
    }
  }, [ledger]);

  useEffect(() => {
    const failed = (e: unknown) => console.error("Failed to set up drag and drop listeners:", e);
    const stops = [
      subscription(onDragEnter(() => setDragging(true)), failed),
      subscription(onDragLeave(() => setDragging(false)), failed),
      subscription(onDragDrop((drop) => void handleDrop(drop)), failed),
    ];
    return () => stops.forEach((stop) => stop());
  }, [handleDrop]);

  return (
    <div className="relative min-h-full" data-image-list="" data-drops-handled={dropsHandled}>
      {images.length === 0 ? (
        <div className="flex h-full min-h-[300px] flex-col items-center justify-center gap-1 p-6 text-center text-sm text-apple-secondary">
          <Plus className="mb-2 h-12 w-12 opacity-50" />
          <p>{t("common.pleaseSelectImages")}</p>
          <p>{t("common.orFoldersFirst")}</p>
          <p>{t("common.orDragDrop")}</p>
        </div>
      ) : (
        <div>
          {images.map((item) => (
            <div
              key={item.filepath}
              data-row={item.filepath}
              onClick={() => onPreview(item)}
              className="flex cursor-pointer gap-3 border-b border-apple-border p-3 hover:bg-gray-50"
            >
              <div className="flex h-12 w-12 shrink-0 items-center justify-center overflow-hidden rounded border border-apple-border bg-gray-100">
                {thumbnails[item.filepath] ? (
                  <img
                    src={thumbnails[item.filepath]}
                    alt=""
                    data-thumbnail=""
                    className="h-full w-full object-cover"
                    onError={() => console.error("Failed to load thumbnail image:", item.filepath)}
                  />
                ) : (
                  <FileImage className="h-4 w-4 text-gray-400" />
                )}
              </div>
              <div className="min-w-0 flex-1 text-xs text-apple-secondary">
                <p className="truncate text-sm font-medium text-apple-text" title={item.filename}>
                  {item.filename}
                </p>
                {/* Two columns that widen for a long size rather than break it. */}
                <div className="grid grid-cols-[repeat(2,minmax(max-content,1fr))] gap-x-1 whitespace-nowrap">
                  <span data-dimensions="">
                    {item.width} × {item.height}
                  </span>
                  <span data-size="">{formatFileSize(item.size)}</span>
                </div>
                <div className="flex items-center justify-between gap-2">
                  <span data-format="" className="truncate">
                    {item.format.toUpperCase()}
                  </span>
                  <StatusIcon item={item} />
                </div>
              </div>
            </div>
          ))}
          {totalPages > 1 && <Pagination currentPage={currentPage} totalPages={totalPages} onPageChange={onPageChange} />}
        </div>
      )}
      {dragging && (
        <div
          data-drop-overlay=""
          className="pointer-events-none absolute inset-0 border-2 border-dashed border-blue-500 bg-blue-100/30 backdrop-blur-sm"
        >
          <InView>
            <FileImage className="h-12 w-12 text-blue-500" />
            <p className="text-lg font-medium text-blue-600">{t("common.dropImagesHere")}</p>
          </InView>
        </div>
      )}
      {dropBusy && (
        <div data-drop-busy="" className="absolute inset-0 bg-gray-500/50">
          <InView>
            <Loader2 className="h-8 w-8 animate-spin text-white" />
            <p className="text-sm text-white">{t("common.processingDroppedFiles")}</p>
          </InView>
        </div>
      )}
    </div>
  );
}
