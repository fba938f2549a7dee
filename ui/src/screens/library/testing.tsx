// Rendering the library screen over the fake bridge, with a store of items
// the commands answer from.
import { act, configure, render, screen, waitFor } from "@testing-library/react";
import { expect } from "vitest";
import { Link, MemoryRouter, Route, Routes } from "react-router";
import { ToastProvider } from "../../components/ui/toast";
import { LanguageProvider } from "../../i18n/LanguageProvider";
import { installFakeBridge, type FakeBridge } from "../../test/fakeBridge";
import type { SettingDetail } from "../../lib/profiles";
import type { FileItemView } from "./items";
import { LibraryPage } from "./LibraryPage";
import { RunProvider } from "./RunProvider";

// Waits end at a deadline only to stop a hung test; a loaded machine may be slow.
configure({ asyncUtilTimeout: 5000 });

export const profile = (over: Partial<SettingDetail> = {}): SettingDetail => ({
  id: 1,
  name: "Default",
  description: "",
  resize_enabled: false,
  resize_preset: "custom",
  resize_width: 1920,
  resize_height: 1080,
  resize_mode: "fit",
  resize_filter: "Lanczos",
  dpi: 72,
  watermark_enabled: false,
  watermark_type: "text",
  watermark_text: "",
  watermark_font_family: "Arial",
  watermark_font_size: 24,
  watermark_color: "#FFFFFF",
  watermark_position: "bottom-right",
  watermark_opacity: 70,
  watermark_rotation: 0,
  watermark_image_path: "",
  output_format: "jpg",
  output_quality: 85,
  output_folder: "/out",
  remove_exif: false,
  rename_enabled: false,
  rename_pattern: "{original_name}",
  overwrite_existing: false,
  open_output_folder_after_process: false,
  clear_list_after_process: false,
  ...over,
});

/** A stored row with everything filled in, so the list only asks for its thumbnail. */
export const row = (n: number, over: Partial<FileItemView> = {}): FileItemView => ({
  id: n,
  filename: `img${n}.jpg`,
  filepath: `/photos/img${n}.jpg`,
  width: 640,
  height: 480,
  size: 1000 + n,
  format: "jpg",
  file_created_at: "2026-01-01T00:00:00.000Z",
  thumbnail_name: `thumb${n}.jpg`,
  processing_status: "pending",
  processing_error: null,
  created_at: "2026-01-01T00:00:00+00:00",
  updated_at: "2026-01-01T00:00:00+00:00",
  ...over,
});

export interface Library {
  bridge: FakeBridge;
  rows: FileItemView[];
  names(): string[];
  callsOf(name: string): unknown[];
}

/** A fake bridge whose library commands work on `rows`, newest first. */
export function fakeLibrary(rows: FileItemView[], detail: SettingDetail = profile()): Library {
  const bridge = installFakeBridge();
  const lib: Library = {
    bridge,
    rows,
    names: () => bridge.calls.map((c) => c.name),
    callsOf: (name) => bridge.calls.filter((c) => c.name === name).map((c) => c.args),
  };
  bridge.answer("get_settings_overview", [{ id: detail.id, name: detail.name, description: "", createdAt: "", updatedAt: "" }]);
  bridge.answer("get_setting_detail", detail);
  bridge.handle("get_file_items_paginated", (args) => {
    const { page, perPage } = args as { page: number; perPage: number };
    return [lib.rows.slice((page - 1) * perPage, page * perPage), lib.rows.length];
  });
  bridge.handle("get_all_file_items", () => lib.rows);
  bridge.answer("generate_thumbnail_file", "data:image/jpeg;base64,AAAA");
  bridge.answer("generate_preview_image", "data:image/jpeg;base64,AAAA");
  bridge.answer("check_dir_exists", true);
  bridge.answer("reset_batch_counter", null);
  bridge.answer("reset_cancel_flag", null);
  bridge.answer("cancel_processing", null);
  bridge.handle("update_file_processing_status", (args) => {
    const { filepath, status, error } = args as { filepath: string; status: string; error: string | null };
    lib.rows = lib.rows.map((r) => (r.filepath === filepath ? { ...r, processing_status: status, processing_error: error } : r));
    return null;
  });
  bridge.handle("process_image", (args) => {
    const { inputPath } = args as { inputPath: string };
    return { success: true, originalPath: inputPath, outputPath: "/out/x.jpg", errorMessage: null };
  });
  bridge.answer("save_processing_log", 11);
  bridge.answer("save_processing_log_item", 1);
  // The store merges rows by path and puts new ones first.
  bridge.handle("save_file_items", (args) => {
    for (const item of (args as { items: FileItemView[] }).items) {
      const at = lib.rows.findIndex((r) => r.filepath === item.filepath);
      if (at >= 0) lib.rows[at] = { ...item, id: lib.rows[at].id };
      else lib.rows.unshift({ ...item, id: 1000 + lib.rows.length });
    }
    return null;
  });
  bridge.answer("open_output_folder", null);
  bridge.handle("clear_file_items", () => {
    lib.rows = [];
    return null;
  });
  return lib;
}

function SettingsStandIn() {
  return (
    <div data-screen="settings">
      <Link to="/library">back</Link>
    </div>
  );
}

export function renderLibrary() {
  return render(
    <ToastProvider>
      <LanguageProvider>
        <RunProvider>
          <MemoryRouter initialEntries={["/library"]}>
            <Link to="/settings">away</Link>
            <Routes>
              <Route path="/library" element={<LibraryPage />} />
              <Route path="/settings" element={<SettingsStandIn />} />
            </Routes>
          </MemoryRouter>
        </RunProvider>
      </LanguageProvider>
    </ToastProvider>,
  );
}

/** Renders the screen and waits for its first load to end. */
export async function renderLoaded() {
  const view = renderLibrary();
  await waitFor(() => expect(document.querySelector("[data-loading]")).toBeNull());
  return view;
}

export const startButton = () => screen.getByRole("button", { name: /Start Processing/ });

/** Toast titles and messages shown now. */
export const toastTexts = () => screen.queryAllByRole("status").map((t) => t.textContent ?? "");

export async function flush() {
  await act(async () => {
    await new Promise((r) => setTimeout(r, 0));
  });
}
