import { afterEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { removeFakeBridge } from "../../test/fakeBridge";
import { fakeLibrary, profile, renderLoaded, row, startButton, toastTexts } from "./testing";

afterEach(() => {
  removeFakeBridge();
  vi.restoreAllMocks();
});

const rows = (n: number) => Array.from({ length: n }, (_, i) => row(n - i));
const runDone = () => waitFor(() => expect(document.querySelector("[data-progress-success]")).not.toBeNull());

// Every file succeeds but the third, whose answer waits until the returned
// function gives it as cut short by a cancel.
function holdThirdFile(lib: ReturnType<typeof fakeLibrary>): () => void {
  let finish: (() => void) | undefined;
  lib.bridge.handle("process_image", (args) => {
    const { inputPath } = args as { inputPath: string };
    if (lib.callsOf("process_image").length === 3)
      return new Promise((resolve) => {
        finish = () => resolve({ success: false, originalPath: inputPath, outputPath: "", errorMessage: "Processing cancelled" });
      });
    return { success: true, originalPath: inputPath, outputPath: "/out/a.jpg", errorMessage: null };
  });
  return () => finish?.();
}

describe("starting the screen", () => {
  it("loads the profiles, the chosen profile and page 1, in that order", async () => {
    const lib = fakeLibrary(rows(3));
    await renderLoaded();
    expect(lib.names().filter((n) => n !== "generate_thumbnail_file")).toEqual([
      "get_settings_overview",
      "get_setting_detail",
      "get_file_items_paginated",
    ]);
    expect(lib.callsOf("get_file_items_paginated")).toEqual([{ page: 1, perPage: 20 }]);
    expect(screen.getByText("Total: 3 images.")).toBeInTheDocument();
  });

  it("prefers a profile named exactly default, else the first", async () => {
    const lib = fakeLibrary([]);
    lib.bridge.answer("get_settings_overview", [
      { id: 4, name: "Newest" },
      { id: 2, name: "Default" },
      { id: 3, name: "default" },
    ]);
    await renderLoaded();
    expect(lib.callsOf("get_setting_detail")).toEqual([{ settingId: 3 }]);
  });

  it("uses the fallback profile when there is none: no detail asked, edit disabled", async () => {
    const lib = fakeLibrary([row(1)]);
    lib.bridge.answer("get_settings_overview", []);
    await renderLoaded();
    expect(lib.callsOf("get_setting_detail")).toEqual([]);
    expect(screen.getByTitle("Edit Settings")).toBeDisabled();
    expect(screen.getByText("Select setting")).toBeInTheDocument();
    // The fallback's folder "./output" is what a run would check.
    fireEvent.click(startButton());
    await waitFor(() => expect(lib.callsOf("check_dir_exists")).toEqual([{ path: "./output" }]));
  });

  it("reports a failed profile list and loads no page", async () => {
    const lib = fakeLibrary([row(1)]);
    lib.bridge.reject("get_settings_overview", "Failed to get settings: disk I/O error");
    await renderLoaded();
    expect(toastTexts().join()).toContain("Initialization failed");
    expect(toastTexts().join()).toContain("Failed to get settings: disk I/O error");
    // The failure stays in the list's place after its toast has gone.
    expect(screen.getByRole("alert")).toHaveTextContent("Failed to get settings: disk I/O error");
    expect(screen.getByRole("alert")).toHaveTextContent("The stored data could not be loaded");
    expect(lib.callsOf("get_file_items_paginated")).toEqual([]);
    expect(startButton()).toBeDisabled();
  });
});

describe("the start checks", () => {
  it.each([
    ["blanks", { output_folder: "   " }, undefined, "Output folder is not set", "Please configure the output folder"],
    ["a missing folder", {}, { answer: false }, "Output folder does not exist", "The configured output folder does not exist."],
    ["a failed check", {}, { error: "boom" }, "Failed to verify output folder", "Unknown error when checking output folder."],
  ])("stop the run for %s", async (_, over, check, title, message) => {
    const lib = fakeLibrary(rows(2), profile(over));
    if (check && "answer" in check) lib.bridge.answer("check_dir_exists", check.answer);
    if (check && "error" in check) lib.bridge.reject("check_dir_exists", check.error);
    await renderLoaded();
    fireEvent.click(startButton());
    await waitFor(() => expect(toastTexts().join()).toContain(title));
    expect(toastTexts().join()).toContain(message);
    expect(lib.names()).not.toContain("get_all_file_items");
    expect(lib.names()).not.toContain("process_image");
    expect(document.querySelector("[data-progress-dialog]")).toBeNull();
  });

  it("stop for a failed or empty library read", async () => {
    const lib = fakeLibrary(rows(1));
    lib.bridge.reject("get_all_file_items", "Failed to get all file items: locked");
    await renderLoaded();
    fireEvent.click(startButton());
    await waitFor(() => expect(toastTexts().join()).toContain("Failed to load imagesFailed to get all file items: locked"));
    lib.bridge.answer("get_all_file_items", []);
    fireEvent.click(startButton());
    await waitFor(() => expect(toastTexts().join()).toContain("No images to process"));
    expect(lib.names()).not.toContain("reset_batch_counter");
  });
});

describe("a run", () => {
  it("makes its calls in order, opens its log first and hands its id with every file", async () => {
    const lib = fakeLibrary(rows(2), profile({ watermark_opacity: 70, dpi: 0, resize_filter: "", resize_enabled: true, open_output_folder_after_process: true }));
    await renderLoaded();
    fireEvent.click(startButton());
    await runDone();
    const calls = lib.bridge.calls.filter((c) => !["generate_thumbnail_file", "generate_preview_image"].includes(c.name));
    const seq = calls.slice(3).map((c) => c.name + (c.name === "update_file_processing_status" ? ":" + (c.args as { status: string }).status : ""));
    expect(seq).toEqual([
      "check_dir_exists",
      "get_all_file_items",
      "save_processing_log",
      "reset_batch_counter",
      "reset_cancel_flag",
      "update_file_processing_status:processing",
      "process_image",
      "update_file_processing_status:completed",
      "update_file_processing_status:processing",
      "process_image",
      "update_file_processing_status:completed",
      "get_file_items_paginated",
      "open_output_folder",
    ]);
    const sent = lib.callsOf("process_image") as Array<{ inputPath: string; settings: Record<string, unknown>; batchIndex?: unknown; logId: number }>;
    expect(sent[0].inputPath).toBe("/photos/img2.jpg");
    expect("batchIndex" in sent[0]).toBe(false);
    expect(sent.map((c) => c.logId)).toEqual([11, 11]);
    expect(sent[0].settings).toMatchObject({ watermark_opacity: 0.7, dpi: 0, resize_filter: "Lanczos" });
    expect(lib.callsOf("update_file_processing_status")[0]).toEqual({ filepath: "/photos/img2.jpg", status: "processing", error: null });
    // The native side adds each file to the log as the file ends.
    const log = (lib.callsOf("save_processing_log")[0] as { log: Record<string, unknown> }).log;
    expect(log).toMatchObject({ totalFiles: 0, processedFiles: 0, successfulFiles: 0, failedFiles: 0, settingsSummary: "Resize 1920x1080 (fit), Format: JPG" });
    expect(log.endTime).toBe(log.startTime);
    expect(log.startTime).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(Object.keys(log)).not.toContain("id");
    expect(lib.names()).not.toContain("save_processing_log_item");
    expect(lib.callsOf("open_output_folder")).toEqual([{ path: "/out" }]);
    expect(screen.getByText("Success: 2")).toBeInTheDocument();
    expect(startButton()).toBeEnabled();
  });

  it("marks a refused process_image as an error with Unknown error and goes on", async () => {
    const lib = fakeLibrary(rows(2));
    let n = 0;
    lib.bridge.handle("process_image", () => {
      n++;
      if (n === 1) throw "invalid args `settings` for command `process_image`: invalid type";
      return { success: true, originalPath: "", outputPath: "/out/a.jpg", errorMessage: null };
    });
    await renderLoaded();
    fireEvent.click(startButton());
    await runDone();
    expect(lib.callsOf("update_file_processing_status")[1]).toEqual({ filepath: "/photos/img2.jpg", status: "error", error: "Unknown error" });
    // The refused call carries the log's id too: the native side logs it.
    expect(lib.callsOf("process_image")).toMatchObject([{ logId: 11 }, { logId: 11 }]);
    expect(screen.getByText("Failed: 1")).toBeInTheDocument();
  });

  it("cancelled during file 3 of 10 stops before file 4", async () => {
    const lib = fakeLibrary(rows(10), profile({ open_output_folder_after_process: true, clear_list_after_process: true }));
    const finishThird = holdThirdFile(lib);
    await renderLoaded();
    fireEvent.click(startButton());
    await waitFor(() => expect(lib.callsOf("process_image")).toHaveLength(3));
    expect(screen.getByText("3/10")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(lib.names()).toContain("cancel_processing"));
    await act(async () => finishThird());
    await waitFor(() => expect(document.querySelector("[data-progress-success]")).not.toBeNull());
    expect(lib.callsOf("process_image")).toHaveLength(3);
    expect(lib.callsOf("save_processing_log")).toHaveLength(1);
    expect(toastTexts().join()).toContain("Processing CancelledProcessed 3 of 10 images.");
    expect(screen.getByText("3/10")).toBeInTheDocument();
    expect(document.querySelector("[data-progress-file]")).toHaveTextContent("Current file: Cancelled");
    expect(lib.names()).not.toContain("open_output_folder");
    expect(lib.names()).not.toContain("clear_file_items");
  });

  it("holds no close of the window: the page does not listen for one during a run", async () => {
    const lib = fakeLibrary(rows(10));
    const finishThird = holdThirdFile(lib);
    await renderLoaded();
    fireEvent.click(startButton());
    await waitFor(() => expect(lib.callsOf("process_image")).toHaveLength(3));
    expect(lib.bridge.listeners("velto://close-requested")).toBe(0);
    await act(async () => finishThird());
    await runDone();
    expect(lib.bridge.listeners("velto://close-requested")).toBe(0);
    expect(lib.names()).not.toContain("close_window");
  });

  it.each([
    ["all succeed", [true, true], { open: true, clear: true }, ["Processing completed", "Queue cleared"], ["Some images failed"]],
    ["some fail", [true, false], { open: true, clear: false }, ["Processing completed", "1 image(s) failed to process."], ["Queue cleared"]],
    ["all fail", [false, false], { open: false, clear: false }, ["Some images failed", "2 image(s) failed"], ["Processing completed"]],
  ])("when %s opens the folder and clears the list as the profile asks", async (_, outcomes, expected, shown, hidden) => {
    const lib = fakeLibrary(rows(2), profile({ open_output_folder_after_process: true, clear_list_after_process: true }));
    let i = 0;
    lib.bridge.handle("process_image", () => {
      const ok = outcomes[i++];
      return { success: ok, originalPath: "", outputPath: ok ? "/out/a.jpg" : "", errorMessage: ok ? null : "Failed to read image: bad" };
    });
    await renderLoaded();
    fireEvent.click(startButton());
    await runDone();
    await waitFor(() => expect(toastTexts().join()).toContain(shown[0]));
    for (const text of shown) expect(toastTexts().join()).toContain(text);
    for (const text of hidden) expect(toastTexts().join()).not.toContain(text);
    expect(lib.names().includes("open_output_folder")).toBe(expected.open);
    expect(lib.names().includes("clear_file_items")).toBe(expected.clear);
    if (expected.clear) expect(lib.callsOf("get_file_items_paginated").at(-1)).toEqual({ page: 1, perPage: 20 });
  });

  it("ends with Processing failed when a status update fails, without after-run actions", async () => {
    const lib = fakeLibrary(rows(2), profile({ open_output_folder_after_process: true }));
    lib.bridge.reject("update_file_processing_status", "Failed to update file status: locked");
    await renderLoaded();
    fireEvent.click(startButton());
    await waitFor(() => expect(toastTexts().join()).toContain("Processing failed"));
    expect(toastTexts().join()).toContain("Unknown error");
    expect(lib.names()).toContain("save_processing_log");
    expect(lib.names()).not.toContain("open_output_folder");
    expect(startButton()).toBeEnabled();
  });

  it("reloads the page shown when it started", async () => {
    const lib = fakeLibrary(rows(45));
    await renderLoaded();
    fireEvent.click(screen.getByRole("button", { name: /Next/ }));
    await screen.findByText("img25.jpg");
    fireEvent.click(startButton());
    await runDone();
    expect(lib.callsOf("process_image")).toHaveLength(45);
    expect(lib.callsOf("get_file_items_paginated").at(-1)).toEqual({ page: 2, perPage: 20 });
  });
});

describe("a run and the screen", () => {
  it("goes on when the screen is left, refuses a second start and shows its dialog on return", async () => {
    const lib = fakeLibrary(rows(3));
    const gate: Array<() => void> = [];
    lib.bridge.handle(
      "process_image",
      () => new Promise((resolve) => gate.push(() => resolve({ success: true, originalPath: "", outputPath: "/o", errorMessage: null }))),
    );
    await renderLoaded();
    fireEvent.click(startButton());
    await waitFor(() => expect(gate).toHaveLength(1));
    // Escape would cancel; leaving by the router keeps the run going.
    fireEvent.click(screen.getByText("away"));
    expect(document.querySelector("[data-screen=settings]")).not.toBeNull();
    await act(async () => gate[0]());
    await waitFor(() => expect(gate).toHaveLength(2));
    fireEvent.click(screen.getByText("back"));
    await waitFor(() => expect(document.querySelector("[data-loading]")).toBeNull());
    expect(document.querySelector("[data-progress-dialog]")).not.toBeNull();
    expect(screen.getByText("2/3")).toBeInTheDocument();
    expect(startButton()).toBeDisabled();
    await act(async () => gate[1]());
    await waitFor(() => expect(gate).toHaveLength(3));
    await act(async () => gate[2]());
    await runDone();
    expect(lib.callsOf("reset_batch_counter")).toHaveLength(1);
    expect(lib.callsOf("process_image")).toMatchObject([{ logId: 11 }, { logId: 11 }, { logId: 11 }]);
    const dialog = document.querySelector<HTMLElement>("[data-progress-dialog]")!;
    fireEvent.click(within(dialog).getAllByText("Close")[0]);
    await waitFor(() => expect(document.querySelector("[data-progress-dialog]")).toBeNull());
  });

  it("keeps the list's fill-in from writing back a status the run replaced", async () => {
    // A row that still needs its thumbnail name, processed while its fill-in waits.
    const lib = fakeLibrary([row(1, { thumbnail_name: "" })]);
    let nameReply!: (v: string) => void;
    lib.bridge.handle("get_or_generate_thumbnail_name", () => new Promise<string>((r) => (nameReply = r)));
    await renderLoaded();
    await waitFor(() => expect(nameReply).toBeDefined());
    fireEvent.click(startButton());
    await runDone();
    await act(async () => nameReply("abc.jpg"));
    await waitFor(() => expect(lib.callsOf("save_file_items")).toHaveLength(1));
    const saved = (lib.callsOf("save_file_items")[0] as { items: Array<Record<string, unknown>> }).items[0];
    expect(saved).toMatchObject({ filepath: "/photos/img1.jpg", thumbnail_name: "abc.jpg", processing_status: "completed" });
  });
});
