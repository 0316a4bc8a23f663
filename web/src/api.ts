// Talks to the console server: JSON commands with the session's CSRF header,
// and the WebSocket that delivers the state and its changes.

export type Json = any;

let csrf = "";
let clientId = "";

export class SessionEnded extends Error {}

export interface Reply {
  status: number;
  data: Json;
}

async function call(method: string, path: string, body?: Json): Promise<Reply> {
  const headers: Record<string, string> = { "X-Vireo-Client": clientId };
  if (method === "POST") {
    headers["Content-Type"] = "application/json";
    headers["X-Vireo-CSRF"] = csrf;
  }
  const res = await fetch("/api/" + path, {
    method,
    headers,
    body: method === "POST" ? JSON.stringify(body ?? {}) : undefined,
    credentials: "same-origin",
  });
  if (res.status === 401) throw new SessionEnded();
  let data: Json = {};
  try {
    data = await res.json();
  } catch {
    data = { error: "The server sent no valid answer." };
  }
  return { status: res.status, data };
}

export const get = (path: string) => call("GET", path);
export const post = (path: string, body?: Json) => call("POST", path, body);

export async function openSession(): Promise<Json> {
  const r = await get("session");
  csrf = r.data.csrf;
  return r.data;
}

export function setClientId(id: string) {
  clientId = id;
}

// Keeps one WebSocket open; reconnects after a drop (the server then sends
// the whole state again) until the server says it has stopped.
export function connect(onMessage: (m: Json) => void, onLink: (up: boolean) => void) {
  let stopped = false;
  let ping: number | undefined;
  const open = () => {
    const ws = new WebSocket(`ws://${location.host}/api/ws`);
    ws.onopen = () => {
      onLink(true);
      ping = window.setInterval(() => ws.readyState === 1 && ws.send("ping"), 60000);
    };
    ws.onmessage = (ev) => {
      const m = JSON.parse(ev.data);
      if (m.type === "hello") setClientId(m.client);
      if (m.type === "stopped") stopped = true;
      onMessage(m);
    };
    ws.onclose = () => {
      window.clearInterval(ping);
      onLink(false);
      if (!stopped) window.setTimeout(open, 1000);
    };
  };
  open();
}
