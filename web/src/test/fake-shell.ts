// A stand-in for the shell's side of the channel: answers commands from handlers the test sets, records every call,
// keeps listeners and dispatches "app-event" for them.
import { act } from "@testing-library/react";
import type { ChannelReply } from "../shared/lib/invoke";

export interface Call {
  cmd: string;
  payload: Record<string, unknown>;
}

type Handler = (payload: Record<string, unknown>) => unknown;

export class Rejection {
  constructor(readonly error: unknown) {}
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (error: unknown) => void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export class FakeShell {
  readonly calls: Call[] = [];
  readonly listeners: { event: string; id: number }[] = [];
  private readonly handlers = new Map<string, Handler>();
  private nextListenerId = 1;

  constructor() {
    this.on("plugin:event|listen", (payload: Record<string, unknown>) => {
      const id = this.nextListenerId++;
      this.listeners.push({ event: String(payload.event), id });
      return id;
    });
    this.on("plugin:event|unlisten", (payload: Record<string, unknown>) => {
      const index = this.listeners.findIndex((l) => l.event === payload.event && l.id === payload.eventId);
      if (index >= 0) this.listeners.splice(index, 1);
      return null;
    });
    window.webkit = { messageHandlers: { ipc: { postMessage: (text: string) => this.receive(text) } } };
  }

  /** Answers `cmd` with what the handler returns; a returned `Rejection` (or a thrown value) rejects the call. */
  on(cmd: string, handler: Handler | unknown): this {
    this.handlers.set(cmd, typeof handler === "function" ? (handler as Handler) : () => handler);
    return this;
  }

  reject(cmd: string, error: unknown): this {
    return this.on(cmd, () => new Rejection(error));
  }

  callsOf(cmd: string): Call[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  commandNames(): string[] {
    return this.calls.map((c) => c.cmd);
  }

  /** Delivers an event to every listener of that name, inside act so React settles. */
  async emit(event: string, payload: unknown): Promise<void> {
    await act(async () => {
      for (const l of this.listeners.filter((x) => x.event === event))
        window.dispatchEvent(new CustomEvent("app-event", { detail: { event, id: l.id, payload } }));
    });
  }

  private async receive(text: string): Promise<ChannelReply> {
    const { cmd, payload } = JSON.parse(text) as Call;
    this.calls.push({ cmd, payload });
    const handler = this.handlers.get(cmd);
    if (!handler) return { ok: false, error: `Command ${cmd} not found` };
    try {
      const value = await handler(payload);
      if (value instanceof Rejection) return { ok: false, error: value.error };
      return { ok: true, value: value === undefined ? null : value };
    } catch (error) {
      return { ok: false, error };
    }
  }
}
