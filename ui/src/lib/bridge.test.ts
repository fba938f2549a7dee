import { afterEach, describe, expect, it, vi } from "vitest";
import { convertFileSrc, invoke, listen, NO_BRIDGE, subscription, type EventHandler } from "./bridge";

function fakeNative() {
  const handlers = new Map<string, EventHandler>();
  const nativeUnlisten = vi.fn();
  window.__VELTO__ = {
    invoke: vi.fn(async (name: string) => {
      if (name === "get_platform_info") return "linux";
      throw `Command ${name} not found`;
    }),
    listen: vi.fn(async (event: string, handler: EventHandler) => {
      handlers.set(event, handler);
      return nativeUnlisten;
    }),
  };
  const emit = (event: string, payload: unknown) => handlers.get(event)?.({ event, id: 1, payload });
  return { emit, nativeUnlisten };
}

afterEach(() => {
  delete window.__VELTO__;
});

describe("bridge", () => {
  it("answers and rejects with the plain error text", async () => {
    fakeNative();
    await expect(invoke("get_platform_info")).resolves.toBe("linux");
    await expect(invoke("x")).rejects.toBe("Command x not found");
    expect(window.__VELTO__!.invoke).toHaveBeenCalledWith("get_platform_info", {});
  });

  it("reduces a transport Error to its text", async () => {
    fakeNative();
    window.__VELTO__!.invoke = vi.fn(async () => {
      throw new Error("Main window not found");
    });
    await expect(invoke("minimize_window")).rejects.toBe("Main window not found");
  });

  it("rejects every call when the shell injected nothing", async () => {
    await expect(invoke("get_platform_info")).rejects.toBe(NO_BRIDGE);
    await expect(listen("e", () => {})).rejects.toBe(NO_BRIDGE);
  });

  it("stops delivering events once unsubscribed, also for late ones", async () => {
    const { emit, nativeUnlisten } = fakeNative();
    const seen: unknown[] = [];
    const unlisten = await listen("file-uploaded", (e) => seen.push(e.payload));
    emit("file-uploaded", 1);
    unlisten();
    unlisten();
    emit("file-uploaded", 2);
    expect(seen).toEqual([1]);
    expect(nativeUnlisten).toHaveBeenCalledTimes(1);
  });

  it("ends a subscription that resolves after its owner went away", async () => {
    const { emit, nativeUnlisten } = fakeNative();
    const seen: unknown[] = [];
    const stop = subscription(listen("velto://resized", (e) => seen.push(e.payload)));
    stop();
    await Promise.resolve();
    await Promise.resolve();
    await Promise.resolve();
    emit("velto://resized", { width: 1, height: 1 });
    expect(seen).toEqual([]);
    expect(nativeUnlisten).toHaveBeenCalledTimes(1);
  });

  it("gives local files an address under the asset scheme", () => {
    expect(convertFileSrc("/home/a b/x.jpg")).toBe("velto-asset://localhost/%2Fhome%2Fa%20b%2Fx.jpg");
  });
});
