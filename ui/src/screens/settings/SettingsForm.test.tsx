import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { LanguageProvider } from "../../i18n/LanguageProvider";
import { FALLBACK_PROFILE_SETTINGS } from "../../lib/profiles";
import { UI_SETTINGS_KEY } from "../../lib/uiSettings";
import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../../test/fakeBridge";
import { SettingsForm } from "./SettingsForm";

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
  bridge.answer("get_system_fonts", ["Verdana", "DejaVu-Sans", "Arial"]);
});
afterEach(() => removeFakeBridge());

type Settings = typeof FALLBACK_PROFILE_SETTINGS & { extra?: string };

function renderForm(initial: Partial<Settings> = {}) {
  const changes: Settings[] = [];
  const onSelectOutputFolder = vi.fn();
  function Host() {
    const [settings, setSettings] = useState<Settings>({ ...FALLBACK_PROFILE_SETTINGS, extra: "kept", ...initial });
    return (
      <SettingsForm
        settings={settings}
        onSettingsChange={(next) => {
          changes.push(next);
          setSettings(next);
        }}
        onSelectOutputFolder={onSelectOutputFolder}
      />
    );
  }
  const view = render(
    <LanguageProvider>
      <Host />
    </LanguageProvider>,
  );
  const last = () => changes[changes.length - 1];
  return { ...view, changes, last, onSelectOutputFolder };
}

async function openSelect(name: string) {
  const trigger = screen.getByRole("combobox", { name });
  await waitFor(() => expect(trigger).not.toBeDisabled());
  fireEvent.keyDown(trigger, { key: "ArrowDown" });
  return screen.findByRole("listbox");
}

