// Talks to the console server: JSON commands with the session's CSRF header,
// and the WebSocket that delivers the state and its changes. Every command
// of the server's route table is declared here once, with its body (POST) or
// its query (GET) and what it answers; every call of the pages goes through
// post() and get(). The server's JSON enters the page's types here only.

// Any JSON the server sends, before it is looked at.
export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };
export type JsonObject = { [key: string]: JsonValue };

// ----- the dialogs' data, as the server's dialog code writes and reads it -----

// A three-state box: 0 clear, 1 set, 2 undefined.
export type TriState = number;
// A number field of a page: the number the server sent, or the text typed
// into it (the server takes either).
export type NumberField = number | string;

// The account window: one account's page values (the working copy).
export interface AccountSecurity {
  group: string;
  class: string;
  passwordDisabled: number;
  useEmail: number;
  validateEmail: number;
  ratioMode: number;
  ratioPut: NumberField;
  ratioForEach: NumberField;
  ratioUnit: number;
}
export type CounterKey = "filesUp" | "filesDown" | "kbUp" | "kbDown" | "failedUp" | "failedDown" | "logins" | "failedSeq" | "failedTotal";
export interface AccountHistory {
  counters: Record<CounterKey, number>;
  maxIdle: NumberField;
  maxLogins: NumberField;
  failLimitSequence: NumberField;
  failLimitTotal: NumberField;
  summary: string;
}
export interface AccountValues {
  loginDisabled: TriState;
  security: AccountSecurity;
  history: AccountHistory;
  personal: { caption: string; fullName: string; memo: string };
  greeting: { greeting: string; deleteWhenSent: number };
  banned: { files: string; denyOverwrite: TriState };
  access: { allow: string[]; deny: string[]; absolute: number };
  // The TLS requirements; 2 (undefined) inherits, and at the end of the
  // chain the server's setting decides.
  tls: { requireTls: TriState; requireProtectedData: TriState };
}
// The values as a command sends them back: the history carries the counters
// the operator typed into (only those are taken).
export type AccountValuesSent = Omit<AccountValues, "history"> & { history: AccountHistory & { typed: Partial<Record<CounterKey, string>> } };

// A path entry of "File Access": its boxes and which of them are enabled.
export type PathTriKey = "read" | "write" | "delete" | "execute" | "list" | "create" | "remove";
export type PathSwitchKey = "deny" | "root" | "home" | "map" | "recursive";
export type PathFlags = Record<PathTriKey, TriState> & Record<PathSwitchKey, boolean>;
export type PathEnabling = Record<"files" | "list" | "createRemove" | PathSwitchKey | "alias" | "delete", boolean>;
export interface PathEntryView { path: string; alias: string; flags: PathFlags; enable: PathEnabling }
// A change of one entry: the boxes changed, and the alias.
export type PathFlagsSent = Partial<PathFlags> & { alias?: string };

export interface AccountEnabling {
  group: boolean;
  disablePassword: boolean;
  changePassword: boolean;
  useEmail: boolean;
  validateEmail: boolean;
  ratioFields: boolean;
  useDefault: boolean;
  maxLogins: boolean;
  absolute: boolean;
  pages: boolean;
}

// The whole account window: kinds, names, title, pages, values, enabling.
export interface AccountView {
  mode: number;
  advanced: boolean;
  kinds: { kind: number; name: string }[];
  kind: number;
  kindName: string;
  names: string[];
  name: string;
  title: string;
  shown: boolean;
  builtIn: boolean;
  inUse: boolean;
  canAdd: boolean;
  canDelete: boolean;
  pages: string[];
  groups: string[];
  classes: string[];
  classLabel: string;
  vfs: boolean;
  values: AccountValues;
  enable: AccountEnabling;
  paths: PathEntryView[];
}

// The options sheet's values by their profile keys, and its SITE page.
export type OptionValues = Record<string, number | string>;
export interface SiteEntry { verb: string; help: string; classes: string }
// The options sheet's "Network" page: section "Network" by its keys; the
// numbers are sent back as typed.
export type NetworkNumberKey = "Classic Reply Codes" | "Login Timeout" | "Data Timeout" | "IPv6" | "Max Connections Per IP"
  | "Max Connections Per IP Per Minute" | "Ban Threshold" | "Ban Window" | "Ban Time" | "Ban Loopback" | "Keepalive"
  | "IO Threads";
