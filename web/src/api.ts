// Talks to the console server: JSON commands with the session's CSRF header,
// and the WebSocket that delivers the state and its changes. Every command
// of the server's route table is declared here once, with its body (POST) or
// its query (GET); every call of the pages goes through post() and get().

// Any JSON the server sends, before it is looked at.
export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };
export type JsonObject = { [key: string]: JsonValue };

// The trees of the dialogs (the account window's view and values, the
// options sheets, the statistics definition, the examiner's items): built by
// the server's dialog code and read by their pages field by field.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type DialogTree = any;

export type ItemPath = string[];
export interface SiteEntry { verb: string; help: string; classes: string }
export type SiteChoice = Pick<SiteEntry, "verb" | "classes">;

export type AccountsCommand = "take" | "select" | "kind" | "apply" | "ok" | "add" | "copy" | "rename" | "delete" | "path/add" | "path/delete" | "path/set";
export type ExaminerCommand = "level" | "select" | "bits" | "comment" | "owner" | "class" | "link" | "unlink";

export interface AccountsBody { values?: DialogTree; name?: string; kind?: number; confirmed?: boolean; path?: string; flags?: DialogTree }
interface ExaminerBody { path: ItemPath | null; mode?: number; dupe?: boolean; free?: boolean; text?: string; name?: string; dir?: ItemPath }

// The bodies of the POST commands.
export interface PostBodies {
  login: { user: string; password: string };
  service: { confirmed?: boolean };
  exit: { confirmed?: boolean };
  values: { CK_PORT?: number; CK_IPNAME?: string; CK_MAXUSERS?: number; CK_MAXANON?: number; CK_NOLOGIN?: number | boolean; CK_NOANON?: number | boolean };
  switches: { whenReady?: boolean; andExit?: boolean };
  sort: { column: number };
  clearlog: Record<string, never>;
  kill: { handle: number; denyIp?: boolean; disableAccount?: boolean };
  spy: { handle: number };
  "spy/close": { handle: number };
  xmits: { handle: number };
  edit: { handle: number; name: string };
  message: { handle: number; text: string; all?: boolean };
  "vfs/restart": Record<string, never>;
  "vfs/stop": Record<string, never>;
  "vfs/flush": Record<string, never>;
  report: { name: string };
  welcome: { show: boolean };
  "dialog/open": { name: string; mode?: number; select?: string };
  "dialog/close": { name: string };
  options: { options?: DialogTree; site?: SiteChoice[] };
  logoptions: { values?: DialogTree; keepOpen?: boolean };
  "messages/save": { tab: number; text?: string };
  "accounts/password": { cancel?: boolean; password?: string; verify?: string };
  "accounts/report": { report: string };
  "report/bug": { form?: { paths: boolean; access: boolean; description: string } };
  "report/stat/choices": { type: number };
  "report/stat/load": { name: string; definition?: DialogTree };
  "report/stat/save": { definition?: DialogTree };
  "report/stat/delete": { definition?: DialogTree };
  "report/stat/run": { definition?: DialogTree };
}
export type PostPath = keyof PostBodies | `accounts/${AccountsCommand}` | `examiner/${ExaminerCommand}`;
export type PostBody<P extends PostPath> = P extends keyof PostBodies ? PostBodies[P]
  : P extends `accounts/${AccountsCommand}` ? AccountsBody : ExaminerBody;

// The queries of the GET commands.
export interface GetQueries {
  session: Record<string, never>;
  state: Record<string, never>;
  about: Record<string, never>;
  diagnostics: Record<string, never>;
  macros: Record<string, never>;
  files: { path: string };
  sound: { kind: string };
  "messages/file": { tab: number };
  "accounts/dirs": { path: string };
  "accounts/mask": { text: string };
  "report/text": { id: number };
}
export type GetPath = keyof GetQueries;

