// The page's only door to the native side. The shell injects `window.__VELTO__`
// before the page's script runs; nothing else in the page touches it.

/** What a native event handler receives. */
export interface BridgeEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type EventHandler<T = unknown> = (event: BridgeEvent<T>) => void;
export type Unlisten = () => void;

/** Argument object of a command: keys are the command's parameter names. */
export type CommandArgs = Record<string, unknown>;

/** The object the shell injects. */
export interface NativeBridge {
  invoke(name: string, args: CommandArgs): Promise<unknown>;
  listen(event: string, handler: EventHandler): Promise<Unlisten>;
}

declare global {
  interface Window {
    __VELTO__?: NativeBridge;
  }
}

export const NO_BRIDGE = "The native bridge is not available";

function nativeBridge(): NativeBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__VELTO__;
}

/**
 * Calls a native command. Resolves with its JSON answer; rejects with the
 * command's plain error text (a string, never an Error object).
 */
export async function invoke<T = unknown>(name: string, args: CommandArgs = {}): Promise<T> {
  const bridge = nativeBridge();
  if (!bridge) throw NO_BRIDGE;
  try {
    return (await bridge.invoke(name, args)) as T;
  } catch (e) {
    throw plainText(e);
  }
}

// Callers rely on a failure being the command's text itself; an Error from
// the transport is reduced to its message.
function plainText(failure: unknown): string {
  if (typeof failure === "string") return failure;
  return failure instanceof Error ? failure.message : String(failure);
}

/**
 * Subscribes to a native event. The returned unlisten stops the handler at
 * once, even for an event the native side had already sent on its way, and
 * may be called more than once.
 */
export async function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
  const bridge = nativeBridge();
  if (!bridge) throw NO_BRIDGE;
  let active = true;
  const nativeUnlisten = await bridge.listen(event, (e) => {
    if (active) handler(e as BridgeEvent<T>);
  });
  return () => {
    if (!active) return;
    active = false;
    nativeUnlisten();
  };
}

/**
 * Ties a pending subscription to a component's life: returns a cleanup that
 * can run before the subscription has even resolved, in which case it is
 * ended as soon as it arrives. `onError` hears a failed subscription.
 */
export function subscription(pending: Promise<Unlisten>, onError?: (e: unknown) => void): Unlisten {
  let stopped = false;
  let unlisten: Unlisten | undefined;
  pending.then(
    (u) => {
      if (stopped) u();
      else unlisten = u;
    },
    (e) => onError?.(e),
  );
  return () => {
    stopped = true;
    unlisten?.();
  };
}

// The shell's own window events.
export const RESIZED_EVENT = "velto://resized";
export const DRAG_ENTER_EVENT = "velto://drag-enter";
export const DRAG_OVER_EVENT = "velto://drag-over";
export const DRAG_DROP_EVENT = "velto://drag-drop";
export const DRAG_LEAVE_EVENT = "velto://drag-leave";
/**
 * Sent on a close of the window while the page listens to it. The window then
 * stays until the page closes it (once it no longer listens) or until the
 * shell stops waiting, a few seconds later.
 */
export const CLOSE_REQUESTED_EVENT = "velto://close-requested";

export interface Position {
  x: number;
  y: number;
}
export interface WindowSize {
  width: number;
  height: number;
}
export interface DragPaths {
  paths: string[];
  position: Position;
}

/** The main window was resized (also by maximising or restoring it). */
export function onResized(handler: (size: WindowSize) => void): Promise<Unlisten> {
  return listen<WindowSize>(RESIZED_EVENT, (e) => handler(e.payload));
}

export function onDragEnter(handler: (drag: DragPaths) => void): Promise<Unlisten> {
  return listen<DragPaths>(DRAG_ENTER_EVENT, (e) => handler(e.payload));
}

export function onDragOver(handler: (position: Position) => void): Promise<Unlisten> {
  return listen<{ position: Position }>(DRAG_OVER_EVENT, (e) => handler(e.payload.position));
}

export function onDragDrop(handler: (drop: DragPaths) => void): Promise<Unlisten> {
  return listen<DragPaths>(DRAG_DROP_EVENT, (e) => handler(e.payload));
}

export function onCloseRequested(handler: () => void): Promise<Unlisten> {
  return listen<null>(CLOSE_REQUESTED_EVENT, () => handler());
}

export function onDragLeave(handler: () => void): Promise<Unlisten> {
  return listen<null>(DRAG_LEAVE_EVENT, () => handler());
}

/**
 * The address of a local file for the web view. The shell serves no local
 * files, so this address loads nothing; callers treat it as a last resort.
 */
export function convertFileSrc(path: string): string {
  return "velto-asset://localhost/" + encodeURIComponent(path);
}