export type NetworkTextKey = "Passive Ports" | "Passive Address" | "Proxy Protocol From";
export type NetworkValues = Record<NetworkNumberKey, NumberField> & Record<NetworkTextKey, string>;

// A ban of a client address: its score and how many bans it has had, its
// end (seconds since 1970) and the seconds left.
export interface BanRow { address: string; score: number; count: number; until: number; seconds: number }
export type SiteChoice = Pick<SiteEntry, "verb" | "classes">;
// The TLS page: section [TLS] by its keys (a number field may come back as typed).
export interface TlsOptionValues {
  Enable: number;
  Certificate: string;
  Key: string;
  "Implicit Port": NumberField;
  "Require TLS": number;
  "Require Protected Data": number;
  "Require Session Reuse": number;
  "Plain Allowed From": string;
  "Allow Missing Close Notify": number;
  "Allow CBC": number;
}

// "Log Options" by their profile keys: the filters 0/1, the files, the line
// limit (sent back as typed when it is not a number).
export type LogFilter = "LK_DEBUG" | "LK_ERRORS" | "LK_FILEACCESS" | "LK_INOUT" | "LK_SECURITY" | "LK_WARNINGS ";
export interface LogOptionValues extends Record<LogFilter, number> {
  LK_LOGFILE: string;
  LK_DBLOGFILE: string;
  LK_DBDATALOGFILE: string;
  LK_LOGLINES: NumberField;
}

export interface MessageTab { label: string; file: string }

// A statistics report definition (a ".srp" file).
export interface StatDefinition {
  name: string;
  outputPath: string;
  numberOfUsers: string;
  history: number;
  exceptionType: number;
  exclude: string[];
  uploadFiles: number;
  uploadKB: number;
  downloadFiles: number;
  downloadKB: number;
}
export type StatSection = "uploadFiles" | "uploadKB" | "downloadFiles" | "downloadKB";

// An entry of the examiner's tree, and the values of the selected one.
export interface ExaminerItem { name: string; icon: number; iconOpen: number; children: boolean; dir: boolean; link: boolean; shortcut: boolean }
export interface ExaminerInfo {
  comment: string;
  realPath: string;
  mode: number;
  dupe: boolean;
  free: boolean;
  owner: string;
  class: string;
  linkNote: string;
  flushNote: string;
  enableBits: boolean;
  enableFlags: boolean;
  item: ExaminerItem;
  users: string[];
  classes: string[];
}

// What opens each dialog: "dialog/open" with its name, "report" with
// "statistics".
export interface DialogData {
  accounts: { view: AccountView };
  examiner: { root: ExaminerItem; users: string[]; classes: string[] };
  // tlsRestart: the TLS keys whose saved value waits for the next start
  options: { options: OptionValues; site: SiteEntry[]; classes: string[]; network: NetworkValues; tls: TlsOptionValues; tlsRestart: string[] };
  logoptions: { values: LogOptionValues };
  messages: { tabs: MessageTab[]; file: string; text: string };
  statreport: { definition: StatDefinition; definitions: string[]; choices: string[] };
}
export type DialogName = Exclude<keyof DialogData, "statreport">;
type AnyDialogData = Partial<DialogData["accounts"] & DialogData["examiner"] & DialogData["options"] & DialogData["logoptions"] & DialogData["messages"]>;

export type ItemPath = string[];
export type AccountsCommand = "take" | "select" | "kind" | "apply" | "ok" | "add" | "copy" | "rename" | "delete" | "path/add" | "path/delete" | "path/set";
export type ExaminerCommand = "level" | "select" | "bits" | "comment" | "owner" | "class" | "link" | "unlink";

export interface AccountsBody { values?: AccountValuesSent; name?: string; kind?: number; confirmed?: boolean; path?: string; flags?: PathFlagsSent }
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
  "dialog/open": { name: DialogName; mode?: number; select?: string };
  "dialog/close": { name: string };
  options: { options?: OptionValues; site?: SiteChoice[]; network?: NetworkValues; tls?: TlsOptionValues };
  "bans/lift": { address: string };
  logoptions: { values?: LogOptionValues; keepOpen?: boolean };
  "messages/save": { tab: number; text?: string };
  "accounts/password": { cancel?: boolean; password?: string; verify?: string };
  "accounts/report": { report: string };
  "report/bug": { form?: { paths: boolean; access: boolean; description: string } };
  "report/stat/choices": { type: number };
  "report/stat/load": { name: string; definition?: StatDefinition };
  "report/stat/save": { definition?: StatDefinition };
  "report/stat/delete": { definition?: StatDefinition };
  "report/stat/run": { definition?: StatDefinition };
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
  // The Prometheus page (text, for scrapers; no page reads it).
  metrics: Record<string, never>;
  macros: Record<string, never>;
  bans: Record<string, never>;
  files: { path: string };
  sound: { kind: string };
  "messages/file": { tab: number };
  "accounts/dirs": { path: string };
  "accounts/mask": { text: string };
  "report/text": { id: number };
}
export type GetPath = keyof GetQueries;

