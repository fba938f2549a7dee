import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { MemoryRouter, Route, Routes } from "react-router";
import { LanguageProvider, useLanguage } from "../../i18n/LanguageProvider";
import { ToastProvider } from "../../components/ui/toast";
import { toSettingDetail, type SettingDetail, type SettingOverview } from "../../lib/profiles";
import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../../test/fakeBridge";
import { newProfile, SettingsPage } from "./SettingsPage";

// A small store of profiles behind the fake bridge, answering like the native one.
function fakeStore(bridge: FakeBridge, names: string[]) {
  let nextId = 1;
  let clock = Date.parse("2025-01-01T00:00:00Z");
  const stamp = () => new Date((clock += 1000)).toISOString().replace("Z", "+00:00");
  const rows = new Map<number, SettingDetail & { created_at: string; updated_at: string }>();
  const put = (detail: SettingDetail) => {
    const id = detail.id ?? nextId++;
    const now = stamp();
    rows.set(id, { ...detail, id, created_at: rows.get(id)?.created_at ?? now, updated_at: now });
    return id;
  };
  for (const name of names) put({ ...toSettingDetail({ ...newProfile(), name }), description: `${name} profile` });
  bridge.handle("get_settings_overview", () =>
    [...rows.values()]
      .map((r): SettingOverview => ({ id: r.id!, name: r.name, description: r.description, createdAt: r.created_at, updatedAt: r.updated_at }))
      .sort((a, b) => b.updatedAt.localeCompare(a.updatedAt)),
  );
  bridge.handle("get_setting_detail", (args) => {
    const row = rows.get((args as { settingId: number }).settingId);
    if (!row) throw "Failed to get setting detail: Query returned no rows";
    return { ...row };
  });
  bridge.handle("save_setting", (args) => {
    const setting = (args as { setting: SettingDetail }).setting;
    for (const r of rows.values())
      if (r.name === setting.name && r.id !== setting.id) throw "Failed to save setting: UNIQUE constraint failed: settings.name";
    return put(setting);
  });
  bridge.handle("delete_setting", (args) => {
    rows.delete((args as { settingId: number }).settingId);
    return null;
  });
  bridge.answer("check_dir_exists", true);
  bridge.answer("get_system_fonts", ["Arial"]);
  return rows;
}

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
});
afterEach(() => removeFakeBridge());

function SwitchToJapanese() {
  const { setLanguage } = useLanguage();
  return (
    <button type="button" onClick={() => setLanguage("ja")}>
      to-ja
    </button>
  );
}

function renderAt(path: string) {
  return render(
    <ToastProvider>
      <LanguageProvider>
        <SwitchToJapanese />
        <MemoryRouter initialEntries={[path]}>
          <Routes>
            <Route path="/settings" element={<SettingsPage />} />
            <Route path="/library" element={<div data-screen="library">library</div>} />
          </Routes>
        </MemoryRouter>
      </LanguageProvider>
    </ToastProvider>,
  );
}

const entries = () => [...document.querySelectorAll("[data-setting-id] [data-part=name]")].map((e) => e.textContent);
const subtitle = () => document.querySelector("[data-part=subtitle]")!.textContent;
const nameInput = () => screen.getByLabelText("Name *") as HTMLInputElement;
const toast = (title: string) => screen.findByText(title, { selector: "[role=status] p" });
const toastMessage = async (title: string) => (await toast(title)).nextElementSibling?.textContent;
const calls = (name: string) => bridge.calls.filter((c) => c.name === name);
const entry = (name: string) => screen.getByText(name, { selector: "[data-part=name]" }).closest("li")!;

