// The log records the native side answers and the texts the logs screen
// makes of them.
import type { TextKey } from "../../i18n";

export interface ProcessingLog {
  id?: number | null;
  totalFiles: number;
  processedFiles: number;
  successfulFiles: number;
  failedFiles: number;
  startTime: string;
  endTime: string;
  settingsSummary: string;
  createdAt?: string | null;
}

export interface ProcessingLogItem {
  id?: number | null;
  logId: number;
  filename: string;
  filepath: string;
  fileSize: number;
  originalWidth?: number | null;
  originalHeight?: number | null;
  resizeApplied: boolean;
  watermarkApplied: boolean;
  outputFormat?: string | null;
  success: boolean;
  errorMessage?: string | null;
  createdAt?: string | null;
}

export const LOG_PAGE_SIZE = 20;
/** How many logs the list asks for, newest first. */
export const LOG_LIST_LIMIT = 100;

// The store's own column default: UTC, second resolution, no offset.
const STORE_DEFAULT_TIME = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2}):(\d{2})$/;

/**
 * A stored time as a date. Text without an offset is the store's UTC column
 * default, which the date parser would otherwise take for local time.
 */
export function parseStoredTime(text: string | null | undefined): Date {
  if (typeof text !== "string") return new Date(NaN);
  const m = STORE_DEFAULT_TIME.exec(text);
  if (m) {
    const [, y, mo, d, h, mi, s] = m.map(Number);
    return new Date(Date.UTC(y, mo - 1, d, h, mi, s));
  }
  return new Date(text);
}

/** A log's creation time in the local time zone and locale. */
export function formatLogTime(text: string | null | undefined): string {
  return parseStoredTime(text).toLocaleString();
}

/** A run's length: 5s, 2m 5s or 1h 2m 5s. */
export function formatDuration(startTime: string, endTime: string): string {
  const ms = new Date(endTime).getTime() - new Date(startTime).getTime();
  const seconds = Math.floor(ms / 1000);
  const minutes = Math.floor(seconds / 60);
  const hours = Math.floor(minutes / 60);
  if (hours > 0) return `${hours}h ${minutes % 60}m ${seconds % 60}s`;
  if (minutes > 0) return `${minutes}m ${seconds % 60}s`;
  return `${seconds}s`;
}

/** The bracketed range of shown items: (Showing 21-40 of 45), or (0). */
export function itemRange(page: number, count: number, t: (key: TextKey) => string): string {
  if (count <= 0) return "(0)";
  const first = (page - 1) * LOG_PAGE_SIZE + 1;
  const last = Math.min(page * LOG_PAGE_SIZE, count);
  return `(${t("common.showing")} ${first}-${last} ${t("common.of")} ${count})`;
}

export function pageCount(count: number): number {
  return Math.ceil(count / LOG_PAGE_SIZE);
}

const hasId = (log: ProcessingLog): log is ProcessingLog & { id: number } => log.id !== undefined && log.id !== null;
export { hasId };
