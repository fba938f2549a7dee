import { describe, expect, it } from "vitest";
import { formatFileSize } from "./formatFileSize";

describe("formatFileSize", () => {
  it.each([
    [0, "0 B"],
    [1, "1 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1536, "1.5 KB"],
    [2048, "2 KB"],
    [1_048_575, "1024 KB"],
    [1_048_576, "1 MB"],
    [5_347_737, "5.1 MB"],
    [1024 ** 3, "1 GB"],
    [1024 ** 4 * 2, "2048 GB"],
  ])("%d bytes give %s", (bytes, text) => {
    expect(formatFileSize(bytes)).toBe(text);
  });
});
