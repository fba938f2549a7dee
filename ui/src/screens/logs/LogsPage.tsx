import { useCallback, useEffect, useRef, useState } from "react";
import { CircleCheck, CircleX, Clock, FileText, LayoutGrid, ListChecks, RefreshCw, Trash2, TriangleAlert } from "lucide-react";
import { invoke } from "../../lib/bridge";
import { commandFailureText } from "../../lib/errors";
import { formatFileSize } from "../../lib/formatFileSize";
import { cn } from "../../lib/cn";
import { useLanguage } from "../../i18n/LanguageProvider";
import { useToastContext } from "../../components/ui/toast";
import { Button } from "../../components/ui/button";
import {
  EmptyListNote,
  ListPanelHeader,
  ListRow,
  LoadFailureNote,
  PaneHeader,
  PanelIconButton,
} from "../../components/ui/list-panel";
import { Pagination } from "../../components/ui/pagination";
import { ConfirmDialog } from "../../components/ui/confirm-dialog";
import {
  formatDuration,
  formatLogTime,
  hasId,
  itemRange,
  LOG_LIST_LIMIT,
  LOG_PAGE_SIZE,
  pageCount,
  type ProcessingLog,
  type ProcessingLogItem,
} from "./logRecords";

// The logs screen's failures show the command's text or this one.
const UNKNOWN_ERROR = "Unknown error";

/**
 * Deletes every stored log: the ones shown first, then whatever the store
 * still lists, batch by batch, until it lists none. A log the store keeps
 * listing after its delete stops the loop as a failure rather than looping.
 */
export async function deleteAllLogs(shown: readonly ProcessingLog[]): Promise<void> {
  const deleted = new Set<number>();
  let batch: readonly ProcessingLog[] = shown;
  for (;;) {
    const ids = batch.filter(hasId).map((log) => log.id);
    if (ids.length > 0 && ids.every((id) => deleted.has(id))) throw "Logs remain after being deleted";
    for (const id of ids) {
      if (deleted.has(id)) continue;
      await invoke("delete_processing_log", { logId: id });
      deleted.add(id);
    }
    batch = (await invoke<ProcessingLog[] | null>("get_processing_logs", { offset: 0, limit: LOG_LIST_LIMIT })) ?? [];
    if (batch.filter(hasId).length === 0) return;
  }
}

function Spinner({ text }: { text: string }) {
  return (
    <div className="flex flex-col items-center justify-center gap-3 py-10">
      <div className="h-8 w-8 animate-spin rounded-full border-b-2 border-apple-blue" />
      <p className="text-sm text-apple-secondary">{text}</p>
    </div>
  );
}

function LogItemRow({ item }: { item: ProcessingLogItem }) {
  const { t } = useLanguage();
  const hasDimensions = !!item.originalWidth && !!item.originalHeight;
  const hasFormat = typeof item.outputFormat === "string" && item.outputFormat !== "";
  return (
    <div className="py-3" data-log-item="">
      <div className="flex items-center gap-2">
        {item.success ? (
          <CircleCheck aria-label="success" className="h-[18px] w-[18px] shrink-0 text-[rgb(34_197_94)]" />
        ) : (
          <CircleX aria-label="failed" className="h-[18px] w-[18px] shrink-0 text-[rgb(239_68_68)]" />
        )}
        <span className="truncate text-sm font-medium text-apple-text" title={item.filename} data-part="filename">
          {item.filename}
        </span>
      </div>
      <div className="ml-7 mt-1 grid grid-cols-3 gap-3 text-xs text-apple-secondary">
        <span data-part="size">
          <span className="font-medium">{t("logs.size")}:</span> {formatFileSize(item.fileSize)}
        </span>
        <span data-part="dimensions">
          {hasDimensions && (
            <>
              <span className="font-medium">{t("logs.dimensions")}:</span> {item.originalWidth}×{item.originalHeight}
            </>
          )}
        </span>
        <span data-part="format">
          {hasFormat && (
            <>
              <span className="font-medium">{t("logs.format")}:</span> {item.outputFormat!.toUpperCase()}
            </>
          )}
        </span>
      </div>
      {(item.resizeApplied || item.watermarkApplied) && (
        <div className="ml-7 mt-2 flex gap-2">
          {item.resizeApplied && (
            <span className="rounded border border-[rgb(191_219_254)] bg-[rgb(239_246_255)] px-2 py-0.5 text-xs text-[rgb(29_78_216)]">
              {t("logs.resize")}
            </span>
          )}
          {item.watermarkApplied && (
            <span className="rounded border border-[rgb(187_247_208)] bg-[rgb(240_253_244)] px-2 py-0.5 text-xs text-[rgb(21_128_61)]">
              {t("logs.watermark")}
            </span>
          )}
        </div>
      )}
      {!item.success && item.errorMessage && (
        <div
          className="ml-7 mt-2 flex items-start gap-2 rounded border border-[rgb(254_202_202)] bg-[rgb(254_242_242)] p-2 text-xs text-[rgb(185_28_28)]"
          data-part="error"
        >
          <TriangleAlert className="mt-px h-3.5 w-3.5 shrink-0" />
          <span className="break-all">{item.errorMessage}</span>
        </div>
      )}
    </div>
  );
}

