// The page side of the channel to the shell. Calls go through the web view's script message handler "ipc"; its
// promise resolves with the shell's reply object. Events arrive as "app-event" on window, one per listener id.

export type ChannelReply = { ok: true; value: unknown } | { ok: false; error: unknown };

interface IpcHandler {
  postMessage(text: string): Promise<ChannelReply | string>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { ipc?: IpcHandler } };
    __WINDOW_LABEL__?: string;
  }
}

export interface AppEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export type UnlistenFn = () => Promise<void>;

function ipcHandler(): IpcHandler {
  const handler = window.webkit?.messageHandlers?.ipc;
  if (!handler) throw new Error("The application channel is not available");
  return handler;
}

async function invoke<T>(cmd: string, payload: Record<string, unknown> = {}): Promise<T> {
  const raw = await ipcHandler().postMessage(JSON.stringify({ cmd, payload }));
  const reply: ChannelReply = typeof raw === "string" ? JSON.parse(raw) : raw;
  if (reply.ok) return reply.value as T;
  throw reply.error;
}

/** Calls an application command; null without a window (as while prerendering), the rejection passed on as is. */
export async function safeInvoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T | null> {
  if (typeof window === "undefined") return null;
  return invoke<T>(cmd, args ?? {});
}

export function getVersion(): Promise<string> {
  return invoke<string>("plugin:app|version");
}

export async function listen<T>(event: string, handler: (event: AppEvent<T>) => void): Promise<UnlistenFn> {
  const eventId = await invoke<number>("plugin:event|listen", { event });
  const onAppEvent = (e: Event) => {
    const detail = (e as CustomEvent<AppEvent<T>>).detail;
    if (detail && detail.event === event && detail.id === eventId) handler(detail);
  };
  window.addEventListener("app-event", onAppEvent);
  return async () => {
    window.removeEventListener("app-event", onAppEvent);
    await invoke<void>("plugin:event|unlisten", { event, eventId });
  };
}
