// Library entries as the store answers them and as the page holds them, and
// the items the page sends to `save_file_items` when files join the library.

export type ProcessingStatus = "pending" | "processing" | "completed" | "error";

/** One library row as the store answers it. */
export interface FileItemView {
  id?: number;
  filename: string;
  filepath: string;
  width: number;
  height: number;
  size: number;
  format: string;
  file_created_at?: string | null;
  thumbnail_name?: string | null;
  processing_status?: string | null;
  processing_error?: string | null;
  created_at?: string;
  updated_at?: string;
}

/** One library row as the page holds it. */
export interface FileItemModel {
  id?: number;
  filename: string;
  filepath: string;
  width: number;
  height: number;
  size: number;
  format: string;
  fileCreatedAt: string;
  thumbnailName: string;
  processingStatus: string;
  processingError?: string;
  createdAt?: string;
  updatedAt?: string;
  selected?: boolean;
}

/** What `get_image_file_info` and the folder commands answer per image. */
export interface ImageInfo {
  filename: string;
  filepath: string;
  width: number;
  height: number;
  size: number;
  format: string;
}

export const PAGE_SIZE = 20;

export const nowIso = () => new Date().toISOString();

export function readFileItem(view: FileItemView): FileItemModel {
  const item: FileItemModel = {
    ...(view.id === undefined || view.id === null ? {} : { id: view.id }),
    filename: view.filename,
    filepath: view.filepath,
    width: view.width,
    height: view.height,
    size: view.size,
    format: view.format,
    fileCreatedAt: view.file_created_at || "",
    thumbnailName: view.thumbnail_name || "",
    processingStatus: view.processing_status || "pending",
    createdAt: view.created_at,
    updatedAt: view.updated_at,
  };
  if (view.processing_error) item.processingError = view.processing_error;
  return item;
}

/** An item in the form `save_file_items` takes; never with an id. */
export function toStoredItem(item: FileItemModel, createdAt: string, updatedAt: string): FileItemView {
  const stored: FileItemView = {
    filename: item.filename,
    filepath: item.filepath,
    width: item.width,
    height: item.height,
    size: item.size,
    format: item.format,
    file_created_at: item.fileCreatedAt,
    thumbnail_name: item.thumbnailName,
    processing_status: item.processingStatus,
  };
  if (item.processingError !== undefined && item.processingError !== null) stored.processing_error = item.processingError;
  stored.created_at = createdAt;
  stored.updated_at = updatedAt;
  return stored;
}

/** A new pending item from an image's answered figures. */
export function itemFromInfo(info: ImageInfo, thumbnailName = ""): FileItemModel {
  return {
    filename: info.filename,
    filepath: info.filepath,
    width: info.width,
    height: info.height,
    size: info.size,
    format: info.format,
    fileCreatedAt: nowIso(),
    thumbnailName,
    processingStatus: "pending",
  };
}

/** The folder of a chosen file: everything before the last "/". */
export function folderOf(path: string): string {
  const slash = path.lastIndexOf("/");
  return slash < 0 ? "" : path.slice(0, slash);
}

/** The file name of a path, "unknown" when the path ends in "/". */
export function fileNameOf(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1) || "unknown";
}

/** The lower-cased extension of the file name, "unknown" when it has none. */
export function formatOf(path: string): string {
  const name = path.slice(path.lastIndexOf("/") + 1);
  const dot = name.lastIndexOf(".");
  return (dot < 0 ? "" : name.slice(dot + 1).toLowerCase()) || "unknown";
}

/** A pending item known only by its path; the list fills in its figures. */
export function itemFromPath(path: string, thumbnailName = ""): FileItemModel {
  return {
    filename: fileNameOf(path),
    filepath: path,
    width: 0,
    height: 0,
    size: 0,
    format: formatOf(path),
    fileCreatedAt: nowIso(),
    thumbnailName,
    processingStatus: "pending",
  };
}

/** A random version 4 UUID, hyphenated and in lower case. */
export function randomUuid(): string {
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}