// What a command answers: the fields every answer may have, then those of
// particular commands.
export interface Answer {
  ok?: boolean;
  error?: string;
  message?: string;
  needsConfirmation?: boolean;
  question?: string;
  // exit
  stopped?: boolean;
  // xmits, macros, about, messages/file
  title?: string;
  text?: string;
  line?: string;
  memory?: string;
  disk?: string;
  file?: string;
  // spy
  spy?: SpyInfo;
  // files, accounts/dirs
  path?: string;
  entries?: DirEntry[];
  // accounts/mask
  valid?: boolean;
  // reports
  report?: { id: number; file: string; url: string };
  form?: boolean;
  contact?: string;
  definitions?: string[];
  definition?: DialogTree;
  choices?: DialogTree;
  // the account window
  view?: DialogTree;
  needsPassword?: boolean;
  again?: boolean;
  // the examiner, dialog/open
  [more: string]: DialogTree;
}

export interface DirEntry { name: string; dir?: boolean; path?: string }

// A spy window's data; a connection that is gone is sent as its handle
// and gone, and the page keeps the last data it had.
export interface SpyInfo {
  handle: number;
  gone?: boolean;
  title: string;
  user: string;
  vfsys: string;
  dos: string;
  command: string;
  idleTime: string;
  pending: string;
  ipNumber: string;
  ipName: string;
  transfers: string[];
}

export interface SessionInfo {
  csrf: string;
  needsLogin: boolean;
  welcome: boolean;
  product: string;
  version: string;
  notice: string;
  contact: string;
}

// Runs a POST command for a page: asks its question, shows its message;
// null when it failed.
export type Run = <P extends PostPath>(path: P, body?: PostBody<P>) => Promise<Answer | null>;

let csrf = "";
let clientId = "";

export class SessionEnded extends Error {}

export interface Reply {
  status: number;
  data: Answer;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

const CSRF_REFUSED = "Missing or wrong CSRF header.";

async function send(method: "GET" | "POST", path: string, body?: object) {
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
  let data: unknown;
  try {
    data = await res.json();
  } catch {
    data = null;
  }
  if (!isObject(data)) return { status: res.status, data: { error: "The server sent no valid answer." } };
  return { status: res.status, data: data as Answer };
}

async function call(method: "GET" | "POST", path: string, body?: object): Promise<Reply> {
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

// A GET command's path below /api/ with its query.
function target<P extends GetPath>(path: P, query?: GetQueries[P]): string {
  const q = Object.entries(query ?? {}).map(([k, v]) => `${encodeURIComponent(k)}=${encodeURIComponent(String(v))}`);
  return q.length ? `${path}?${q.join("&")}` : path;
}
// The address of a GET command, for the browser to load itself (a sound).
export const apiUrl = <P extends GetPath>(path: P, query?: GetQueries[P]) => "/api/" + target(path, query);

export const get = <P extends GetPath>(path: P, query?: GetQueries[P]) => call("GET", target(path, query));
export const post = <P extends PostPath>(path: P, body?: PostBody<P>) => call("POST", path, body);

export async function openSession(): Promise<SessionInfo> {
  const r = await answer(await send("GET", "session"));
  const d: Record<string, unknown> = r.data;
  const text = (k: string) => (typeof d[k] === "string" ? (d[k] as string) : "");
  csrf = text("csrf");
  return { csrf, needsLogin: d.needsLogin === true, welcome: d.welcome === true, product: text("product"), version: text("version"), notice: text("notice"), contact: text("contact") };
}

export function setClientId(id: string) {
  clientId = id;
}

// A message of the WebSocket: "hello", "state", "delta", "spy", "stopped".
export interface Push {
  type: string;
  client?: string;
  spy?: SpyInfo;
  [field: string]: DialogTree;
}

export interface LinkEvents {
  message: (m: Push) => void;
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
    let s: SessionInfo;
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
      let parsed: unknown;
      try {
        parsed = JSON.parse(String(msg.data));
      } catch {
        return;
      }
      if (!isObject(parsed) || typeof parsed.type !== "string") return;
      const m = parsed as Push;
      if (m.type === "hello" && typeof m.client === "string") setClientId(m.client);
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
