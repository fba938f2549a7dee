const UNITS = ["B", "KB", "MB", "GB"];

/** A byte count as a short text: 1536 gives "1.5 KB", 2048 gives "2 KB". */
export function formatFileSize(bytes: number): string {
  if (bytes === 0) return "0 B";
  const index = Math.min(Math.floor(Math.log(bytes) / Math.log(1024)), UNITS.length - 1);
  const value = Math.round((bytes / Math.pow(1024, index)) * 10) / 10;
  return `${value} ${UNITS[index]}`;
}
