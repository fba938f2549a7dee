import { afterEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { DRAG_DROP_EVENT, DRAG_ENTER_EVENT } from "../../lib/bridge";
import { removeFakeBridge } from "../../test/fakeBridge";
import { PROCESSING_SETTINGS_KEY } from "../../lib/uiSettings";
import { droppedPaths } from "./ImageList";
import type { FileItemView } from "./items";
import { fakeLibrary, flush, renderLoaded, row, toastTexts } from "./testing";

afterEach(() => {
  removeFakeBridge();
  vi.restoreAllMocks();
});

type Saved = { items: Array<Record<string, unknown>> };
const rows = (n: number) => Array.from({ length: n }, (_, i) => row(n - i));

describe("the list's fill-in", () => {
  it("never works on more than five items at once and does not repeat finished ones", async () => {
    const lib = fakeLibrary(rows(12).map((r) => ({ ...r, width: 0, thumbnail_name: "" })));
    let running = 0;
    let most = 0;
    const settle: Array<() => void> = [];
    lib.bridge.handle("get_file_metadata", (args) => {
      running++;
      most = Math.max(most, running);
      return new Promise((resolve) =>
        settle.push(() => {
          running--;
          resolve({ filename: "", filepath: (args as { filePath: string }).filePath, width: 10, height: 20, size: 30, format: "png" });
        }),
      );
    });
    lib.bridge.handle("get_or_generate_thumbnail_name", (args) => `${(args as { filepath: string }).filepath.length}.jpg`);
    await renderLoaded();
    for (let round = 0; round < 3; round++) {
      await waitFor(() => expect(settle.length).toBeGreaterThan(0));
      await act(async () => settle.splice(0).forEach((s) => s()));
    }
    await waitFor(() => expect(lib.callsOf("generate_thumbnail_file")).toHaveLength(12));
    expect(most).toBe(5);
    expect(lib.callsOf("get_file_metadata")).toHaveLength(12);
    const saved = lib.callsOf("save_file_items") as Saved[];
    expect(saved).toHaveLength(12);
    expect(saved[0].items[0]).toMatchObject({ width: 10, height: 20, size: 30, format: "png", processing_status: "pending" });
    expect(saved[0].items[0]).not.toHaveProperty("id");
    expect(document.querySelectorAll("[data-thumbnail]")).toHaveLength(12);
    // A later change of the list asks again only for what is not done.
    const before = lib.bridge.calls.length;
    fireEvent.click(screen.getByText("img12.jpg"));
    await flush();
    expect(lib.bridge.calls.slice(before).map((c) => c.name)).not.toContain("generate_thumbnail_file");
  });

  it("asks only for thumbnails when the rows are complete, and asks again for a failed one only once it is added anew", async () => {
    const lib = fakeLibrary(rows(2));
    lib.bridge.handle("generate_thumbnail_file", (args) => {
      if ((args as { filePath: string }).filePath.endsWith("img1.jpg")) throw "Failed to read image: broken";
      return "data:image/jpeg;base64,AAAA";
    });
    vi.spyOn(console, "error").mockImplementation(() => {});
    await renderLoaded();
    await waitFor(() => expect(lib.callsOf("generate_thumbnail_file")).toHaveLength(2));
    expect(lib.names()).not.toContain("get_file_metadata");
    expect(lib.names()).not.toContain("save_file_items");
    expect(lib.names()).not.toContain("get_or_generate_thumbnail_name");
    expect(lib.callsOf("generate_thumbnail_file")[0]).toEqual({ filePath: "/photos/img2.jpg", size: 64 });
    expect(document.querySelectorAll("[data-thumbnail]")).toHaveLength(1);
    const thumbnailsAsked = () => (lib.callsOf("generate_thumbnail_file") as Array<{ filePath: string }>).map((a) => a.filePath);
    // A drop changes the list: only the new file is asked for.
    lib.bridge.answer("get_or_generate_thumbnail_name", "n.jpg");
    lib.bridge.answer("get_image_file_info", { filename: "n.jpg", filepath: "/new/n.jpg", width: 1, height: 1, size: 1, format: "jpg" });
    await act(async () => lib.bridge.emit(DRAG_DROP_EVENT, { paths: ["/new/n.jpg"], position: { x: 0, y: 0 } }));
    await waitFor(() => expect(thumbnailsAsked()).toContain("/new/n.jpg"));
    await flush();
    expect(thumbnailsAsked().filter((p) => p.endsWith("img1.jpg"))).toHaveLength(1);
    // Choosing the failed file again stores it anew: it is filled in again.
    lib.bridge.answer("open_file_dialog", ["/photos/img1.jpg"]);
    fireEvent.click(screen.getByTitle("Select Files"));
    await waitFor(() => expect(thumbnailsAsked().filter((p) => p.endsWith("img1.jpg"))).toHaveLength(2));
  });

  it("fills in again the rows that an add stored anew, also one it caught in the middle of its fill-in", async () => {
    // img3 is filled in before the add, img2 is still being filled in when the
    // add arrives, and img1's metadata cannot be read at all.
    const lib = fakeLibrary([3, 2, 1].map((n) => row(n, { width: 0, thumbnail_name: "" })));
    let slow: (() => void) | undefined;
    let names = 0;
    lib.bridge.handle("get_file_metadata", (args) => {
      const filePath = (args as { filePath: string }).filePath;
      if (filePath.endsWith("img1.jpg")) throw "Failed to read image";
      const meta = { filename: "", filepath: filePath, width: 640, height: 480, size: 5000, format: "jpeg" };
      if (filePath.endsWith("img2.jpg") && !slow) return new Promise((r) => (slow = () => r(meta)));
      return meta;
    });
    lib.bridge.handle("get_or_generate_thumbnail_name", () => `name${++names}`);
    vi.spyOn(console, "warn").mockImplementation(() => {});
    await renderLoaded();
    await waitFor(() => expect(lib.callsOf("generate_thumbnail_file")).toHaveLength(2));
    expect(slow).toBeDefined();

    // Choosing the files again stores them with no figures and no name.
    lib.bridge.answer("open_file_dialog", ["/photos/img3.jpg", "/photos/img2.jpg", "/photos/img1.jpg"]);
    fireEvent.click(screen.getByTitle("Select Files"));
    await waitFor(() => expect(toastTexts().join()).toContain("Files selected successfully"));
    await act(async () => slow!());

    const stored = (n: number) => lib.rows.find((r) => r.filepath === `/photos/img${n}.jpg`)!;
    await waitFor(() => {
      for (const n of [3, 2]) expect(stored(n)).toMatchObject({ width: 640, height: 480, size: 5000, format: "jpeg", processing_status: "pending" });
      expect(document.querySelectorAll("[data-dimensions]")[0].textContent).toBe("640 × 480");
      expect(document.querySelectorAll("[data-dimensions]")[1].textContent).toBe("640 × 480");
    });
    expect(stored(3).thumbnail_name).not.toBe("");
    expect(stored(2).thumbnail_name).not.toBe("");
    expect(document.querySelectorAll("[data-format]")[0].textContent).toBe("JPEG");
    // A row whose metadata cannot be read is not asked for again and again.
    expect((lib.callsOf("get_file_metadata") as Array<{ filePath: string }>).filter((a) => a.filePath.endsWith("img1.jpg")).length).toBeLessThanOrEqual(2);
  });

  it("writes nothing back for a row filled in while the list was cleared", async () => {
    const lib = fakeLibrary([row(1, { width: 0 })]);
    let meta!: (v: unknown) => void;
    lib.bridge.handle("get_file_metadata", () => new Promise((r) => (meta = r)));
    await renderLoaded();
    await waitFor(() => expect(meta).toBeDefined());
    fireEvent.click(screen.getByTitle("Clear List"));
    fireEvent.click(screen.getByRole("button", { name: "Confirm" }));
    await waitFor(() => expect(lib.names()).toContain("clear_file_items"));
    await act(async () => meta({ filename: "img1.jpg", filepath: "/photos/img1.jpg", width: 9, height: 9, size: 9, format: "jpg" }));
    await flush();
    expect(lib.names()).not.toContain("save_file_items");
    expect(lib.rows).toEqual([]);
  });
  it("lets no fill-in write reach the store after a clear, also one begun while the clear waits for writes", async () => {
    // Six rows to fill in: five at once, then the sixth while the clear waits.
    const lib = fakeLibrary(rows(6).map((r) => ({ ...r, width: 0 })));
    const store = (items: FileItemView[]) => {
      for (const item of items) {
        const at = lib.rows.findIndex((r) => r.filepath === item.filepath);
        if (at >= 0) lib.rows[at] = { ...item, id: lib.rows[at].id };
        else lib.rows.unshift({ ...item, id: 100 });
      }
    };
    let holdSaves = true;
    const held: Array<() => void> = [];
    // A save that arrives while the clear runs is taken by the store after it,
    // the worst order the native side may choose.
    let clearRunning = false;
    const afterClear: Array<() => void> = [];
    lib.bridge.handle("save_file_items", (args) => {
      const items = (args as { items: FileItemView[] }).items;
      return new Promise((resolve) => {
        const apply = () => {
          store(items);
          resolve(null);
        };
        if (holdSaves) held.push(apply);
        else if (clearRunning) afterClear.push(apply);
        else apply();
      });
    });
    let finishClear!: () => void;
    lib.bridge.handle("clear_file_items", () => {
      clearRunning = true;
      return new Promise((resolve) => {
        finishClear = () => {
          lib.rows = [];
          clearRunning = false;
          resolve(null);
          afterClear.splice(0).forEach((apply) => apply());
        };
      });
    });
    vi.spyOn(console, "warn").mockImplementation(() => {});
    await renderLoaded();
    await waitFor(() => expect(held).toHaveLength(5));

    fireEvent.click(screen.getByTitle("Clear List"));
    fireEvent.click(screen.getByRole("button", { name: "Confirm" }));
    await flush();
    expect(lib.names()).not.toContain("clear_file_items"); // it waits for the saves already sent
    holdSaves = false;
    await act(async () => held.splice(0).forEach((apply) => apply()));
    await waitFor(() => expect(lib.names()).toContain("clear_file_items"));
    await waitFor(() => expect(lib.callsOf("get_file_metadata")).toContainEqual({ filePath: "/photos/img1.jpg" }));
    await flush();
    await act(async () => finishClear());
    await waitFor(() => expect(toastTexts().join()).toContain("List cleared successfully"));
    await flush();
    expect(lib.rows).toEqual([]);
    expect(lib.callsOf("save_file_items")).toHaveLength(5);
    expect(document.querySelectorAll("[data-row]")).toHaveLength(0);
  });

  it("reads and writes each unreadable row once, however often the list changes", async () => {
    const lib = fakeLibrary([row(2, { width: 0, size: 0 }), row(1, { width: 0, size: 0 })]);
    lib.bridge.reject("get_file_metadata", "Failed to read image 'broken.jpg'");
    lib.bridge.reject("generate_thumbnail_file", "Failed to read image 'broken.jpg'");
    vi.spyOn(console, "warn").mockImplementation(() => {});
    vi.spyOn(console, "error").mockImplementation(() => {});
    await renderLoaded();
    await waitFor(() => expect(lib.callsOf("generate_thumbnail_file")).toHaveLength(2));
    // Each row's own write changes the list; neither takes the other again.
    for (let i = 0; i < 5; i++) await flush();
    expect(lib.callsOf("get_file_metadata")).toHaveLength(2);
    expect(lib.callsOf("save_file_items")).toHaveLength(2);
    expect(lib.callsOf("generate_thumbnail_file")).toHaveLength(2);
  });
});

describe("drops", () => {
  it("add new files and folders, leave out paths shown on the page (exactly), and report the count", async () => {
    const lib = fakeLibrary([row(1, { filepath: "/photos/Photo.jpg", filename: "Photo.jpg" })]);
    lib.bridge.handle("get_image_file_info", (args) => {
      const p = (args as { filePath: string }).filePath;
      if (!p.endsWith(".jpg")) throw "Failed to read image: no decode delegate";
      return { filename: p.split("/").pop(), filepath: p, width: 5, height: 6, size: 7, format: "jpg" };
    });
    lib.bridge.handle("get_image_files_in_folder", (args) =>
      (args as { folderPath: string }).folderPath === "/dir"
        ? [{ filename: "f.png", filepath: "/dir/f.png", width: 1, height: 2, size: 3, format: "png" }]
        : [],
    );
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await renderLoaded();
    act(() => lib.bridge.emit(DRAG_ENTER_EVENT, { paths: [], position: { x: 0, y: 0 } }));
    expect(document.querySelector("[data-drop-overlay]")).not.toBeNull();
    await act(async () =>
      lib.bridge.emit(DRAG_DROP_EVENT, { paths: ["/photos/Photo.jpg", "/photos/photo.jpg", "/dir", "/notes.txt"], position: { x: 0, y: 0 } }),
    );
    await waitFor(() => expect(lib.callsOf("save_file_items").length).toBeGreaterThan(0));
    expect(document.querySelector("[data-drop-overlay]")).toBeNull();
    const items = (lib.callsOf("save_file_items")[0] as Saved).items;
    expect(items.map((i) => i.filepath)).toEqual(["/dir/f.png", "/photos/photo.jpg"]);
    expect(items[0].thumbnail_name).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(items[0]).toMatchObject({ processing_status: "pending", width: 1, height: 2, size: 3 });
    expect(items[0]).not.toHaveProperty("processing_error");
    expect(warn).toHaveBeenCalledWith("Skipping invalid path:", "/notes.txt");
    await waitFor(() => expect(toastTexts().join()).toContain("Files added successfullyAdded 2 files to library"));
  });

  it.each([
    [["/a"], ["/a"]],
    [{ files: ["/b"] }, ["/b"]],
    [{ paths: ["/c"], position: {} }, ["/c"]],
    [{ file_paths: ["/d"] }, ["/d"]],
    [{ x: "/e", n: 1 }, ["/e"]],
  ])("find the paths of %j", (payload, paths) => {
    expect(droppedPaths(payload)).toEqual(paths);
  });
});

describe("adding files and folders", () => {
  it("takes chosen files: folder before the last slash, no extension gives unknown", async () => {
    const lib = fakeLibrary([]);
    lib.bridge.answer("open_file_dialog", ["/home/u/back\\slash/Shot.PNG", "/home/u/photo", "/x/y.z/noext"]);
    await renderLoaded();
    fireEvent.click(screen.getByTitle("Select Files"));
    await waitFor(() => expect(toastTexts().join()).toContain("Files selected successfullySelected 3 files"));
    const items = (lib.callsOf("save_file_items")[0] as Saved).items;
    expect(items.map((i) => [i.filename, i.format, i.width, i.size])).toEqual([
      ["Shot.PNG", "png", 0, 0],
      ["photo", "unknown", 0, 0],
      ["noext", "unknown", 0, 0],
    ]);
    expect(items[0].created_at).toBe(items[2].created_at);
    expect(JSON.parse(localStorage.getItem(PROCESSING_SETTINGS_KEY)!)).toMatchObject({
      lastInputFolder: "/home/u/back\\slash",
      language: "en",
    });
    // The next picker opens there.
    fireEvent.click(screen.getByTitle("Select Files"));
    await waitFor(() => expect(lib.callsOf("open_file_dialog")).toHaveLength(2));
    expect(lib.callsOf("open_file_dialog")).toEqual([{}, { defaultPath: "/home/u/back\\slash" }]);
  });

  it("shows nothing for a cancelled file picker and an error for a cancelled folder picker", async () => {
    const lib = fakeLibrary([]);
    lib.bridge.answer("open_file_dialog", []);
    lib.bridge.reject("open_folder_dialog", "No folder selected");
    await renderLoaded();
    fireEvent.click(screen.getByTitle("Select Files"));
    await waitFor(() => expect(lib.names()).toContain("open_file_dialog"));
    fireEvent.click(screen.getByTitle("Select Folder"));
    await waitFor(() => expect(toastTexts()).toEqual(["Failed to select folderNo folder selected"]));
    expect(lib.names()).not.toContain("save_file_items");
  });

  it.each([
    ["Folder does not exist or is not a directory", "Selected folder no longer exists"],
    ["Permission denied", "No permission to access the selected folder"],
    ["Not a directory", "Selected item is not a folder"],
    ["Something odd", "Something odd"],
  ])("reports a scan failing with %s as %s", async (text, shown) => {
    const lib = fakeLibrary([]);
    lib.bridge.answer("open_folder_dialog", "/gone");
    lib.bridge.reject("scan_folder_fast", text);
    await renderLoaded();
    fireEvent.click(screen.getByTitle("Select Folder"));
    await waitFor(() => expect(toastTexts().join()).toContain(`Failed to scan folder${shown}`));
  });

  it("adds a scanned folder and reloads the page", async () => {
    const lib = fakeLibrary([]);
    lib.bridge.answer("open_folder_dialog", "/pics");
    lib.bridge.handle("scan_folder_fast", () => {
      return [
        { filename: "a.jpg", filepath: "/pics/a.jpg", width: 0, height: 0, size: 0, format: "jpg" },
        { filename: "b.png", filepath: "/pics/b.png", width: 0, height: 0, size: 0, format: "png" },
      ];
    });
    await renderLoaded();
    fireEvent.click(screen.getByTitle("Select Folder"));
    await waitFor(() => expect(toastTexts().join()).toContain("Folder selected successfullyFound 2 images"));
    expect((lib.callsOf("save_file_items")[0] as Saved).items.map((i) => i.filepath)).toEqual(["/pics/a.jpg", "/pics/b.png"]);
    expect(lib.callsOf("get_file_items_paginated")).toHaveLength(2);
    expect(screen.getByText("Total: 2 images.")).toBeInTheDocument();
  });

  it("clears the list after confirmation", async () => {
    const lib = fakeLibrary(rows(41));
    await renderLoaded();
    expect(document.querySelectorAll("[data-row]")).toHaveLength(20);
    fireEvent.click(screen.getByTitle("Clear List"));
    fireEvent.click(screen.getByRole("button", { name: "Confirm" }));
    await waitFor(() => expect(toastTexts().join()).toContain("List cleared successfully"));
    expect(lib.names()).toContain("clear_file_items");
    expect(document.querySelectorAll("[data-row]")).toHaveLength(0);
    expect(screen.getByText("Total: 0 images.")).toBeInTheDocument();
    expect(screen.getByTitle("Clear List")).toBeDisabled();
  });
});
