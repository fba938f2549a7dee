// The ways the page turns a failed call into a text for the user. A command
// fails with its plain error text: the first and the last show that text,
// the second shows its fixed fallback.

/** The failure's own text: an Error's message, anything else as text. */
export function errorText(failure: unknown): string {
  return failure instanceof Error ? failure.message : String(failure);
}

/** An Error's message, else the caller's fixed text. */
export function errorMessageOr(failure: unknown, fallback: string): string {
  return failure instanceof Error ? failure.message : fallback;
}

/**
 * The command's own text (an Error's message, or the plain text a command
 * fails with), else the caller's fixed text. Used where the native text says
 * what the user must know, such as which store file is damaged or read-only.
 */
export function commandFailureText(failure: unknown, fallback: string): string {
  if (failure instanceof Error) return failure.message || fallback;
  return typeof failure === "string" && failure !== "" ? failure : fallback;
}
