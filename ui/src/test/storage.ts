import { vi } from "vitest";

/**
 * Until the test ends, every write to local storage throws as a full quota
 * does; reads, removals and clearing still reach the real storage. (A spy on
 * the test DOM's storage cannot always be taken off again.)
 */
export function failStorageWrites(): void {
  const real = localStorage;
  vi.stubGlobal("localStorage", {
    getItem: (key: string) => real.getItem(key),
    setItem: () => {
      throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
    },
    removeItem: (key: string) => real.removeItem(key),
    clear: () => real.clear(),
  });
}
