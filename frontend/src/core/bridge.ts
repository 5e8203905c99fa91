// The page's way to the core: named commands and events. The desktop shell injects the
// transport (window.__TAVVEL__) before any page script runs; this module only types it.
import { commandError } from "./errors";

export interface EventMessage<T> {
  event: string;
  payload: T;
}

export type Unlisten = () => void;

interface Transport {
  // With `withKind`, a failure rejects with { message, kind } instead of its words alone.
  invoke(cmd: string, args?: unknown, options?: { headers?: Record<string, string>; withKind?: boolean }): Promise<unknown>;
  listen(event: string, handler: (message: EventMessage<unknown>) => void): Promise<Unlisten>;
}

declare global {
  interface Window {
    __TAVVEL__?: Transport;
  }
}

function transport(): Transport {
  const t = window.__TAVVEL__;
  if (!t) throw new Error("This page is not running inside the Tavvel window.");
  return t;
}

export function available(): boolean {
  return window.__TAVVEL__ !== undefined;
}

// Runs a command. Resolves with its JSON answer; rejects with a CommandError holding its
// error text and kind. Byte payloads (ArrayBuffer, typed arrays) travel as the raw body,
// with optional headers.
export function invoke<T>(
  cmd: string,
  args: Record<string, unknown> | ArrayBuffer | ArrayBufferView = {},
  options?: { headers?: Record<string, string> },
): Promise<T> {
  return (transport().invoke(cmd, args, { ...options, withKind: true }) as Promise<T>).catch((e: unknown) => {
    throw commandError(cmd, e);
  });
}

// Calls `handler` for every event of that name until the returned function is called.
export function listen<T>(event: string, handler: (message: EventMessage<T>) => void): Promise<Unlisten> {
  return transport().listen(event, handler as (message: EventMessage<unknown>) => void);
}
