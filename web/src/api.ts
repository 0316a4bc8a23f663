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

const CSRF_REFUSED = "Missing or wrong CSRF header.";

async function send(method: string, path: string, body?: Json) {
  const headers: Record<string, string> = { "X-Vireo-Client": clientId };
  if (method === "POST") {
    headers["Content-Type"] = "application/json";
    headers["X-Vireo-CSRF"] = csrf;
  }
  return fetch("/api/" + path, {
    method,
    headers,
    body: method === "POST" ? JSON.stringify(body ?? {}) : undefined,
    credentials: "same-origin",
  });
}

async function answer(res: Response): Promise<Reply> {
  if (res.status === 401) throw new SessionEnded();
  let data: Json = {};
  try {
    data = await res.json();
  } catch {
    data = { error: "The server sent no valid answer." };
  }
  return { status: res.status, data };
}

async function call(method: string, path: string, body?: Json): Promise<Reply> {
  const r = await answer(await send(method, path, body));
  // The browser's session cookie now names another session (the tabs of a
  // browser share one): take its CSRF value and send the command once more.
  // The server refused the first try before acting on it.
  if (method === "POST" && r.status === 403 && r.data.error === CSRF_REFUSED) {
    await openSession();
    return answer(await send(method, path, body));
  }
  return r;
}

export const get = (path: string) => call("GET", path);
export const post = (path: string, body?: Json) => call("POST", path, body);

export async function openSession(): Promise<Json> {
  const r = await answer(await send("GET", "session"));
  csrf = r.data.csrf;
  return r.data;
}

export function setClientId(id: string) {
  clientId = id;
}

export interface LinkEvents {
  message: (m: Json) => void;
  up: () => void;
  // The WebSocket is closed; the link tries again until one of the others.
  down: () => void;
  // The server no longer knows the session (401): it was restarted or
  // dropped the session.
  ended: () => void;
  // The session now wants the administrator login first.
  needsLogin: () => void;
}

// Keeps one WebSocket open. After a drop it asks for the session before it
// opens the next one (the server then sends the whole state again), so that
// a session the server has ended is told to the page instead of retried.
export function connect(ev: LinkEvents) {
  let stopped = false;
  let delay = 500;
  let ping: number | undefined;
  const retry = () => {
    window.setTimeout(probe, delay);
    delay = Math.min(delay * 2, 5000);
  };
  const probe = async () => {
    let s: Json;
    try {
      s = await openSession();
    } catch (e) {
      if (e instanceof SessionEnded) return ev.ended();
      return retry(); // the server is not reachable
    }
    if (s.needsLogin) return ev.needsLogin();
    open();
  };
  const open = () => {
    const ws = new WebSocket(`ws://${location.host}/api/ws`);
    ws.onopen = () => {
      delay = 500;
      ev.up();
      ping = window.setInterval(() => ws.readyState === 1 && ws.send("ping"), 60000);
    };
    ws.onmessage = (msg) => {
      const m = JSON.parse(msg.data);
      if (m.type === "hello") setClientId(m.client);
      if (m.type === "stopped") stopped = true;
      ev.message(m);
    };
    ws.onclose = () => {
      window.clearInterval(ping);
      if (stopped) return;
      ev.down();
      retry();
    };
  };
  open();
}
