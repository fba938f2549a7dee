// The two ways the page turns a failed call into a text for the user. A
// command fails with its plain error text, so the first shows that text and
// the second shows its fixed fallback.

/** The failure's own text: an Error's message, anything else as text. */
export function errorText(failure: unknown): string {
  return failure instanceof Error ? failure.message : String(failure);
}

/** An Error's message, else the caller's fixed text. */
export function errorMessageOr(failure: unknown, fallback: string): string {
  return failure instanceof Error ? failure.message : fallback;
}