describe("loading and opening", () => {
  it("lists the profiles newest first and opens the newest", async () => {
    fakeStore(bridge, ["Old", "Newer", "Newest"]);
    renderAt("/settings");
    await waitFor(() => expect(nameInput().value).toBe("Newest"));
    expect(entries()).toEqual(["Newest", "Newer", "Old"]);
    expect(subtitle()).toBe("Edit: Newest");
    expect(entry("Newest")).toHaveAttribute("aria-current", "true");
  });

  it.each([
    ["?id=2", 2],
    ["?id=2x", 2],
    ["?id=abc", null],
    ["?id=", 3],
  ])("the address %s opens profile %j", async (query, id) => {
    fakeStore(bridge, ["One", "Two", "Three"]);
    renderAt("/settings" + query);
    await waitFor(() => expect(entries()).toHaveLength(3));
    if (id === null) {
      await act(async () => {});
      expect(calls("get_setting_detail")).toEqual([]);
      expect(screen.getByText("Select a Setting")).toBeInTheDocument();
    } else {
      await waitFor(() => expect(calls("get_setting_detail")).toEqual([{ name: "get_setting_detail", args: { settingId: id } }]));
      await waitFor(() => expect(subtitle()).toMatch(/^Edit: /));
    }
  });

  it("shows names and descriptions as text, never as markup", async () => {
    fakeStore(bridge, ['<img src=x onerror="alert(1)">']);
    renderAt("/settings");
    await waitFor(() => expect(entries()).toEqual(['<img src=x onerror="alert(1)">']));
    expect(document.querySelector("[data-screen=settings] img")).toBeNull();
  });

  it("drops the answer of an opening that a newer one replaced", async () => {
    const rows = fakeStore(bridge, ["First", "Second"]);
    renderAt("/settings");
    await waitFor(() => expect(nameInput().value).toBe("Second"));
    let releaseFirst!: () => void;
    bridge.handle("get_setting_detail", (args) => {
      const id = (args as { settingId: number }).settingId;
      const row = { ...rows.get(id)! };
      if (id === 1) return new Promise((resolve) => (releaseFirst = () => resolve(row)));
      return row;
    });
    fireEvent.click(within(entry("First")).getByText("First"));
    fireEvent.click(within(entry("Second")).getByText("Second"));
    await waitFor(() => expect(calls("get_setting_detail")).toHaveLength(3));
    await act(async () => releaseFirst());
    expect(nameInput().value).toBe("Second");
  });

  it("gives up a new profile and opens the newest when the language changes", async () => {
    fakeStore(bridge, ["Old", "Newest"]);
    vi.spyOn(console, "log").mockImplementation(() => {});
    renderAt("/settings");
    await waitFor(() => expect(nameInput().value).toBe("Newest"));
    fireEvent.click(screen.getByRole("button", { name: "New Setting" }));
    fireEvent.change(nameInput(), { target: { value: "Unsaved" } });
    fireEvent.click(screen.getByRole("button", { name: "to-ja" }));
    await waitFor(() => expect(calls("get_settings_overview")).toHaveLength(2));
    await waitFor(() => expect((screen.getByLabelText(/名前/) as HTMLInputElement).value).toBe("Newest"));
    expect(subtitle()).toMatch(/Newest$/);
    vi.restoreAllMocks();
  });

  it("shows the store's text of a failed load in a toast and in the list until a load succeeds", async () => {
    const damaged = "Failed to initialize database: file is not a database: the database file /x/velto.db is damaged";
    bridge.reject("get_settings_overview", damaged);
    vi.spyOn(console, "error").mockImplementation(() => {});
    renderAt("/settings");
    expect(await toastMessage("Failed to load settings")).toBe(damaged);
    const note = await screen.findByRole("alert");
    expect(note).toHaveTextContent("The stored data could not be loaded");
    expect(note).toHaveTextContent(damaged);
    expect(screen.queryByText("No settings yet")).toBeNull();

    fakeStore(bridge, []);
    fireEvent.click(screen.getByRole("button", { name: "to-ja" }));
    await waitFor(() => expect(screen.getByText("設定がありません")).toBeInTheDocument());
    expect(screen.queryByRole("alert")).toBeNull();
    vi.restoreAllMocks();
  });
});