// The fields every answer may have.
export interface Answer {
  ok?: boolean;
  error?: string;
  message?: string;
  needsConfirmation?: boolean;
  question?: string;
}
// The answer of a command whose own fields come with success ("ok": true);
// a refusal ("ok": false with a message or a question) has none of them.
export type Done<T extends object = object> = (Answer & { ok: true } & T) | (Answer & { ok?: false } & { [K in keyof T]?: undefined });

export interface ReportMade { report: { id: number; file: string; url: string } }
interface BugForm { form: boolean; contact: string }
type AccountsAnswer = Answer & { view: AccountView; needsPassword?: boolean };

// The answers of the POST commands that send more than the common fields.
interface PostAnswers {
  options: Done<{ tlsRestart: string[] }>;
  exit: Done<{ stopped: boolean }>;
  spy: Done<{ spy: SpyInfo }>;
  xmits: Done<{ title: string; text: string }>;
  edit: Done<DialogData["accounts"]>;
  // the fields of the dialog named
  "dialog/open": Done<AnyDialogData>;
  // a report made, the bug report form, or the statistics dialog
  report: Done<Partial<ReportMade & BugForm & DialogData["statreport"]>>;
  "accounts/password": Answer & Partial<AccountsAnswer> & { again?: boolean };
  "accounts/report": Done<ReportMade>;
  "report/bug": Done<Partial<ReportMade & BugForm>>;
  "report/stat/choices": Done<{ choices: string[] }>;
  "report/stat/load": Done<{ definition: StatDefinition; choices: string[] }>;
  "report/stat/save": Done<{ definitions: string[] }>;
  "report/stat/delete": Done<{ definitions: string[] }>;
  "report/stat/run": Done<ReportMade>;
}
interface ExaminerAnswers {
  level: { items: ExaminerItem[]; self: ExaminerItem };
  select: ExaminerInfo;
  bits: ExaminerInfo;
  comment: ExaminerInfo;
  owner: ExaminerInfo;
  class: ExaminerInfo;
  link: { item: ExaminerItem };
  unlink: { removed: boolean };
}
export type PostAnswer<P extends PostPath> = P extends keyof PostAnswers ? PostAnswers[P]
  : P extends `accounts/${AccountsCommand}` ? AccountsAnswer
  : P extends `examiner/${infer C extends ExaminerCommand}` ? Done<ExaminerAnswers[C]> : Answer;

// The answers of the GET commands read by the pages.
interface GetAnswers {
  about: Answer & { title?: string; line?: string; memory?: string; disk?: string };
  macros: Answer & { text?: string };
  bans: Answer & { bans?: BanRow[] };
  files: Answer & { path?: string; entries?: DirEntry[] };
  "accounts/dirs": Answer & { path?: string; entries?: DirEntry[] };
  "accounts/mask": Answer & { valid?: boolean };
  "messages/file": Answer & { file?: string; text?: string };
}
export type GetAnswer<P extends GetPath> = P extends keyof GetAnswers ? GetAnswers[P] : Answer;

// A dialog's data in the answer that opened it ("dialog/open" with its
// name, "report" with "statistics"): the server sends that dialog's fields.
export const dialogData = <K extends keyof DialogData>(_name: K, d: Done<AnyDialogData> | PostAnswer<"report">): DialogData[K] => d as DialogData[K];

export interface DirEntry { name: string; dir?: boolean; path?: string }

// A spy window's data; a connection that is gone is sent as its handle
// and gone, and the page keeps the last data it had.
export interface SpyGone { handle: number; gone: true }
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
  controlTls: string;
  dataTls: string;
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
export type Run = <P extends PostPath>(path: P, body?: PostBody<P>) => Promise<PostAnswer<P> | null>;

