// Texts and orderings the settings screen derives from profiles.
import type { TextKey } from "../../i18n";
import type { ProcessingFields, SettingOverview } from "../../lib/profiles";

type Translate = (key: TextKey) => string;

/** A copy of the list, most recently updated first. */
export function sortByUpdatedDesc(list: readonly SettingOverview[]): SettingOverview[] {
  const time = (s: SettingOverview) => new Date(s.updatedAt).getTime();
  return [...list].sort((a, b) => {
    const diff = time(b) - time(a);
    return Number.isNaN(diff) ? 0 : diff;
  });
}

/** How long ago a profile was updated, coarsely; older than a week as an en-US date. */
export function formatRelativeTime(text: string | undefined | null, t: Translate, now: number = Date.now()): string {
  if (!text) return t("common.unknown");
  try {
    const then = new Date(text);
    if (Number.isNaN(then.getTime())) return t("common.invalidDate");
    const diff = now - then.getTime();
    const minutes = Math.floor(diff / 60_000);
    const hours = Math.floor(diff / 3_600_000);
    const days = Math.floor(diff / 86_400_000);
    if (minutes < 1) return t("common.justNow");
    if (minutes < 60) return t("common.minutesAgo").replace("{{minutes}}", String(minutes));
    if (hours < 24) return t("common.hoursAgo").replace("{{hours}}", String(hours));
    if (days < 7) return t("common.daysAgo").replace("{{days}}", String(days));
    return then.toLocaleString("en-US", {
      year: "numeric",
      month: "short",
      day: "numeric",
      hour: "2-digit",
      minute: "2-digit",
    });
  } catch {
    return t("common.invalidDate");
  }
}

/** A description made from what a profile does, for profiles saved without one. */
export function autoDescription(profile: ProcessingFields, t: Translate): string {
  const parts: string[] = [];
  if (profile.resizeEnabled) parts.push(`Resize ${profile.resizeWidth}x${profile.resizeHeight}`);
  if (profile.watermarkEnabled) parts.push(`Watermark (${profile.watermarkType})`);
  if (profile.outputFormat !== "jpg") parts.push(`Format: ${String(profile.outputFormat ?? "").toUpperCase()}`);
  if (profile.renameEnabled) parts.push(t("settingsPage.renameFiles"));
  if (profile.removeExif) parts.push(t("settings.removeExif"));
  return parts.length > 0 ? parts.join(", ") : t("settingsPage.basicProcessing");
}

/** The profile id of the address's `id`: its leading digits, or null. */
export function parseQueryId(text: string | null): number | null {
  if (!text) return null;
  const id = parseInt(text, 10);
  return Number.isNaN(id) ? null : id;
}

/**
 * A failed save as the user sees it: an Error's message, a text as it is
 * (the native side fails with plain texts), another object as JSON.
 */
export function saveFailureText(failure: unknown, fallback: string): string {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === "string") return failure;
  if (failure !== null && typeof failure === "object") {
    try {
      return JSON.stringify(failure);
    } catch {
      return fallback;
    }
  }
  return fallback;
}
