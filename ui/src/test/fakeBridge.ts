// A stand-in for the shell's injected bridge. Each command gets an answer, a
// rejection text, or a promise the test settles itself; events are emitted
// by the test.
import { vi } from "vitest";
import type { EventHandler } from "../lib/bridge";

type Reply = { answer: unknown } | { error: string } | { pending: Promise<unknown> } | ((args: unknown) => unknown);

export interface FakeBridge {
  calls: Array<{ name: string; args: unknown }>;
  answer(name: string, value: unknown): void;
  reject(name: string, text: string): void;
  /** Leaves the command's calls hanging until the returned settle functions run. */
  defer(name: string): { resolve: (v: unknown) => void; reject: (text: string) => void };
  handle(name: string, fn: (args: unknown) => unknown): void;
  emit(event: string, payload: unknown): void;
  listeners(event: string): number;
  failListen(text: string): void;
}

export function installFakeBridge(): FakeBridge {
  const replies = new Map<string, Reply>();
  const handlers = new Map<string, Set<EventHandler>>();
  const calls: FakeBridge["calls"] = [];
  let listenError: string | undefined;
  let nextId = 1;

  window.__VELTO__ = {
    invoke: vi.fn(async (name: string, args: unknown) => {
      calls.push({ name, args });
      const reply = replies.get(name);
      if (reply === undefined) throw `Command ${name} not found`;
      if (typeof reply === "function") return reply(args);
      if ("answer" in reply) return reply.answer;
      if ("error" in reply) throw reply.error;
      return reply.pending;
    }),
    listen: vi.fn(async (event: string, handler: EventHandler) => {
      if (listenError !== undefined) throw listenError;
      const set = handlers.get(event) ?? new Set();
      handlers.set(event, set);
      set.add(handler);
      return () => set.delete(handler);
    }),
  };

  return {
    calls,
    answer: (name, value) => replies.set(name, { answer: value }),
    reject: (name, text) => replies.set(name, { error: text }),
    defer(name) {
      let resolve!: (v: unknown) => void;
      let reject!: (text: string) => void;
      const pending = new Promise<unknown>((res, rej) => {
        resolve = res;
        reject = rej;
      });
      replies.set(name, { pending });
      return { resolve, reject };
    },
    handle: (name, fn) => replies.set(name, fn),
    emit(event, payload) {
      for (const h of [...(handlers.get(event) ?? [])]) h({ event, id: nextId++, payload });
    },
    listeners: (event) => handlers.get(event)?.size ?? 0,
    failListen: (text) => {
      listenError = text;
    },
  };
}

export function removeFakeBridge(): void {
  delete window.__VELTO__;
}