describe("SettingsForm", () => {
  it("reports each edit as a whole new object, unknown fields kept", () => {
    const { last } = renderForm();
    fireEvent.change(screen.getByLabelText("Output Folder"), { target: { value: "/tmp/out" } });
    expect(last()).toMatchObject({ outputFolder: "/tmp/out", extra: "kept", language: "en" });
    fireEvent.click(screen.getByLabelText("Remove EXIF Data"));
    expect(last()).toMatchObject({ removeExif: true, outputFolder: "/tmp/out" });
  });

  it("turns width, height and font size entries into numbers", () => {
    const { last } = renderForm();
    fireEvent.change(screen.getByLabelText("Width (px)"), { target: { value: "" } });
    expect(last().resizeWidth).toBe(0);
    fireEvent.change(screen.getByLabelText("Height (px)"), { target: { value: "777" } });
    expect(last().resizeHeight).toBe(777);
    fireEvent.change(screen.getByLabelText("Font Size"), { target: { value: "0" } });
    expect(last().watermarkFontSize).toBe(24);
    fireEvent.change(screen.getByLabelText("Font Size"), { target: { value: "12.5" } });
    expect(last().watermarkFontSize).toBe(12.5);
  });

  it.each([
    // field, keys typed into the emptied field, text shown while typing, value, text once left
    ["Font Size", "50", "50", { watermarkFontSize: 50 }, "50"],
    ["Font Size", "", "", { watermarkFontSize: 24 }, "24"],
    ["Font Size", "0", "0", { watermarkFontSize: 24 }, "24"],
    ["Font Size", "12.5", "12.5", { watermarkFontSize: 12.5 }, "12.5"],
    ["Width (px)", "-5", "-5", { resizeWidth: -5 }, "-5"],
    ["Width (px)", "-", "", { resizeWidth: 0 }, "0"],
    ["Height (px)", "99999", "99999", { resizeHeight: 99999 }, "99999"],
  ] as const)("%s emptied and typed %j shows %j while typing", async (label, keys, typed, value, left) => {
    const user = userEvent.setup();
    const { last } = renderForm();
    const field = screen.getByLabelText(label) as HTMLInputElement;
    await user.tripleClick(field);
    await user.keyboard("{Backspace}");
    if (keys !== "") await user.keyboard(keys);
    expect(field.value).toBe(typed);
    expect(last()).toMatchObject(value);
    await user.tab();
    expect(field.value).toBe(left);
  });

  it("shows the size inputs only for the custom preset, and the quality control only for formats that have one", () => {
    renderForm({ resizePreset: "instagram-story", outputFormat: "gif" });
    expect(screen.queryByLabelText("Width (px)")).toBeNull();
    expect(screen.queryByLabelText(/Quality|Compression/)).toBeNull();
  });

  it("chooses a preset through the select and sets its size", async () => {
    const { last } = renderForm();
    const list = await openSelect("Size Preset");
    fireEvent.click(within(list).getByText("1080 x 1920 (Instagram Story)"));
    expect(last()).toMatchObject({ resizePreset: "instagram-story", resizeWidth: 1080, resizeHeight: 1920 });
    expect(screen.queryByLabelText("Width (px)")).toBeNull();
  });

  it.each([
    ["en", "0=no compression, 1-100=lossless Deflate compression"],
    ["zh-cn", "0=不压缩，1-100=无损 Deflate 压缩"],
    ["ja", "0=圧縮なし、1-100=可逆 Deflate 圧縮"],
  ])("says in %s how the TIFF compression level maps", (language, text) => {
    localStorage.setItem(UI_SETTINGS_KEY, JSON.stringify({ language }));
    renderForm({ outputFormat: "tiff" });
    expect(screen.getByText(new RegExp(text))).toHaveTextContent(/zlib/);
  });

  it("keeps an out-of-range quality when the format changes", async () => {
    renderForm({ outputFormat: "png", outputQuality: 0 });
    expect(screen.getByLabelText("Compression Level (0-100)")).toHaveValue("0");
    const list = await openSelect("Output Format");
    fireEvent.click(within(list).getByText("JPEG - Joint Photographic Experts Group"));
    const slider = screen.getByLabelText("Quality (1-100)");
    expect(slider).toHaveAttribute("min", "1");
    expect(slider.parentElement).toHaveTextContent(/^0$/);
  });

  it("lists the system fonts sorted, or the fixed five when they cannot be had", async () => {
    const first = renderForm();
    let list = await openSelect("Font Family");
    expect(within(list).getAllByRole("option").map((o) => o.textContent)).toEqual(["Arial", "DejaVu-Sans", "Verdana"]);
    first.unmount();

    bridge.reject("get_system_fonts", "Failed to query fonts: none");
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    renderForm();
    list = await openSelect("Font Family");
    expect(within(list).getAllByRole("option").map((o) => o.textContent)).toEqual([
      "Arial",
      "Times New Roman",
      "Courier New",
      "Helvetica",
      "Verdana",
    ]);
    expect(error).toHaveBeenCalledWith("Failed to load system fonts:", "Failed to query fonts: none");
    error.mockRestore();
  });

  it("hides the text fields for an image watermark and keeps their values", () => {
    const { last } = renderForm({ watermarkText: "© me" });
    fireEvent.click(screen.getByRole("button", { name: /Image watermark/ }));
    expect(last()).toMatchObject({ watermarkType: "image", watermarkText: "© me" });
    expect(screen.queryByLabelText("Watermark Text")).toBeNull();
    expect(screen.getByLabelText("Watermark Image Path")).toBeInTheDocument();
  });

  it("takes the first picked watermark image and ignores a cancelled picker", async () => {
    bridge.answer("open_file_dialog", ["/pics/logo.png", "/pics/other.png"]);
    const { last, changes } = renderForm({ watermarkType: "image" });
    fireEvent.click(screen.getByRole("button", { name: "Select watermark image file" }));
    await waitFor(() => expect(last()?.watermarkImagePath).toBe("/pics/logo.png"));
    bridge.answer("open_file_dialog", []);
    const before = changes.length;
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Select watermark image file" }));
    });
    expect(changes.length).toBe(before);
  });

  it("appends insert buttons at the end of the pattern and warns about a pattern without a variable", () => {
    const { last } = renderForm({ renameEnabled: true, renamePattern: "trip" });
    expect(document.querySelector("[data-warning=pattern]")).toHaveTextContent("Pattern must contain at least one variable");
    fireEvent.click(screen.getByRole("button", { name: "{year}" }));
    expect(last().renamePattern).toBe("trip{year}");
    fireEvent.click(screen.getByRole("button", { name: "{original_name}" }));
    expect(last().renamePattern).toBe("trip{year}{original_name}");
    expect(document.querySelector("[data-warning=pattern]")).toBeNull();
  });

  it("builds the counter token in its dialog and keeps the dialog's values", () => {
    const { last } = renderForm({ renamePattern: "img_" });
    fireEvent.click(screen.getByRole("button", { name: "{index}" }));
    const dialog = screen.getByRole("dialog");
    const start = within(dialog).getByLabelText("Start Number");
    const padding = within(dialog).getByLabelText("Padding Digits");
    fireEvent.change(start, { target: { value: "-5" } });
    fireEvent.change(padding, { target: { value: "12" } });
    expect(dialog).toHaveTextContent("{##########:0}");
    // The typed text stays while it is typed; leaving a field shows the value kept.
    expect(padding).toHaveValue(12);
    fireEvent.blur(start);
    fireEvent.blur(padding);
    expect(start).toHaveValue(0);
    expect(padding).toHaveValue(10);
    fireEvent.change(within(dialog).getByLabelText("Padding Digits"), { target: { value: "3" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Insert" }));
    expect(last().renamePattern).toBe("img_{###:0}");
    expect(screen.queryByRole("dialog")).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "{index}" }));
    expect(screen.getByLabelText("Padding Digits")).toHaveValue(3);
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(last().renamePattern).toBe("img_{###:0}");
  });

  it("leaves the output folder to the caller", () => {
    const { onSelectOutputFolder } = renderForm();
    fireEvent.click(screen.getByRole("button", { name: "Open Folder Location" }));
    expect(onSelectOutputFolder).toHaveBeenCalledTimes(1);
  });
});
