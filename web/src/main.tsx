// The console's main view: status, counters, System Attributes, the user
// list, the log window and "Messages from the users", menus and toolbar.
import { ComponentChildren, render } from "preact";
import { memo } from "preact/compat";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import {
  Answer, ConsoleParts, ConsoleValues, DialogData, DialogName, GetAnswer, PostAnswer, PostBody, PostPath, Push, Run,
  SessionEnded, SessionInfo, SpyInfo, StatePush, UserRow, apiUrl, connect, dialogData, get, openSession, post,
} from "./api";
import { byteCompare, cutToFit } from "./rules";
import { Amp, MessageBox, Question } from "./ui";
import {
  AboutDialog, KillDialog, LoginDialog, LogOptionsDialog, MacrosDialog, MessageDialog,
  OptionsSheet, SpyPanel, SystemMessagesDialog, TextDialog, WelcomeDialog,
} from "./dialogs";
import { AccountsDialog } from "./accounts";
import { BansDialog } from "./bans";
import { ExaminerDialog } from "./examiner";
import { BugReportDialog, StatReportDialog, openReport } from "./reports";
import "./style.css";

type Row = UserRow;

const COLUMNS = [
  { title: "#", width: 40 },
  { title: "Login", width: 40 },
  { title: "Name", width: 200 },
  { title: "State", width: 77 },
];
const FONT = "11px sans-serif";
const ENDED = "This console session has ended: the server was restarted or has closed the session. Open the console again with the address that the server printed.";

// A line of the log window or of "Messages from the users", numbered as it arrived.
interface Line {
  seq: number;
  text: string;
}
let lineSeq = 0;
const numbered = (texts: string[]): Line[] => texts.map((text) => ({ seq: ++lineSeq, text }));

// A window of lines, newest first. The top is the live edge: a reader who has
// scrolled away from it keeps the line they look at in place while new lines
// arrive above it.
function LineWindow({ id, lines }: { id: string; lines: Line[] }) {
  const ref = useRef<HTMLDivElement>(null);
  const anchor = useRef<{ seq: number; offset: number } | null>(null);
  const remember = () => {
    const el = ref.current;
    anchor.current = null;
    if (!el || el.scrollTop <= 0) return;
    const top = el.getBoundingClientRect().top + el.clientTop;
    for (const c of el.children as HTMLCollectionOf<HTMLElement>) {
      const r = c.getBoundingClientRect();
      if (r.bottom > top) {
        anchor.current = { seq: Number(c.dataset.seq), offset: r.top - top };
        return;
      }
    }
  };
  useLayoutEffect(() => {
    const el = ref.current;
    const a = el && el.scrollTop > 0 ? anchor.current : null; // back at the top: no place to keep
    const c = a && el?.querySelector<HTMLElement>(`[data-seq="${a.seq}"]`);
    if (el && a && c) el.scrollTop += c.getBoundingClientRect().top - (el.getBoundingClientRect().top + el.clientTop) - a.offset;
    remember();
  }, [lines]);
  return (
    <div id={id} class="logwin" ref={ref} onScroll={remember}>
      {lines.map((l) => (
        <div key={l.seq} data-seq={l.seq}>{l.text || "\u00a0"}</div>
      ))}
    </div>
  );
}

// A modeless window over the page (spy windows): placed in a cascade, moved
// by its title bar, never shifting the page under it.
function Floating({ index, children }: { index: number; children: ComponentChildren }) {
  const [pos, setPos] = useState<{ x: number; y: number } | null>(null);
  const ref = useRef<HTMLDivElement>(null);
  const start = (e: PointerEvent) => {
    const el = ref.current;
    if (!el || !(e.target as HTMLElement).classList.contains("dialog-title")) return;
    const r = el.getBoundingClientRect();
    const dx = e.clientX - r.left, dy = e.clientY - r.top;
    const move = (m: PointerEvent) => {
      const x = Math.max(0, Math.min(window.innerWidth - 60, m.clientX - dx));
      const y = Math.max(0, Math.min(window.innerHeight - 24, m.clientY - dy));
      setPos({ x, y });
    };
    const up = () => { window.removeEventListener("pointermove", move); window.removeEventListener("pointerup", up); };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
    e.preventDefault();
  };
  const style = pos ? { left: pos.x, top: pos.y } : { right: 16 + (index % 8) * 28, top: 90 + (index % 8) * 28 };
  return <div class="floating" ref={ref} style={style} onPointerDown={start}>{children}</div>;
}