describe("saving", () => {
  it.each([
    ["", "Please enter a name for the setting", undefined],
    ["   ", "Please enter a name for the setting", undefined],
  ])("stops for the name %j", async (name, title, message) => {
    fakeStore(bridge, []);
    renderAt("/settings");
    await waitFor(() => expect(screen.getByText("No settings yet")).toBeInTheDocument());
    fireEvent.click(screen.getByRole("button", { name: "New Setting" }));
    fireEvent.change(nameInput(), { target: { value: name } });
    fireEvent.click(screen.getByRole("button", { name: "Save Setting" }));
    expect(await toastMessage(title)).toBe(message);
    expect(calls("check_dir_exists")).toEqual([]);
    expect(calls("save_setting")).toEqual([]);
  });

  it("stops when the output folder does not exist, naming it", async () => {
    fakeStore(bridge, []);
    bridge.answer("check_dir_exists", false);
    renderAt("/settings");
    await waitFor(() => expect(screen.getByText("No settings yet")).toBeInTheDocument());
    fireEvent.click(screen.getByRole("button", { name: "New Setting" }));
    fireEvent.change(nameInput(), { target: { value: "Web" } });
    fireEvent.click(screen.getByRole("button", { name: "Save Setting" }));
    expect(await toastMessage("Output folder does not exist")).toBe('The output folder "./output" does not exist.');
    expect(calls("check_dir_exists")).toEqual([{ name: "check_dir_exists", args: { path: "./output" } }]);
    expect(calls("save_setting")).toEqual([]);
  });

  it("stops with the fixed text when the folder check fails, and skips the check for an empty folder", async () => {
    fakeStore(bridge, []);
    bridge.reject("check_dir_exists", "boom");
    vi.spyOn(console, "error").mockImplementation(() => {});
    renderAt("/settings");
    await waitFor(() => expect(screen.getByText("No settings yet")).toBeInTheDocument());
    fireEvent.click(screen.getByRole("button", { name: "New Setting" }));
    fireEvent.change(nameInput(), { target: { value: "Web" } });
    fireEvent.click(screen.getByRole("button", { name: "Save Setting" }));
    expect(await toastMessage("Failed to check output folder")).toBe("Unknown error");
    expect(calls("save_setting")).toEqual([]);

    fireEvent.change(screen.getByLabelText("Output Folder"), { target: { value: "  " } });
    fireEvent.click(screen.getByRole("button", { name: "Save Setting" }));
    await toast("Setting created successfully");
    expect(calls("check_dir_exists")).toHaveLength(1);
    vi.restoreAllMocks();
  });

  it("creates a profile with its name as typed and a generated description, then edits it", async () => {
    fakeStore(bridge, ["Default"]);
    renderAt("/settings");
    await waitFor(() => expect(nameInput().value).toBe("Default"));
    fireEvent.click(screen.getByRole("button", { name: "New Setting" }));
    expect(subtitle()).toBe("Create New");
    expect(nameInput().value).toBe("");
    fireEvent.change(nameInput(), { target: { value: "  Web  " } });
    fireEvent.click(screen.getByLabelText("Resize"));
    fireEvent.click(screen.getByLabelText("Remove EXIF Data"));
    fireEvent.click(screen.getByRole("button", { name: "Save Setting" }));
    await toast("Setting created successfully");

    const sent = (calls("save_setting")[0].args as { setting: Record<string, unknown> }).setting;
    expect(sent).not.toHaveProperty("id");
    expect(sent).toMatchObject({ name: "  Web  ", description: "Resize 1920x1080, Remove EXIF Data", watermark_opacity: 1 });
    expect(Object.keys(sent).slice(0, 4)).toEqual(["name", "description", "resize_enabled", "resize_preset"]);
    await waitFor(() => expect(subtitle()).toBe("Edit: " + "  Web  "));
    expect(entries()).toEqual(["  Web  ", "Default"]);
    expect(calls("get_setting_detail").at(-1)!.args).toEqual({ settingId: 2 });
  });

  it("updates a profile, keeping a typed description trimmed", async () => {
    fakeStore(bridge, ["A", "B"]);
    renderAt("/settings");
    await waitFor(() => expect(nameInput().value).toBe("B"));
    fireEvent.click(within(entry("A")).getByText("A"));
    await waitFor(() => expect(nameInput().value).toBe("A"));
    fireEvent.change(screen.getByLabelText("Description"), { target: { value: "  mine  " } });
    fireEvent.click(screen.getByRole("button", { name: "Save Setting" }));
    await toast("Setting updated successfully");
    expect((calls("save_setting")[0].args as { setting: SettingDetail }).setting).toMatchObject({ id: 1, description: "mine" });
    expect(entries()).toEqual(["A", "B"]);
    expect(screen.getByLabelText("Description")).toHaveValue("mine");
  });

  it("shows the native error text of a failed save", async () => {
    fakeStore(bridge, ["Taken"]);
    vi.spyOn(console, "error").mockImplementation(() => {});
    renderAt("/settings");
    await waitFor(() => expect(nameInput().value).toBe("Taken"));
    fireEvent.click(screen.getByRole("button", { name: "New Setting" }));
    fireEvent.change(nameInput(), { target: { value: "Taken" } });
    fireEvent.click(screen.getByRole("button", { name: "Save Setting" }));
    expect(await toastMessage("Failed to save setting")).toBe("Failed to save setting: UNIQUE constraint failed: settings.name");
    expect(subtitle()).toBe("Create New");
    vi.restoreAllMocks();
  });

  it("returns to the library after saving a profile opened from the address", async () => {
    fakeStore(bridge, ["One", "Two"]);
    renderAt("/settings?id=1");
    await waitFor(() => expect(nameInput().value).toBe("One"));
    fireEvent.click(screen.getByRole("button", { name: "Save Setting" }));
    await waitFor(() => expect(document.querySelector("[data-screen=library]")).not.toBeNull());
    expect(await toast("Setting updated successfully")).toBeInTheDocument();
  });

  it("leaves a profile the user moved to alone when an earlier save finishes", async () => {
    fakeStore(bridge, ["One"]);
    renderAt("/settings");
    await waitFor(() => expect(nameInput().value).toBe("One"));
    let finishSave!: () => void;
    bridge.handle("save_setting", () => new Promise((resolve) => (finishSave = () => resolve(1))));
    fireEvent.change(nameInput(), { target: { value: "One renamed" } });
    fireEvent.click(screen.getByRole("button", { name: "Save Setting" }));
    await waitFor(() => expect(screen.getByRole("button", { name: "Saving..." })).toBeDisabled());
    fireEvent.click(screen.getByRole("button", { name: "New Setting" }));
    fireEvent.change(nameInput(), { target: { value: "Fresh" } });
    await act(async () => finishSave());
    await toast("Setting updated successfully");
    expect(subtitle()).toBe("Create New");
    expect(nameInput().value).toBe("Fresh");
  });
});

