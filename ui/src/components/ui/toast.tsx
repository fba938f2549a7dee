import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { CircleAlert, CircleCheck, Info, TriangleAlert, X } from "lucide-react";
import { cn } from "../../lib/cn";

export type ToastType = "success" | "error" | "warning" | "info";

export interface ToastData {
  id: string;
  type: ToastType;
  title: string;
  message?: string;
  duration: number;
}

export const DEFAULT_TOAST_DURATION = 2000;
export const ERROR_TOAST_DURATION = 3000;
/** How long a toast takes to appear after it is added, and to fade out. */
export const TOAST_SHOW_DELAY = 10;
export const TOAST_FADE = 300;

type Shortcut = (title: string, message?: string) => string;

export interface ToastContextValue {
  showSuccess: Shortcut;
  showError: Shortcut;
  showWarning: Shortcut;
  showInfo: Shortcut;
}

/** A fresh id: the current time in ms, nudged past any id still shown. */
function nextId(taken: Set<string>): string {
  let n = Date.now();
  while (taken.has(String(n))) n += 1;
  return String(n);
}

export function useToast() {
  const [toasts, setToasts] = useState<ToastData[]>([]);
  // Ids handed out but maybe not yet in `toasts` (several adds in one render).
  const live = useRef(new Set<string>());

  const addToast = useCallback(
    (type: ToastType, title: string, message?: string, duration = DEFAULT_TOAST_DURATION) => {
      const id = nextId(live.current);
      live.current.add(id);
      setToasts((list) => [...list, { id, type, title, message, duration }]);
      return id;
    },
    [],
  );

  const removeToast = useCallback((id: string) => {
    live.current.delete(id);
    setToasts((list) => list.filter((toast) => toast.id !== id));
  }, []);

  const showSuccess = useCallback<Shortcut>((title, message) => addToast("success", title, message, 2000), [addToast]);
  const showError = useCallback<Shortcut>((title, message) => addToast("error", title, message, 3000), [addToast]);
  const showWarning = useCallback<Shortcut>((title, message) => addToast("warning", title, message, 2000), [addToast]);
  const showInfo = useCallback<Shortcut>((title, message) => addToast("info", title, message, 2000), [addToast]);

  return { toasts, addToast, removeToast, showSuccess, showError, showWarning, showInfo };
}

const ToastContext = createContext<ToastContextValue | null>(null);

export function ToastProvider({ children }: { children: ReactNode }) {
  const { toasts, removeToast, showSuccess, showError, showWarning, showInfo } = useToast();
  const value = useMemo(
    () => ({ showSuccess, showError, showWarning, showInfo }),
    [showSuccess, showError, showWarning, showInfo],
  );
  return (
    <ToastContext.Provider value={value}>
      {children}
      <ToastContainer toasts={toasts} onClose={removeToast} />
    </ToastContext.Provider>
  );
}

export function useToastContext(): ToastContextValue {
  const value = useContext(ToastContext);
  if (!value) throw new Error("useToastContext must be used inside ToastProvider");
  return value;
}

export function ToastContainer({ toasts, onClose }: { toasts: ToastData[]; onClose: (id: string) => void }) {
  return (
    <div className="fixed left-1/2 top-4 z-50 flex -translate-x-1/2 flex-col gap-2">
      {toasts.map((toast) => (
        <Toast key={toast.id} {...toast} onClose={onClose} />
      ))}
    </div>
  );
}

const BORDERS: Record<string, string> = {
  success: "border-green-200",
  error: "border-red-200",
  warning: "border-yellow-200",
  info: "border-blue-200",
};

function ToastIcon({ type }: { type: string }) {
  switch (type) {
    case "success":
      return <CircleCheck aria-hidden className="h-5 w-5 shrink-0 text-green-500" />;
    case "error":
      return <CircleAlert aria-hidden className="h-5 w-5 shrink-0 text-red-500" />;
    case "warning":
      return <TriangleAlert aria-hidden className="h-5 w-5 shrink-0 text-yellow-500" />;
    default:
      return <Info aria-hidden className="h-5 w-5 shrink-0 text-blue-500" />;
  }
}

export interface ToastProps extends ToastData {
  onClose: (id: string) => void;
}

/**
 * One notification. It fades in just after it mounts, fades out when its
 * time is up (or its close button is pressed) and then asks to be removed.
 */
export function Toast({ id, type, title, message, duration, onClose }: ToastProps) {
  const [visible, setVisible] = useState(false);
  const closing = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const hideThenClose = useCallback(() => {
    setVisible(false);
    if (closing.current === undefined) closing.current = setTimeout(() => onClose(id), TOAST_FADE);
  }, [id, onClose]);

  useEffect(() => {
    const show = setTimeout(() => setVisible(true), TOAST_SHOW_DELAY);
    const expire = setTimeout(hideThenClose, duration);
    return () => {
      clearTimeout(show);
      clearTimeout(expire);
      clearTimeout(closing.current);
      closing.current = undefined;
    };
  }, [duration, hideThenClose]);

  return (
    <div
      role="status"
      data-visible={visible}
      className={cn(
        "w-full max-w-md rounded-lg border bg-white p-4 shadow-lg transition-all duration-300 ease-in-out",
        BORDERS[type] ?? BORDERS.info,
        visible ? "translate-y-0 opacity-100" : "-translate-y-2 opacity-0",
      )}
    >
      <div className="flex items-start gap-3">
        <ToastIcon type={type} />
        <div className="min-w-0 flex-1">
          <p className="text-sm font-medium text-gray-900">{title}</p>
          {message && <p className="mt-1 text-sm text-gray-500">{message}</p>}
        </div>
        <button
          type="button"
          aria-label="Close"
          onClick={hideThenClose}
          className="shrink-0 rounded text-gray-400 hover:text-gray-600"
        >
          <X className="h-4 w-4" />
        </button>
      </div>
    </div>
  );
}
