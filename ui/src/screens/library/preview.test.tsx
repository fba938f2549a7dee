import { afterEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { removeFakeBridge } from "../../test/fakeBridge";
import { compressionText, dataUrlSize } from "./PreviewPanel";
import { fakeLibrary, profile, renderLoaded, row, toastTexts } from "./testing";

afterEach(() => {
  vi.useRealTimers();
  removeFakeBridge();
  vi.restoreAllMocks();
});

// With fake timers on: runs the clock forward and lets the answers settle.
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const previewCalls = (lib: ReturnType<typeof fakeLibrary>) =>
  lib.callsOf("generate_preview_image") as Array<{ filePath: string; settings: Record<string, unknown> }>;

describe("the preview", () => {
  it("waits for the last of quick clicks and sends the preview record", async () => {
    const lib = fakeLibrary([row(3), row(2), row(1)], profile({ dpi: 0, watermark_opacity: 70, output_format: "png", rename_enabled: true }));
    await renderLoaded();
    vi.useFakeTimers();
    for (const n of [3, 2, 1]) fireEvent.click(screen.getByText(`img${n}.jpg`));
    await advance(499);
    expect(previewCalls(lib)).toHaveLength(0);
    await advance(1);
    expect(previewCalls(lib)).toHaveLength(1);
    await advance(1000);
    expect(previewCalls(lib)).toHaveLength(1);
    expect(previewCalls(lib)[0].filePath).toBe("/photos/img1.jpg");
    expect(previewCalls(lib)[0].settings).toMatchObject({
      dpi: 72,
      watermark_opacity: 0.7,
      output_format: "jpg",
      output_quality: 85,
      rename_enabled: false,
      rename_pattern: "",
    });
    expect(document.querySelector("[data-preview-image]")).toHaveAttribute("src", "data:image/jpeg;base64,AAAA");
  });

  it("shows why a preview failed in place of the picture, until the next one succeeds", async () => {
    const lib = fakeLibrary([row(2), row(1)]);
    const cause = "Failed to read image: no decode delegate for this image format `JPG'";
    lib.bridge.handle("generate_preview_image", (args) => {
      if ((args as { filePath: string }).filePath === "/photos/img2.jpg") throw cause;
      return "data:image/jpeg;base64,AAAA";
    });
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    await renderLoaded();
    vi.useFakeTimers();
    fireEvent.click(screen.getByText("img2.jpg"));
    await advance(500);
    expect(document.querySelector("[data-preview-cause]")).toHaveTextContent(cause);
    expect(document.querySelector("[data-preview-failed]")).toHaveTextContent("Preview failed");
    expect(document.querySelector("[data-preview-image]")).toBeNull();
    expect(document.querySelector("[data-preview-busy]")).toBeNull();
    expect(document.querySelector("[data-processed-failed]")).toHaveTextContent("Preview failed");
    expect(document.querySelector("[data-preview-info]")).not.toHaveTextContent("Processing...");
    expect(logged).toHaveBeenCalledWith("Failed to generate preview for image:", "/photos/img2.jpg", cause);

    fireEvent.click(screen.getByText("img1.jpg"));
    await advance(500);
    expect(document.querySelector("[data-preview-failed]")).toBeNull();
    expect(document.querySelector("[data-processed-failed]")).toBeNull();
    expect(document.querySelector("[data-preview-image]")).toHaveAttribute("src", "data:image/jpeg;base64,AAAA");
  });

  it("drops the answer of an older item", async () => {
    const lib = fakeLibrary([row(2), row(1)]);
    const replies: Array<(v: string) => void> = [];
    lib.bridge.handle("generate_preview_image", () => new Promise<string>((r) => replies.push(r)));
    await renderLoaded();
    vi.useFakeTimers();
    fireEvent.click(screen.getByText("img2.jpg"));
    await advance(500);
    expect(replies).toHaveLength(1);
    expect(document.querySelector("[data-preview-busy]")).not.toBeNull();
    fireEvent.click(screen.getByText("img1.jpg"));
    await act(async () => replies[0]("data:image/jpeg;base64,OLD="));
    expect(document.querySelector("[data-preview-image]")).toBeNull();
    await advance(500);
    expect(replies).toHaveLength(2);
    await act(async () => replies[1]("data:image/jpeg;base64,NEW="));
    expect(document.querySelector("[data-preview-image]")).toHaveAttribute("src", "data:image/jpeg;base64,NEW=");
    expect(document.querySelector("[data-preview]")).toHaveAttribute("data-preview", "/photos/img1.jpg");
  });

  it("steps with its arrows within the page, wrapping round", async () => {
    fakeLibrary([row(3), row(2), row(1)]);
    await renderLoaded();
    fireEvent.click(screen.getByText("img1.jpg"));
    const panel = document.querySelector<HTMLElement>("[data-preview]")!;
    vi.spyOn(panel, "getBoundingClientRect").mockReturnValue({ left: 0, width: 600 } as DOMRect);
    fireEvent.mouseMove(panel, { clientX: 550 });
    fireEvent.click(document.querySelector("[data-arrow=right]")!);
    expect(document.querySelector("[data-preview]")).toHaveAttribute("data-preview", "/photos/img3.jpg");
    fireEvent.mouseMove(panel, { clientX: 300 });
    fireEvent.click(document.querySelector("[data-arrow=left]")!);
    expect(document.querySelector("[data-preview]")).toHaveAttribute("data-preview", "/photos/img3.jpg");
  });

  it.each([
    ["data:image/jpeg;base64,AAA=", 2],
    ["data:image/jpeg;base64,AAAAAAAA", 6],
    ["data:image/png;base64,", 0],
    ["data:text/plain;base64,AAAAAAAA", 6],
    ["", 0],
  ])("counts %j as %i bytes", (url, bytes) => {
    expect(dataUrlSize(url)).toBe(bytes);
  });

  it.each([
    [1000, 250, "75.0%"],
    [1000, 1500, "-50.0%"],
    [0, 10, "0.0%"],
  ])("writes the compression of %i to %i as %s", (source, processed, text) => {
    expect(compressionText(source, processed)).toBe(text);
  });
});

describe("the mobile upload", () => {
  const qr = "data:image/png;base64,QR==";

  it("starts the server, shows its QR code a second later and stops it again", async () => {
    const lib = fakeLibrary([]);
    lib.bridge.answer("start_http_server", "Server started on port 9188");
    lib.bridge.answer("get_server_qr_code", qr);
    lib.bridge.answer("stop_http_server", null);
    await renderLoaded();
    vi.useFakeTimers();
    fireEvent.click(screen.getByTitle("Mobile Upload"));
    expect(screen.getByText("Starting service...")).toBeInTheDocument();
    // A second press before the server answered does nothing.
    fireEvent.click(screen.getByTitle("Mobile Upload"));
    await advance(0);
    expect(toastTexts().join()).toContain("Mobile Upload ReadyService is running on port 9188");
    expect(lib.callsOf("start_http_server")).toEqual([{ port: 9188 }]);
    expect(lib.names()).not.toContain("stop_http_server");
    await advance(999);
    expect(lib.names()).not.toContain("get_server_qr_code");
    await advance(1);
    expect(screen.getByAltText("QR Code")).toHaveAttribute("src", qr);
    vi.useRealTimers();
    expect(document.querySelector("[data-mobile-button]")).toHaveAttribute("data-mobile-button", "running");
    fireEvent.click(screen.getByRole("button", { name: "Stop Service" }));
    await waitFor(() => expect(toastTexts().join()).toContain("Mobile Upload StoppedMobile upload service has been stopped"));
    expect(document.querySelector("[data-mobile-dialog]")).toBeNull();
    expect(document.querySelector("[data-mobile-button]")).toHaveAttribute("data-mobile-button", "stopped");
  });

  it("stops the server on Escape during the wait and reports the QR code's failure once", async () => {
    const lib = fakeLibrary([]);
    lib.bridge.answer("start_http_server", "ok");
    lib.bridge.reject("get_server_qr_code", "HTTP server not started");
    lib.bridge.answer("stop_http_server", null);
    await renderLoaded();
    vi.useFakeTimers();
    fireEvent.click(screen.getByTitle("Mobile Upload"));
    await advance(10);
    expect(lib.names()).toContain("start_http_server");
    fireEvent.keyDown(document, { key: "Escape" });
    await advance(10);
    expect(lib.callsOf("stop_http_server")).toHaveLength(1);
    await advance(1000);
    expect(toastTexts().join()).toContain("Failed to start mobile uploadHTTP server not started");
    expect(lib.callsOf("stop_http_server")).toHaveLength(1);
    expect(document.querySelector("[data-mobile-dialog]")).toBeNull();
  });

  it("stops a started server whose QR code cannot be had", async () => {
    const lib = fakeLibrary([]);
    lib.bridge.answer("start_http_server", "ok");
    lib.bridge.reject("get_server_qr_code", "Failed to get local IP: no network");
    lib.bridge.answer("stop_http_server", null);
    await renderLoaded();
    vi.useFakeTimers();
    fireEvent.click(screen.getByTitle("Mobile Upload"));
    await advance(1000);
    expect(toastTexts().join()).toContain("Failed to start mobile uploadFailed to get local IP: no network");
    await advance(10);
    expect(lib.callsOf("stop_http_server")).toHaveLength(1);
    expect(document.querySelector("[data-mobile-dialog]")).toBeNull();
    expect(document.querySelector("[data-mobile-button]")).toHaveAttribute("data-mobile-button", "stopped");
  });

  it("does not stop a server that failed to start", async () => {
    const lib = fakeLibrary([]);
    lib.bridge.reject("start_http_server", "Failed to bind to port 9188: Address in use");
    await renderLoaded();
    fireEvent.click(screen.getByTitle("Mobile Upload"));
    await waitFor(() => expect(toastTexts().join()).toContain("Failed to start mobile uploadFailed to bind to port 9188"));
    expect(lib.names()).not.toContain("stop_http_server");
    expect(lib.names()).not.toContain("get_server_qr_code");
  });

  it("adds an uploaded photo and shows page 1, and names a photo it cannot read", async () => {
    const lib = fakeLibrary(Array.from({ length: 45 }, (_, i) => row(45 - i)));
    lib.bridge.handle("get_image_file_info", (args) => {
      const p = (args as { filePath: string }).filePath;
      if (p.endsWith(".heic")) throw "Failed to read image: no decode delegate for this image format `HEIC'";
      return { filename: "phone.jpg", filepath: p, width: 4000, height: 3000, size: 123, format: "jpg" };
    });
    await renderLoaded();
    fireEvent.click(screen.getByRole("button", { name: /Next/ }));
    await screen.findByText("img25.jpg");
    fireEvent.click(screen.getByRole("button", { name: /Next/ }));
    await waitFor(() => expect(lib.callsOf("get_file_items_paginated").at(-1)).toEqual({ page: 3, perPage: 20 }));
    await act(async () => lib.bridge.emit("file-uploaded", { file_path: "/up/phone.jpg", filename: "phone.jpg" }));
    await waitFor(() => expect(toastTexts().join()).toContain("Mobile upload successfulAdded phone.jpg to library"));
    expect(lib.callsOf("get_file_items_paginated").at(-1)).toEqual({ page: 1, perPage: 20 });
    const saved = (lib.callsOf("save_file_items")[0] as { items: Array<Record<string, unknown>> }).items;
    expect(saved).toEqual([expect.objectContaining({ filepath: "/up/phone.jpg", width: 4000, thumbnail_name: "", processing_status: "pending" })]);
    expect(lib.bridge.listeners("file-uploaded")).toBe(1);
    await act(async () => lib.bridge.emit("file-uploaded", { file_path: "/up/x.heic" }));
    await waitFor(() => expect(toastTexts().join()).toContain("Failed to process uploaded fileUploaded file is not a supported image format"));
  });
});