const two = (n: number) => String(n).padStart(2, "0");
const clock = (d: Date) => `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
const rowKey = (r: Row, c: number) => (c === 0 ? String(r.handle).padStart(5, "0") : c === 1 ? r.login : c === 2 ? r.name : r.state);

// One cell per column, cut to its width; memoised so that only changed rows redraw.
const UserRowView = memo(function UserRowView(p: { row: Row; selected: boolean; onSelect: (h: number, ev: MouseEvent, ctx: boolean) => void }) {
  const texts = [0, 1, 2, 3].map((c) => rowKey(p.row, c));
  return (
    <tr
      class={p.selected ? "selected" : ""}
      data-handle={p.row.handle}
      onMouseDown={(e) => p.onSelect(p.row.handle, e as MouseEvent, (e as MouseEvent).button === 2)}
      onContextMenu={(e) => e.preventDefault()}
    >
      {texts.map((t, c) => (
        <td title={t} style={{ width: COLUMNS[c].width, maxWidth: COLUMNS[c].width }}>
          {cutToFit(t, COLUMNS[c].width - 4, FONT)}
        </td>
      ))}
    </tr>
  );
});

type Modal =
  | { kind: "kill"; handle: number }
  | { kind: "message"; handle: number }
  | { kind: "options"; data: DialogData["options"] }
  | { kind: "logoptions"; data: DialogData["logoptions"] }
  | { kind: "messages"; data: DialogData["messages"] }
  | { kind: "macros"; text: string }
  | { kind: "about"; data: GetAnswer<"about"> }
  | { kind: "text"; title: string; text: string }
  | { kind: "welcome"; contact: string }
  | { kind: "login" }
  | { kind: "accounts"; data: DialogData["accounts"] }
  | { kind: "examiner"; data: DialogData["examiner"] }
  | { kind: "statreport"; data: DialogData["statreport"] }
  | { kind: "bugreport"; contact: string }
  | { kind: "bans" };

// The state shown: the last state with the changes since, its lines numbered.
type Shown = Omit<StatePush, "log" | "messages"> & { log: Line[]; messages: Line[] };
// The parts that a change replaces whole.
const PARTS = ["status", "displays", "title", "menus", "switches", "values", "logLines"] as const;
function takePart<K extends keyof ConsoleParts>(n: ConsoleParts, m: Partial<ConsoleParts>, k: K) {
  const v = m[k];
  if (v !== undefined) n[k] = v;
}

function App() {
  const [st, setSt] = useState<Shown | null>(null);
  const rows = useRef(new Map<number, Row>());
  const [rowsVersion, setRowsVersion] = useState(0);
  const [sortColumn, setSortColumn] = useState(0);
  const [selected, setSelected] = useState(0);
  const [boxes, setBoxes] = useState<string[]>([]);
  const [question, setQuestion] = useState<{ text: string; answer: (yes: boolean) => void } | null>(null);
  const [modal, setModal] = useState<Modal | null>(null);
  const [spies, setSpies] = useState<Map<number, SpyInfo>>(new Map());
  const [ctxMenu, setCtxMenu] = useState<{ x: number; y: number } | null>(null);
  const [openMenu, setOpenMenu] = useState<string | null>(null);
  const [linkUp, setLinkUp] = useState(false);
  // When the last message came from the server; shown while the link is down.
  const [lastUpdate, setLastUpdate] = useState<Date | null>(null);
  const [ended, setEnded] = useState<string | null>(null);
  const [stopped, setStopped] = useState(false);
  const [session, setSession] = useState<SessionInfo | null>(null);
  const [blinkOn, setBlinkOn] = useState(true);

  const box = (text: string) => setBoxes((b) => [...b, text]);
  const ask = (text: string) => new Promise<boolean>((resolve) => setQuestion({ text, answer: (y) => { setQuestion(null); resolve(y); } }));

  // Runs a command; asks its question and repeats it with the answer.
  async function run<P extends PostPath>(path: P, body?: PostBody<P>): Promise<PostAnswer<P> | null> {
    try {
      const r = await post(path, body);
      const d: Answer = r.data;
      if (r.status >= 400) {
        box(d.error ?? `The command failed (${r.status}).`);
        return null;
      }
      if (d.needsConfirmation) {
        if (await ask(d.question ?? "")) return run(path, { ...body, confirmed: true } as PostBody<P>);
        return null;
      }
      if (d.message) box(d.message);
      return r.data;
    } catch (e) {
      if (e instanceof SessionEnded) setEnded(ENDED);
      else box("The server cannot be reached.");
      return null;
    }
  }

  function onPush(m: Push) {
    setLastUpdate(new Date());
    if (m.type === "state") {
      rows.current = new Map(m.users.map((r) => [r.handle, r]));
      setSortColumn(m.sortColumn);
      setRowsVersion((v) => v + 1);
      setSt({ ...m, log: numbered(m.log), messages: numbered(m.messages) });
      return;
    }
    if (m.type === "stopped") {
      setStopped(true);
      return;
    }
    if (m.type === "spy") {
      const spy = m.spy;
      if (!spy) return;
      setSpies((s) => {
        const last = s.get(spy.handle);
        if (!last) return s;
        const n = new Map(s);
        n.set(spy.handle, spy.gone ? { ...last, gone: true } : spy);
        return n;
      });
      return;
    }
    if (m.type !== "delta") return;
    if (m.users) {
      rows.current = new Map(m.users.map((r) => [r.handle, r]));
      setSortColumn(m.sortColumn);
    }
    for (const r of m.upsert ?? []) rows.current.set(r.handle, r);
    for (const h of m.remove ?? []) rows.current.delete(h);
    if (m.users || m.upsert || m.remove) setRowsVersion((v) => v + 1);
    for (const t of m.boxes ?? []) box(t);
    for (const kind of m.sounds ?? []) new Audio(apiUrl("sound", { kind: String(kind) })).play().catch(() => {});
    setSt((s) => {
      if (!s) return s;
      const n = { ...s };
      for (const k of PARTS) takePart(n, m, k);
      const limit = n.logLines ?? 50;
      if (m.logCleared) n.log = [];
      if (m.log) n.log = [...numbered([...m.log].reverse()), ...n.log].slice(0, limit);
      if (m.messages) n.messages = [...numbered([...m.messages].reverse()), ...n.messages].slice(0, limit);
      return n;
    });
  }

  useEffect(() => {
    openSession()
      .then((s) => {
        setSession(s);
        if (s.needsLogin) setModal({ kind: "login" });
        else start(s);
      })
      .catch(() => setEnded(ENDED));
  }, []);

  function start(s: SessionInfo) {
    connect({
      message: onPush,
      up: () => setLinkUp(true),
      down: () => setLinkUp(false),
      ended: () => setEnded(ENDED),
      needsLogin: () => setModal({ kind: "login" }),
    });
    if (s.welcome) setModal({ kind: "welcome", contact: s.contact });
  }

  // Escape closes an open menu.
  useEffect(() => {
    if (!openMenu && !ctxMenu) return;
    const key = (e: KeyboardEvent) => { if (e.key === "Escape") { setOpenMenu(null); setCtxMenu(null); } };
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  }, [openMenu, ctxMenu]);

  // The status word blinks while offline.
  useEffect(() => {
    const t = window.setInterval(() => setBlinkOn((b) => !b), 700);
    return () => window.clearInterval(t);
  }, []);

  const stale = !!st && !linkUp && !stopped;
  useEffect(() => {
    if (ended) document.title = "Session ended - VIREO";
  }, [ended]);
  useEffect(() => {
    if (!st || ended) return;
    document.title = (stale ? "Disconnected - " : "") + st.title.text;
    const icon = document.getElementById("tray-icon") as HTMLLinkElement | null;
    if (icon) icon.href = `/tray-${st.title.tray}.svg`;
  }, [st?.title, stale]);

  const sorted = useMemo(() => {
    const list = [...rows.current.values()];
    list.sort((a, b) => byteCompare(rowKey(a, sortColumn), rowKey(b, sortColumn)));
    return list;
  }, [rowsVersion, sortColumn]);

  useEffect(() => {
    if (selected && !rows.current.has(selected)) setSelected(0);
  }, [rowsVersion]);

  const onSelect = useMemo(
    () => (h: number, ev: MouseEvent, ctx: boolean) => {
      setSelected(h);
      setCtxMenu(ctx ? { x: ev.clientX, y: ev.clientY } : null);
    },
    [],
  );

  if (ended)
    return (
      <div class="ended" id="ended" role="alert">
        <p>{ended}</p>
        <button id="reload" onClick={() => location.reload()}>Reload</button>
      </div>
    );
  if (stopped) return <div class="ended" id="stopped">The server has stopped. This console is closed.</div>;

  const overlays = (
    <>
      {modal?.kind === "login" && (
        <LoginDialog
          onDone={async (user, password) => {
            const r = await run("login", { user, password });
            if (r?.ok) {
              setModal(null);
              const s = await openSession();
              start(s);
            } else if (!r) {
              setModal(null);
            }
          }}
        />
      )}
      {modal?.kind === "welcome" && <WelcomeDialog contact={modal.contact} onClose={(show) => { setModal(null); if (!show) run("welcome", { show: false }); }} />}
      {modal?.kind === "kill" && (
        <KillDialog onCancel={() => setModal(null)} onKick={(denyIp, disableAccount) => { setModal(null); run("kill", { handle: modal.handle, denyIp, disableAccount }); }} />
      )}
      {modal?.kind === "message" && (
        <MessageDialog onCancel={() => setModal(null)} onSend={(all, text) => { setModal(null); run("message", { handle: modal.handle, all, text }); }} />
      )}
      {modal?.kind === "options" && <OptionsSheet data={modal.data} run={run} box={box} onClose={() => setModal(null)} />}
      {modal?.kind === "logoptions" && <LogOptionsDialog data={modal.data} run={run} ask={ask} onClose={() => setModal(null)} />}
      {modal?.kind === "messages" && <SystemMessagesDialog data={modal.data} run={run} loadMacros={loadMacros} onClose={() => setModal(null)} />}
      {modal?.kind === "macros" && <MacrosDialog text={modal.text} onClose={() => setModal(null)} />}
      {modal?.kind === "about" && <AboutDialog data={modal.data} onClose={() => setModal(null)} />}
      {modal?.kind === "accounts" && <AccountsDialog data={modal.data} run={run} box={box} onClose={() => setModal(null)} />}
      {modal?.kind === "examiner" && <ExaminerDialog data={modal.data} run={run} onClose={() => setModal(null)} />}
      {modal?.kind === "statreport" && <StatReportDialog data={modal.data} run={run} onClose={() => setModal(null)} />}
      {modal?.kind === "bugreport" && <BugReportDialog contact={modal.contact} run={run} onClose={() => setModal(null)} />}
      {modal?.kind === "bans" && <BansDialog run={run} box={box} ended={() => setEnded(ENDED)} onClose={() => setModal(null)} />}
      {modal?.kind === "text" && <TextDialog title={modal.title} text={modal.text} onClose={() => setModal(null)} />}
      {question && <Question text={question.text} onAnswer={question.answer} />}
      {boxes.length > 0 && <MessageBox text={boxes[0]} onClose={() => setBoxes((b) => b.slice(1))} />}
    </>
  );
  if (!st) return <div class="loading">{session?.needsLogin ? "" : "Connecting to the server..."}{overlays}</div>;

  async function openDialog<K extends DialogName>(name: K, show: (data: DialogData[K]) => Modal, extra: { mode?: number } = {}) {
    const d = await run("dialog/open", { name, ...extra });
    if (d?.ok) setModal(show(dialogData(name, d)));
  }
  const accounts = (mode: number) => openDialog("accounts", (data) => ({ kind: "accounts", data }), { mode });
  async function report(name: string) {
    const d = await run("report", { name });
    if (!d?.ok) return;
    if (name === "statistics") setModal({ kind: "statreport", data: dialogData("statreport", d) });
    else if (name === "bug") setModal({ kind: "bugreport", contact: d.contact ?? "" });
    else openReport(d);
  }
  async function loadMacros(): Promise<string | null> {
    try {
      const r = await get("macros");
      if (r.status < 400) return r.data.text ?? "";
      box(r.data.error ?? "");
    } catch (e) {
      if (e instanceof SessionEnded) setEnded(ENDED);
      else box("The server cannot be reached.");
    }
    return null;
  }
  async function showMacros() {
    const text = await loadMacros();
    if (text !== null) setModal({ kind: "macros", text });
  }
  async function flush() {
    const d = await run("vfs/flush");
    if (d?.ok && !d.message) box(vfs ? "The virtual file system has been written to its index files." : "Virtual file system is not running.");
  }
  async function about() {
    const r = await get("about");
    setModal({ kind: "about", data: r.data });
  }
  async function spy(handle: number) {
    const d = await run("spy", { handle });
    const info = d?.ok ? d.spy : undefined;
    if (info) setSpies((s) => new Map(s).set(handle, info));
  }
  function userCommand(cmd: "kill" | "spy" | "edit" | "message") {
    setCtxMenu(null);
    if (!selected) return;
    if (cmd === "kill") setModal({ kind: "kill", handle: selected });
    if (cmd === "message") setModal({ kind: "message", handle: selected });
    if (cmd === "spy") spy(selected);
    if (cmd === "edit") run("edit", { handle: selected, name: rows.current.get(selected)?.name ?? "" }).then((d) => d?.ok && setModal({ kind: "accounts", data: d }));
  }

  const m = st.menus;
  const adv = m.advanced;
  const vfs = m.vfsys;
  // id -> [menu text, tooltip, action, enabled]
  const cmds: Record<string, [string, string, () => void, boolean]> = {
    "1095": ["&Start Service", "Go Online/Offline", () => run("service"), m.start],
    "32801": ["&Stop Service...", "", () => run("service"), m.stop],
    "1": ["E&xit", "Shutdown the server and Exit", async () => { const r = await run("exit"); if (r?.stopped) setStopped(true); }, true],
    "32831": ["&Options...", "Options", () => openDialog("options", (data) => ({ kind: "options", data })), true],
    "32780": ["&Logging...", "", () => openDialog("logoptions", (data) => ({ kind: "logoptions", data })), true],
    "32817": ["Edit &User...", "User Security Properties", () => accounts(0), true],
    "32813": ["Edit &Group...", "Group Security Properties", () => accounts(1), adv],
    "32814": ["Edit &Class", "Class Security Properties", () => accounts(2), adv],
    "32815": ["Edit &Default", "Default Security Properties", () => accounts(3), true],
    "32777": ["Edit &All", "All Security Properties", () => accounts(4), true],
    "1129": ["&Restart", "Restart the Virtual File System", () => run("vfs/restart"), true],
    "32826": ["&Stop", "Stop the Virtual File System", () => run("vfs/stop"), vfs],
    "1130": ["&View...", "Examine the Virtual File System", () => openDialog("examiner", (data) => ({ kind: "examiner", data })), vfs],
    "32830": ["&Flush", "", flush, true],
    "32793": ["User &Access Privileges...", "", () => report("access"), true],
    "32794": ["User Home And Root &Dir...", "", () => report("home"), true],
    "32796": ["User &Paths...", "", () => report("paths"), true],
    "32795": ["Password Pr&operties...", "", () => report("passwords"), true],
    "32805": ["Up Download &Statistics...", "", () => report("statistics"), true],
    "32821": ["&Messages...", "", () => openDialog("messages", (data) => ({ kind: "messages", data })), true],
    "32773": ["Ma&cros...", "", showMacros, true],
    "32833": ["&Clear Log Window", "Clear the Log Window", () => run("clearlog"), true],
    bans: ["&Banned Addresses...", "", () => setModal({ kind: "bans" }), true],
    "32804": ["&Bug Report...", "", () => report("bug"), true],
    "100": ["&About...", "", about, true],
    help1: ["&Contents", "", () => {}, false],
    help2: ["&Search for Help On...", "", () => {}, false],
  };
  const menus: [string, string[]][] = [
    ["&File", ["1095", "32801", "-", "1"]],
    ["&Setup", ["32831", "32780", "-", "32817", "32813", "32814", "32815", "32777"]],
    ["&VfSys", ["1129", "32826", "1130", "32830"]],
    ["&Reports", ["32793", "32794", "32796", "32795", "-", "32805"]],
    ["V&iew", ["32821", "32773", "-", "32833", "-", "bans"]],
    ["&Help", ["help1", "help2", "-", "32804", "100"]],
  ];
  const toolbar = ["1095", "1129", "32826", "1130", "|", "32831", "32777", "|", "|", "32817", "32813", "32814", "32815", "|", "32833", "|", "1"];
  const toolLabel: Record<string, string> = {
    "1095": "Online", "1129": "VfSys Restart", "32826": "VfSys Stop", "1130": "VfSys View", "32831": "Options",
    "32777": "All", "32817": "User", "32813": "Group", "32814": "Class", "32815": "Default", "32833": "Clear Log", "1": "Exit",
  };
  const v = st.values;
  const hasSel = selected > 0 && rows.current.has(selected);

  return (
    <div class={"console" + (stale ? " stale" : "")} onClick={() => { setCtxMenu(null); setOpenMenu(null); }}>
      <nav class="menubar" onMouseLeave={() => setOpenMenu(null)}>
        {menus.map(([title, items]) => (
          <div class="menu">
            <button class="menu-title" onClick={(e) => { e.stopPropagation(); setOpenMenu(openMenu === title ? null : title); }}>
              <Amp text={title} />
            </button>
            {openMenu === title && (
              <div class="menu-items">
                {items.map((id) =>
                  id === "-" ? (
                    <hr />
                  ) : (
                    <button data-cmd={id} disabled={!cmds[id][3]} onClick={(e) => { e.stopPropagation(); setOpenMenu(null); cmds[id][2](); }}>
                      <Amp text={cmds[id][0]} />
                    </button>
                  ),
                )}
              </div>
            )}
          </div>
        ))}
        <span class="tray live" title={st.title.tip} data-tray={st.title.tray} onClick={(e) => { e.stopPropagation(); setOpenMenu(openMenu === "tray" ? null : "tray"); }}>
          <img src={`/tray-${st.title.tray}.svg`} alt="" width={14} height={14} /> {st.title.tip}
          {openMenu === "tray" && (
            <div class="menu-items tray-menu">
              <button data-cmd="tray-service" onClick={(e) => { e.stopPropagation(); setOpenMenu(null); run("service"); }}>
                <Amp text={st.title.online ? "&GoOffline" : "&GoOnline"} />
              </button>
              <button onClick={(e) => { e.stopPropagation(); setOpenMenu(null); cmds["1"][2](); }}>
                <Amp text="E&xit" />
              </button>
            </div>
          )}
        </span>
      </nav>
      {stale && (
        <div class="link-down" id="link-down" role="alert">
          The connection to the server is lost; reconnecting. Everything shown is as of {lastUpdate ? clock(lastUpdate) : "the start"}.
        </div>
      )}
      <div class="toolbar">
        {toolbar.map((id) =>
          id === "|" ? (
            <span class="gap" />
          ) : (
            <button
              data-tool={id}
              title={cmds[id][1]}
              disabled={id !== "1095" && !cmds[id][3]}
              class={id === "1095" && st.title.online ? "pressed" : ""}
              onClick={cmds[id][2]}
            >
              {toolLabel[id]}
            </button>
          ),
        )}
      </div>
      <div class="top">
        <fieldset class="attributes live">
          <legend>System Attributes</legend>
          <Attributes values={v} run={run} />
          <label>
            <input type="checkbox" id="when-ready" checked={st.switches.whenReady} disabled={!m.whenReady} onChange={(e) => run("switches", { whenReady: e.currentTarget.checked })} />
            <Amp text="Go &offline when ready" />
          </label>
          <label>
            <input type="checkbox" id="and-exit" checked={st.switches.andExit} disabled={!m.andExit} onChange={(e) => run("switches", { andExit: e.currentTarget.checked })} />
            <Amp text="and e&xit" />
          </label>
        </fieldset>
        <div class="displays live">
          <div id="status" class={"status" + (st.status.word === "OFFLINE" ? " offline" : "")}>
            {st.status.word === "OFFLINE" ? (blinkOn ? st.status.shown || "OFFLINE" : "\u00a0") : st.status.shown || "\u00a0"}
          </div>
          <div id="sockets">{st.displays.sockets}</div>
          <div id="users">{st.displays.users}</div>
          <div id="transfers">{st.displays.transfers}</div>
          {st.displays.lostLog && <div id="lost-log" class="lost-log" role="alert">{st.displays.lostLog}</div>}
          {stale && <div id="last-update" class="last-update">Last update {lastUpdate ? clock(lastUpdate) : "-"}</div>}
        </div>
      </div>
      <div class="userpane">
        <div class="userlist-box live">
        <table class="userlist" id="userlist">
          <thead>
            <tr>
              {COLUMNS.map((c, i) => (
                <th style={{ width: c.width }} class={sortColumn === i ? "sorted" : ""} onClick={() => { setSortColumn(i); run("sort", { column: i }); }}>
                  {c.title}
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {sorted.map((r) => (
              <UserRowView key={r.handle} row={r} selected={r.handle === selected} onSelect={onSelect} />
            ))}
          </tbody>
        </table>
        </div>
        <div class="userbuttons">
          {(["kill", "spy", "edit", "message"] as const).map((c) => (
            <button id={"btn-" + c} disabled={!hasSel} onClick={() => userCommand(c)}>
              <Amp text={{ kill: "&Kill", spy: "&Spy", edit: "&Edit", message: "&Message" }[c]} />
            </button>
          ))}
        </div>
      </div>
      <div class="logs">
        <div class="pane live">
          <div class="caption">Log</div>
          <LineWindow id="log" lines={st.log} />
        </div>
        <div class="pane live">
          <div class="caption">Messages from the users</div>
          <LineWindow id="usermessages" lines={st.messages} />
        </div>
      </div>
      <div class="spies live">
        {[...spies.entries()].map(([h, info], i) => (
          <Floating key={h} index={i}>
          <SpyPanel
            info={info}
            onClose={() => { post("spy/close", { handle: h }).catch(() => {}); setSpies((s) => { const n = new Map(s); n.delete(h); return n; }); }}
            onXmits={async () => { const d = await run("xmits", { handle: h }); if (d?.ok) setModal({ kind: "text", title: d.title ?? "", text: d.text ?? "" }); }}
            onKill={() => setModal({ kind: "kill", handle: h })}
          />
          </Floating>
        ))}
      </div>
      {ctxMenu && hasSel && (
        <div class="context" style={{ left: ctxMenu.x, top: ctxMenu.y }} id="context-menu">
          {(["kill", "spy", "edit", "message"] as const).map((c) => (
            <button onClick={(e) => { e.stopPropagation(); userCommand(c); }}>
              <Amp text={{ kill: "&Kill...", spy: "&Spy...", edit: "&Edit...", message: "&Message..." }[c]} />
            </button>
          ))}
        </div>
      )}
      {overlays}
    </div>
  );
}

// The six System Attributes, edited in place; every valid change sends all six.
function Attributes({ values, run }: { values: ConsoleValues; run: Run }) {
  const [f, setF] = useState({ port: String(values.CK_PORT), ip: values.CK_IPNAME, max: String(values.CK_MAXUSERS), anon: String(values.CK_MAXANON) });
  const [err, setErr] = useState("");
  const focused = useRef(false);
  useEffect(() => {
    if (!focused.current) setF({ port: String(values.CK_PORT), ip: values.CK_IPNAME, max: String(values.CK_MAXUSERS), anon: String(values.CK_MAXANON) });
  }, [values]);
  const timer = useRef<number>();
  function send(n: typeof f, noLogin: number | boolean = values.CK_NOLOGIN, noAnon: number | boolean = values.CK_NOANON) {
    const num = (s: string) => (/^\d+$/.test(s) ? Number(s) : NaN);
    const port = num(n.port), max = num(n.max), anon = num(n.anon);
    if (!(port >= 1 && port <= 65535)) return setErr("The port must be a number from 1 to 65535.");
    if (!(max >= 0 && max <= 65535)) return setErr("Max Users must be a number from 0 to 65535.");
    if (!(anon >= 0 && anon <= 65535)) return setErr("Anon. must be a number from 0 to 65535.");
    if (n.ip.length < 1 || n.ip.length > 30) return setErr("The IP name must have 1 to 30 characters.");
    setErr("");
    run("values", { CK_PORT: port, CK_IPNAME: n.ip, CK_MAXUSERS: max, CK_MAXANON: anon, CK_NOLOGIN: noLogin ? 1 : 0, CK_NOANON: noAnon ? 1 : 0 });
  }
  function edit(key: keyof typeof f, value: string) {
    const n = { ...f, [key]: value };
    setF(n);
    window.clearTimeout(timer.current);
    timer.current = window.setTimeout(() => send(n), 400);
  }
  const field = (key: keyof typeof f, id: string, label: string, size: number, maxLength?: number) => (
    <label>
      <Amp text={label} />
      <input id={id} size={size} maxLength={maxLength} value={f[key]}
        onFocus={() => (focused.current = true)}
        onBlur={() => (focused.current = false)}
        onInput={(e) => edit(key, e.currentTarget.value)} />
    </label>
  );
  return (
    <div class="attr-fields">
      {field("ip", "ipname", "IP name", 22, 30)}
      {field("port", "port", "Port", 6)}
      {field("max", "maxusers", "Max &Users", 6)}
      {field("anon", "maxanon", "&Anon.", 6)}
      <label>
        <input type="checkbox" id="nologin" checked={!!values.CK_NOLOGIN} onChange={(e) => send(f, e.currentTarget.checked, values.CK_NOANON)} />
        <Amp text="&Deny all logins (except for administrator)" />
      </label>
      <label>
        <input type="checkbox" id="noanon" checked={!!values.CK_NOANON} onChange={(e) => send(f, values.CK_NOLOGIN, e.currentTarget.checked)} />
        <Amp text="&No anonymous logins" />
      </label>
      {values.tlsFingerprint && (
        <label>
          TLS SHA-256
          <input id="tls-fingerprint" readOnly size={22} value={values.tlsFingerprint} title={values.tlsFingerprint} />
        </label>
      )}
      {err && <div class="field-error" id="attr-error">{err}</div>}
    </div>
  );
}

render(<App />, document.getElementById("app")!);
