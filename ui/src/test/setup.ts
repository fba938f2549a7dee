import "@testing-library/jest-dom/vitest";
import { cleanup, configure } from "@testing-library/react";
import { afterEach, vi } from "vitest";

// waitFor and findBy give up after this long; it stays below the test limit so
// that a wait that never comes true reports what it waited for.
configure({ asyncUtilTimeout: 30_000 });

afterEach(() => {
  cleanup();
  localStorage.clear();
  // A file that fails with the fake clock on must not leave it to the next file.
  vi.useRealTimers();
});
