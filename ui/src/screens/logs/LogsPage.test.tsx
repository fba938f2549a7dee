import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { LanguageProvider } from "../../i18n/LanguageProvider";
import { ToastProvider } from "../../components/ui/toast";
import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../../test/fakeBridge";
import { LogsPage } from "./LogsPage";
import type { ProcessingLog, ProcessingLogItem } from "./logRecords";

type Args = { logId: number; offset: number; limit: number };

// Logs and their items behind the fake bridge, answering like the native store.
function fakeLogs(bridge: FakeBridge, itemCounts: number[]) {
  const logs: ProcessingLog[] = itemCounts.map((n, i) => ({
    id: i + 1,
    totalFiles: n,
    processedFiles: n,
    successfulFiles: n,
    failedFiles: 0,
    startTime: "2025-01-31T08:00:00.000Z",
    endTime: "2025-01-31T08:01:05.000Z",
    settingsSummary: `run ${i + 1}`,
    createdAt: `2025-01-31 08:${String(i % 60).padStart(2, "0")}:00`,
  }));
  const items = new Map<number, ProcessingLogItem[]>();
  logs.forEach((log, i) =>
    items.set(
      log.id!,
      Array.from({ length: itemCounts[i] }, (_, k) => ({
        id: 1000 * log.id! + k,
        logId: log.id!,
        filename: `log${log.id}-file${k + 1}.jpg`,
        filepath: `/in/log${log.id}-file${k + 1}.jpg`,
        fileSize: 1024,
        originalWidth: 640,
        originalHeight: 480,
        resizeApplied: false,
        watermarkApplied: false,
        outputFormat: "jpg",
        success: true,
        errorMessage: null,
        createdAt: log.createdAt,
      })),
    ),
  );
  const newestFirst = () => [...logs].reverse();
  bridge.handle("get_processing_logs", (a) => {
    const { offset, limit } = a as Args;
    return newestFirst().slice(offset, offset + limit);
  });
  bridge.handle("get_processing_log_items_count", (a) => items.get((a as Args).logId)?.length ?? 0);
  bridge.handle("get_processing_log_items_paginated", (a) => {
    const { logId, offset, limit } = a as Args;
    return (items.get(logId) ?? []).slice(offset, offset + limit);
  });
  bridge.handle("delete_processing_log", (a) => {
    const at = logs.findIndex((l) => l.id === (a as Args).logId);
    if (at >= 0) logs.splice(at, 1);
    return null;
  });
  return { logs, items };
}

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
});
afterEach(() => removeFakeBridge());

function renderLogs() {
  return render(
    <ToastProvider>
      <LanguageProvider>
        <LogsPage />
      </LanguageProvider>
    </ToastProvider>,
  );
}

const logEntries = () => [...document.querySelectorAll("li[data-log-id]")];
const entry = (id: number) => document.querySelector(`li[data-log-id="${id}"]`)!;
const range = () => document.querySelector("[data-part=range]")?.textContent;
const shownFiles = () => [...document.querySelectorAll("[data-part=filename]")].map((e) => e.textContent);
const toast = (title: string) => screen.findByText(title, { selector: "[role=status] p" });
const calls = (name: string) => bridge.calls.filter((c) => c.name === name);

async function chooseLog(id: number) {
  await waitFor(() => expect(entry(id)).not.toBeNull());
  fireEvent.click(within(entry(id) as HTMLElement).getAllByRole("button")[0]);
}