describe("deleting", () => {
  it("deletes the edited profile and returns to the list", async () => {
    fakeStore(bridge, ["A", "B"]);
    renderAt("/settings");
    await waitFor(() => expect(nameInput().value).toBe("B"));
    fireEvent.click(within(entry("B")).getByRole("button", { name: "Delete Setting" }));
    const dialog = screen.getByRole("dialog");
    expect(dialog).toHaveTextContent('Are you sure you want to delete "B"?');
    fireEvent.click(within(dialog).getByRole("button", { name: "Delete" }));
    await toast("Setting deleted successfully");
    expect(entries()).toEqual(["A"]);
    expect(subtitle()).toBe("Select a setting to edit");
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("keeps the confirmation open when a delete fails", async () => {
    fakeStore(bridge, ["A"]);
    bridge.reject("delete_setting", "Failed to delete setting: database is locked");
    vi.spyOn(console, "error").mockImplementation(() => {});
    renderAt("/settings");
    await waitFor(() => expect(entries()).toEqual(["A"]));
    fireEvent.click(within(entry("A")).getByRole("button", { name: "Delete Setting" }));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Delete" }));
    expect(await toastMessage("Failed to delete setting")).toBe("Failed to delete setting: database is locked");
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    vi.restoreAllMocks();
  });

  it("clears all profiles in list order", async () => {
    fakeStore(bridge, ["A", "B", "C"]);
    renderAt("/settings");
    await waitFor(() => expect(entries()).toHaveLength(3));
    fireEvent.click(screen.getByRole("button", { name: "Clear All" }));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Clear All" }));
    await toast("All settings cleared successfully");
    expect(calls("delete_setting").map((c) => c.args)).toEqual([{ settingId: 3 }, { settingId: 2 }, { settingId: 1 }]);
    expect(screen.getByText("No settings yet")).toBeInTheDocument();
    expect(subtitle()).toBe("Select a setting to edit");
  });

  it("stops clearing at the first failure and keeps the list and the confirmation", async () => {
    const rows = fakeStore(bridge, ["A", "B", "C"]);
    let n = 0;
    bridge.handle("delete_setting", (args) => {
      if (++n === 2) throw "Failed to delete setting: database is locked";
      rows.delete((args as { settingId: number }).settingId);
      return null;
    });
    vi.spyOn(console, "error").mockImplementation(() => {});
    renderAt("/settings");
    await waitFor(() => expect(entries()).toHaveLength(3));
    fireEvent.click(screen.getByRole("button", { name: "Clear All" }));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Clear All" }));
    expect(await toastMessage("Failed to clear settings")).toBe("Failed to delete setting: database is locked");
    expect(calls("delete_setting")).toHaveLength(2);
    expect(entries()).toEqual(["C", "B", "A"]);
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    vi.restoreAllMocks();
  });
});