function StatCard({ label, value, className }: { label: string; value: string | number; className?: string }) {
  return (
    <div className="rounded-lg border border-apple-border bg-white p-4 shadow-sm">
      <p className="text-xs text-apple-secondary">{label}</p>
      <p className={cn("text-2xl font-semibold text-apple-text", className)}>{value}</p>
    </div>
  );
}

/** The processing logs screen: the stored runs and, for a chosen one, its files page by page. */
export function LogsPage() {
  const { t } = useLanguage();
  const { showSuccess, showError } = useToastContext();
  const [logs, setLogs] = useState<ProcessingLog[]>([]);
  const [chosen, setChosen] = useState<ProcessingLog | null>(null);
  const [items, setItems] = useState<ProcessingLogItem[]>([]);
  const [loading, setLoading] = useState(true);
  const [itemsLoading, setItemsLoading] = useState(false);
  const [pendingDelete, setPendingDelete] = useState<ProcessingLog | null>(null);
  const [clearOpen, setClearOpen] = useState(false);
  const [page, setPage] = useState(1);
  const [count, setCount] = useState(0);
  // The text of the last failed load of the list, until one succeeds.
  const [loadFailure, setLoadFailure] = useState<string | null>(null);

  // Each request for items supersedes the ones before it: an answer that
  // arrives after a newer request (or after the choice was dropped) is
  // left unseen.
  const itemsRequest = useRef(0);
  const listRequest = useRef(0);

  const loadList = useCallback(async () => {
    const asked = ++listRequest.current;
    setLoading(true);
    try {
      const answer = await invoke<ProcessingLog[] | null>("get_processing_logs", { offset: 0, limit: LOG_LIST_LIMIT });
      if (asked === listRequest.current) {
        setLogs(answer ?? []);
        setLoadFailure(null);
      }
    } catch (e) {
      if (asked === listRequest.current) {
        const text = commandFailureText(e, UNKNOWN_ERROR);
        showError(t("logs.failedToLoad"), text);
        setLoadFailure(text);
      }
    } finally {
      if (asked === listRequest.current) setLoading(false);
    }
  }, [showError, t]);

  useEffect(() => {
    loadList();
    // Once per showing of the screen; the refresh buttons load it again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const showPage = async (logId: number, pageNumber: number) => {
    const asked = ++itemsRequest.current;
    const current = () => asked === itemsRequest.current;
    setItemsLoading(true);
    try {
      const total = await invoke<number>("get_processing_log_items_count", { logId });
      if (!current()) return;
      setCount(total);
      const pageItems = await invoke<ProcessingLogItem[] | null>("get_processing_log_items_paginated", {
        logId,
        offset: (pageNumber - 1) * LOG_PAGE_SIZE,
        limit: LOG_PAGE_SIZE,
      });
      if (current()) setItems(pageItems ?? []);
    } catch (e) {
      if (current()) showError(t("logs.failedToLoadDetails"), commandFailureText(e, UNKNOWN_ERROR));
    } finally {
      if (current()) setItemsLoading(false);
    }
  };

  const dropChoice = () => {
    itemsRequest.current += 1;
    setChosen(null);
    setItems([]);
    setItemsLoading(false);
  };

  const choose = (log: ProcessingLog) => {
    setChosen(log);
    setPage(1);
    if (hasId(log)) showPage(log.id, 1);
  };

  const changePage = (next: number) => {
    setPage(next);
    if (chosen && hasId(chosen)) showPage(chosen.id, next);
  };

  const confirmDelete = async () => {
    const target = pendingDelete;
    try {
      if (target && hasId(target)) {
        await invoke("delete_processing_log", { logId: target.id });
        showSuccess(t("logs.deletedSuccessfully"));
        setLogs((list) => list.filter((log) => log.id !== target.id));
        if (chosen && chosen.id === target.id) dropChoice();
      }
    } catch (e) {
      showError(t("logs.failedToDelete"), commandFailureText(e, UNKNOWN_ERROR));
    } finally {
      setPendingDelete(null);
    }
  };

  const clearAll = async () => {
    try {
      await deleteAllLogs(logs);
    } catch (e) {
      showError(t("logs.failedToClear"), commandFailureText(e, UNKNOWN_ERROR));
      return;
    }
    listRequest.current += 1;
    setLoading(false);
    setLogs([]);
    dropChoice();
    setClearOpen(false);
    showSuccess(t("logs.allClearedSuccessfully"));
  };

  return (
    <div className="flex h-full min-h-0 flex-1" data-screen="logs">
      <aside className="flex w-[240px] shrink-0 flex-col border-r border-apple-border bg-white">
        <ListPanelHeader>
          <PanelIconButton label={t("logs.refresh")} icon={RefreshCw} disabled={loading} onClick={loadList} />
          <PanelIconButton
            label={t("logs.clearAll")}
            icon={Trash2}
            disabled={logs.length === 0}
            onClick={() => setClearOpen(true)}
          />
        </ListPanelHeader>
        <div className="custom-scrollbar flex-1 overflow-y-auto">
          {!loading && loadFailure !== null && <LoadFailureNote heading={t("common.loadFailed")} text={loadFailure} />}
          {loading ? (
            <Spinner text={t("logs.loading")} />
          ) : logs.length === 0 ? (
            loadFailure === null && <EmptyListNote icon={FileText} text={t("logs.noLogs")} />
          ) : (
            <ul>
              {logs.map((log, index) => {
                const isChosen = chosen !== null && hasId(log) && chosen.id === log.id;
                return (
                  <ListRow
                    key={hasId(log) ? log.id : `row-${index}`}
                    data-log-id={log.id ?? ""}
                    chosen={isChosen}
                    deleteLabel={t("logs.deleteLog")}
                    onDelete={() => setPendingDelete(log)}
                  >
                    <button type="button" className="min-w-0 flex-1 text-left" onClick={() => choose(log)}>
                      <p className="flex items-center gap-1 text-sm font-medium text-apple-text">
                        <Clock className="h-3.5 w-3.5 shrink-0" />
                        <span className="truncate" data-part="time">
                          {formatLogTime(log.createdAt)}
                        </span>
                      </p>
                      {/* Equal columns while the count fits; a longer count widens its own column, never breaks. */}
                      <div className="mt-1 grid grid-cols-[minmax(max-content,1fr)_1fr_1fr] gap-2 whitespace-nowrap text-xs text-apple-secondary">
                        <span data-part="total">
                          {log.totalFiles} {t("logs.files")}
                        </span>
                        <span className="min-w-8 rounded bg-[rgb(240_253_244)] px-1 text-center text-[rgb(21_128_61)]" data-part="successful">
                          {log.successfulFiles}
                        </span>
                        <span className="min-w-8 rounded bg-[rgb(254_242_242)] px-1 text-center text-[rgb(220_38_38)]" data-part="failed">
                          {log.failedFiles}
                        </span>
                      </div>
                    </button>
                  </ListRow>
                );
              })}
            </ul>
          )}
        </div>
      </aside>

      <div className="flex min-w-0 flex-1 flex-col bg-apple-gray">
        <PaneHeader
          title={t("logs.title")}
          subtitle={chosen ? `${t("logs.viewingLogFrom")} ${formatLogTime(chosen.createdAt)}` : t("logs.selectLogToView")}
        >
          <Button variant="outline" size="sm" disabled={loading} onClick={loadList}>
            {loading ? t("logs.loading") : t("logs.refresh")}
          </Button>
        </PaneHeader>
        <div className="custom-scrollbar flex-1 overflow-y-auto bg-[rgb(249_250_251)] p-6">
          {!chosen ? (
            <div className="flex h-full flex-col items-center justify-center gap-2 text-center text-apple-secondary">
              <FileText className="h-12 w-12 opacity-40" />
              <h3 className="text-lg font-medium text-apple-text">{t("logs.selectProcessingLog")}</h3>
              <p className="text-sm">{t("logs.selectLogDescription")}</p>
            </div>
          ) : (
            <div className="space-y-6" data-part="details">
              <h3 className="flex items-center gap-2 text-lg font-semibold text-apple-text">
                <LayoutGrid className="h-5 w-5 text-apple-blue" />
                {t("logs.processingDetails")}
              </h3>
              <div className="grid grid-cols-[repeat(auto-fit,minmax(180px,1fr))] gap-4">
                <StatCard label={t("logs.totalFiles")} value={chosen.totalFiles} />
                <StatCard label={t("logs.successful")} value={chosen.successfulFiles} className="text-[rgb(22_163_74)]" />
                <StatCard label={t("logs.failed")} value={chosen.failedFiles} className="text-[rgb(220_38_38)]" />
                <StatCard label={t("logs.duration")} value={formatDuration(chosen.startTime, chosen.endTime)} />
              </div>
              <div className="space-y-2">
                <p className="text-sm font-medium text-apple-text">{t("logs.settings")}</p>
                <div className="rounded-lg border border-apple-border bg-white p-3 text-sm text-apple-text" data-part="summary">
                  {chosen.settingsSummary}
                </div>
              </div>
              <div>
                <h3 className="flex items-center gap-2 text-base font-semibold text-apple-text">
                  <ListChecks className="h-[18px] w-[18px] text-apple-blue" />
                  {t("logs.processedFiles")}
                  <span className="text-xs font-normal text-apple-secondary" data-part="range">
                    {itemRange(page, count, t)}
                  </span>
                </h3>
                <div className="mt-3 rounded-lg border border-apple-border bg-white px-4">
                  {itemsLoading ? (
                    <Spinner text={t("logs.loadingFiles")} />
                  ) : (
                    items.map((item, index) => (
                      <div key={item.id ?? `item-${index}`}>
                        {index > 0 && <hr className="border-apple-border" />}
                        <LogItemRow item={item} />
                      </div>
                    ))
                  )}
                </div>
                {count > LOG_PAGE_SIZE && (
                  <Pagination currentPage={page} totalPages={pageCount(count)} onPageChange={changePage} />
                )}
              </div>
            </div>
          )}
        </div>
      </div>

      <ConfirmDialog
        open={pendingDelete !== null}
        onOpenChange={(open) => !open && setPendingDelete(null)}
        title={t("logs.deleteConfirmTitle")}
        description={t("logs.deleteConfirmDesc")}
        cancelText={t("common.cancel")}
        confirmText={t("common.delete")}
        onConfirm={confirmDelete}
      />

      <ConfirmDialog
        open={clearOpen}
        onOpenChange={setClearOpen}
        title={t("logs.clearAllConfirmTitle")}
        description={t("logs.clearAllConfirmDesc")}
        cancelText={t("common.cancel")}
        confirmText={t("logs.clearAll")}
        onConfirm={clearAll}
      />
    </div>
  );
}