describe("log list and details", () => {
  it("lists logs newest first and shows a chosen log's totals, duration and summary", async () => {
    fakeLogs(bridge, [2, 3]);
    renderLogs();
    await waitFor(() => expect(logEntries()).toHaveLength(2));
    expect(logEntries()[0]).toHaveAttribute("data-log-id", "2");
    expect(screen.getByText("Select a Processing Log")).toBeInTheDocument();
    await chooseLog(2);
    await waitFor(() => expect(shownFiles()).toHaveLength(3));
    expect(screen.getByText("1m 5s")).toBeInTheDocument();
    expect(document.querySelector("[data-part=summary]")).toHaveTextContent("run 2");
    expect(range()).toBe("(Showing 1-3 of 3)");
    expect(screen.queryByRole("button", { name: "Next" })).toBeNull();
  });

  it("pages a log of 45 items 20 at a time", async () => {
    fakeLogs(bridge, [45]);
    renderLogs();
    await chooseLog(1);
    await waitFor(() => expect(range()).toBe("(Showing 1-20 of 45)"));
    expect(shownFiles()).toHaveLength(20);
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    await waitFor(() => expect(range()).toBe("(Showing 21-40 of 45)"));
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    await waitFor(() => expect(shownFiles()).toEqual(["log1-file41.jpg", "log1-file42.jpg", "log1-file43.jpg", "log1-file44.jpg", "log1-file45.jpg"]));
    expect(range()).toBe("(Showing 41-45 of 45)");
    expect(screen.getByRole("button", { name: "Next" })).toBeDisabled();
    expect(calls("get_processing_log_items_paginated").map((c) => c.args)).toEqual([
      { logId: 1, offset: 0, limit: 20 },
      { logId: 1, offset: 20, limit: 20 },
      { logId: 1, offset: 40, limit: 20 },
    ]);
  });

  it.each([
    [20, "(Showing 1-20 of 20)"],
    [0, "(0)"],
  ])("shows no pager for %d items", async (n, text) => {
    fakeLogs(bridge, [n]);
    renderLogs();
    await chooseLog(1);
    await waitFor(() => expect(range()).toBe(text));
    expect(shownFiles()).toHaveLength(n);
    expect(screen.queryByRole("button", { name: "Next" })).toBeNull();
  });

  it("shows what each item has, and file names and errors only as text", async () => {
    const { items } = fakeLogs(bridge, [0]);
    const base = items.get(1);
    const item = (over: Partial<ProcessingLogItem>): ProcessingLogItem => ({
      id: 1,
      logId: 1,
      filename: "a.jpg",
      filepath: "/a.jpg",
      fileSize: 0,
      resizeApplied: false,
      watermarkApplied: false,
      success: true,
      ...over,
    });
    base!.push(
      item({ id: 1, filename: "<b>x</b>.jpg", fileSize: 1_500_000, originalWidth: 0, originalHeight: 10, outputFormat: "webp", resizeApplied: true }),
      item({ id: 2, filename: "ok.jpg", fileSize: 1024, originalWidth: 4, originalHeight: 3, errorMessage: "ignored", watermarkApplied: true }),
      item({ id: 3, filename: "bad.jpg", success: false, errorMessage: "<i>Failed to read image</i>" }),
    );
    renderLogs();
    await chooseLog(1);
    await waitFor(() => expect(shownFiles()).toEqual(["<b>x</b>.jpg", "ok.jpg", "bad.jpg"]));
    const rows = [...document.querySelectorAll("[data-log-item]")] as HTMLElement[];
    const part = (row: HTMLElement, name: string) => row.querySelector(`[data-part=${name}]`)?.textContent;
    expect([part(rows[0], "size"), part(rows[0], "dimensions"), part(rows[0], "format")]).toEqual(["Size: 1.4 MB", "", "Format: WEBP"]);
    expect([part(rows[1], "size"), part(rows[1], "dimensions"), part(rows[1], "format")]).toEqual(["Size: 1 KB", "Dimensions: 4×3", ""]);
    expect(part(rows[2], "size")).toBe("Size: 0 B");
    expect(within(rows[0]).getByText("Resize")).toBeInTheDocument();
    expect(within(rows[1]).getByText("Watermark")).toBeInTheDocument();
    expect(rows[1].querySelector("[data-part=error]")).toBeNull();
    expect(part(rows[2], "error")).toBe("<i>Failed to read image</i>");
    expect(document.querySelector("[data-part=details] b, [data-part=details] i")).toBeNull();
  });

  it("drops the answer of a page that a newer request replaced", async () => {
    const { items } = fakeLogs(bridge, [45, 5]);
    renderLogs();
    await chooseLog(1);
    await waitFor(() => expect(range()).toBe("(Showing 1-20 of 45)"));
    let releasePage2!: () => void;
    bridge.handle("get_processing_log_items_paginated", (a) => {
      const { logId, offset, limit } = a as Args;
      const page = items.get(logId)!.slice(offset, offset + limit);
      if (offset === 20) return new Promise((resolve) => (releasePage2 = () => resolve(page)));
      return page;
    });
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    await waitFor(() => expect(calls("get_processing_log_items_paginated")).toHaveLength(2));
    await chooseLog(2);
    await waitFor(() => expect(shownFiles()).toHaveLength(5));
    await act(async () => releasePage2());
    expect(shownFiles()[0]).toBe("log2-file1.jpg");
    expect(range()).toBe("(Showing 1-5 of 5)");
  });

  it("shows the store's text of a failed list load until a refresh loads it", async () => {
    const damaged = "Failed to get processing logs: disk I/O error: the database file /x/velto.db is damaged";
    bridge.reject("get_processing_logs", damaged);
    renderLogs();
    const title = await toast("Failed to load processing logs");
    expect(title.nextElementSibling).toHaveTextContent(damaged);
    const note = await screen.findByRole("alert");
    expect(note).toHaveTextContent("The stored data could not be loaded");
    expect(note).toHaveTextContent(damaged);
    expect(screen.queryByText("No processing logs")).toBeNull();

    fakeLogs(bridge, [1]);
    fireEvent.click(screen.getAllByRole("button", { name: "Refresh" })[0]);
    await waitFor(() => expect(logEntries()).toHaveLength(1));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("keeps the shown items when a page fails, with the store's text", async () => {
    fakeLogs(bridge, [45]);
    renderLogs();
    await chooseLog(1);
    await waitFor(() => expect(shownFiles()).toHaveLength(20));
    bridge.reject("get_processing_log_items_paginated", "Failed to get processing log items: disk I/O error");
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    const title = await toast("Failed to load log details");
    expect(title.nextElementSibling).toHaveTextContent("Failed to get processing log items: disk I/O error");
    expect(shownFiles()[0]).toBe("log1-file1.jpg");
  });
});

describe("deleting logs", () => {
  it("deleting the chosen log empties the details; deleting another keeps them", async () => {
    fakeLogs(bridge, [1, 2, 3]);
    renderLogs();
    await chooseLog(3);
    await waitFor(() => expect(shownFiles()).toHaveLength(3));
    fireEvent.click(within(entry(1) as HTMLElement).getByRole("button", { name: "Delete Log" }));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Delete" }));
    await toast("Log deleted successfully");
    expect(logEntries()).toHaveLength(2);
    expect(shownFiles()).toHaveLength(3);

    fireEvent.click(within(entry(3) as HTMLElement).getByRole("button", { name: "Delete Log" }));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Delete" }));
    await waitFor(() => expect(screen.getByText("Select a Processing Log")).toBeInTheDocument());
    expect(logEntries().map((e) => e.getAttribute("data-log-id"))).toEqual(["2"]);
  });

  it("clears every stored log, also those beyond the 100 it lists", async () => {
    const { logs } = fakeLogs(bridge, Array(130).fill(0));
    renderLogs();
    await waitFor(() => expect(logEntries()).toHaveLength(100));
    fireEvent.click(screen.getByRole("button", { name: "Clear All" }));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Clear All" }));
    await toast("All logs cleared successfully");
    expect(logs).toHaveLength(0);
    expect(calls("delete_processing_log")).toHaveLength(130);
    expect(screen.getByText("No processing logs")).toBeInTheDocument();
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("stops clearing at a failure, keeping the list and the confirmation", async () => {
    fakeLogs(bridge, [0, 0, 0, 0]);
    renderLogs();
    await waitFor(() => expect(logEntries()).toHaveLength(4));
    let n = 0;
    bridge.handle("delete_processing_log", () => {
      if (++n === 3) throw "Failed to delete processing log: database is locked";
      return null;
    });
    fireEvent.click(screen.getByRole("button", { name: "Clear All" }));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Clear All" }));
    const title = await toast("Failed to clear all logs");
    expect(title.nextElementSibling).toHaveTextContent("Failed to delete processing log: database is locked");
    expect(calls("delete_processing_log")).toHaveLength(3);
    expect(logEntries()).toHaveLength(4);
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    expect(screen.queryByText("All logs cleared successfully")).toBeNull();
  });

  it("reports a failure rather than looping when deleted logs stay listed", async () => {
    fakeLogs(bridge, [0, 0]);
    renderLogs();
    await waitFor(() => expect(logEntries()).toHaveLength(2));
    bridge.answer("delete_processing_log", null);
    fireEvent.click(screen.getByRole("button", { name: "Clear All" }));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Clear All" }));
    await toast("Failed to clear all logs");
    expect(calls("delete_processing_log")).toHaveLength(2);
  });
});