let csrf = "";
let clientId = "";

export class SessionEnded extends Error {}

export interface Reply<A = Answer> {
  status: number;
  data: A;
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

// The JSON object the server answered; anything else stands for an error.
async function answer(res: Response): Promise<Reply<Record<string, unknown>>> {
  if (res.status === 401) throw new SessionEnded();
  let data: unknown;
  try {
    data = await res.json();
  } catch {
    data = null;
  }
  if (!isObject(data)) return { status: res.status, data: { error: "The server sent no valid answer." } };
  return { status: res.status, data };
}

async function call<A>(method: "GET" | "POST", path: string, body?: object): Promise<Reply<A>> {
  let r = await answer(await send(method, path, body));
  // The browser's session cookie now names another session (the tabs of a
  // browser share one): take its CSRF value and send the command once more.
  // The server refused the first try before acting on it.
  if (method === "POST" && r.status === 403 && r.data.error === CSRF_REFUSED) {
    await openSession();
    r = await answer(await send(method, path, body));
  }
  // The answer has the fields that its command's type declares.
  return { status: r.status, data: r.data as A };
}

// A GET command's path below /api/ with its query.
function target<P extends GetPath>(path: P, query?: GetQueries[P]): string {
  const q = Object.entries(query ?? {}).map(([k, v]) => `${encodeURIComponent(k)}=${encodeURIComponent(String(v))}`);
  return q.length ? `${path}?${q.join("&")}` : path;
}
// The address of a GET command, for the browser to load itself (a sound).
export const apiUrl = <P extends GetPath>(path: P, query?: GetQueries[P]) => "/api/" + target(path, query);

export const get = <P extends GetPath>(path: P, query?: GetQueries[P]) => call<GetAnswer<P>>("GET", target(path, query));
export const post = <P extends PostPath>(path: P, body?: PostBody<P>) => call<PostAnswer<P>>("POST", path, body);

export async function openSession(): Promise<SessionInfo> {
  const r = await answer(await send("GET", "session"));
  const d = r.data;
  const text = (k: string) => { const v = d[k]; return typeof v === "string" ? v : ""; };
  csrf = text("csrf");
  return { csrf, needsLogin: d.needsLogin === true, welcome: d.welcome === true, product: text("product"), version: text("version"), notice: text("notice"), contact: text("contact") };
}

export function setClientId(id: string) {
  clientId = id;
}

// A message of the WebSocket: "hello", "state", "delta", "spy", "stopped".
export type Push = { type: "hello"; client: string } | { type: "stopped" } | { type: "spy"; spy: SpyInfo | SpyGone } | StatePush | DeltaPush;

export interface UserRow { handle: number; login: string; name: string; state: string }
// tlsFingerprint: the SHA-256 fingerprint of the TLS certificate in service
// (shown, never sent back); empty while TLS is off.
export interface ConsoleValues { CK_PORT: number; CK_IPNAME: string; CK_MAXUSERS: number; CK_MAXANON: number; CK_NOLOGIN: number; CK_NOANON: number; tlsFingerprint: string }
// The parts of the main view that a change sends whole.
export interface ConsoleParts {
  status: { word: string; shown: string };
  displays: { sockets: string; users: string; transfers: string; lostLog: string };
  title: { text: string; tray: "idle" | "busy" | "offline"; tip: string; online: boolean };
  menus: { start: boolean; stop: boolean; whenReady: boolean; andExit: boolean; vfsys: boolean; advanced: boolean };
  switches: { whenReady: boolean; andExit: boolean };
  values: ConsoleValues;
  logLines: number;
}
// The whole state, sent first on every WebSocket.
export interface StatePush extends ConsoleParts {
  type: "state";
  users: UserRow[];
  sortColumn: number;
  log: string[];
  messages: string[];
  product: { name: string; version: string };
}
// What changed since the last message: parts, all rows (with their order)
// or the rows changed and removed, new lines (oldest first), message boxes
// and sounds to play.
export type DeltaPush = Partial<ConsoleParts> & ({ users: UserRow[]; sortColumn: number } | { users?: undefined; sortColumn?: undefined }) & {
  type: "delta";
  upsert?: UserRow[];
  remove?: number[];
  logCleared?: boolean;
  log?: string[];
  messages?: string[];
  boxes?: string[];
  sounds?: string[];
};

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
      // The server's messages have the fields that their type declares.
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
