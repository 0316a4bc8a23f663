// The console's dialogs: Kill, Message, Spy, About, Welcome, Login, the
// options sheet with its ten pages (the TLS page in tls_page.tsx), "Log Options", "System Messages" and
// "Macros in system files", and the server-side file picker for sounds.
import { useState } from "preact/hooks";
import { DialogData, DirEntry, GetAnswer, LogFilter, LogOptionValues, NetworkNumberKey, NetworkTextKey, NetworkValues, Run, SiteEntry, SpyInfo, TlsOptionValues, get } from "./api";
import { Options, applyGeneralRules, applyVfsRules, joinClasses, siteChoices } from "./rules";
import { TlsPage } from "./tls_page";
import { Amp, Dialog } from "./ui";

export function KillDialog(p: { onKick: (denyIp: boolean, disable: boolean) => void; onCancel: () => void }) {
  const [deny, setDeny] = useState(false);
  const [disable, setDisable] = useState(false);
  return (
    <Dialog title="Kill User" id="kill" buttons={<><button id="kick" class="default" onClick={() => p.onKick(deny, disable)}><Amp text="&Kick!" /></button><button data-cancel onClick={p.onCancel}><Amp text="&Cancel" /></button></>}>
      <p>Do you really want to kick this user off? Any current file transfers will be aborted.</p>
      <label><input type="checkbox" id="kill-deny" checked={deny} onChange={(e) => setDeny(e.currentTarget.checked)} /><Amp text="&Deny this user to log in from this IP number in the future." /></label>
      <label><input type="checkbox" id="kill-disable" checked={disable} onChange={(e) => setDisable(e.currentTarget.checked)} /><Amp text="Disable this user &account." /></label>
    </Dialog>
  );
}

export function MessageDialog(p: { onSend: (all: boolean, text: string) => void; onCancel: () => void }) {
  const [all, setAll] = useState(false);
  const [text, setText] = useState("");
  return (
    <Dialog title="Send message to User" id="message" buttons={<><button id="message-ok" class="default" disabled={!text} onClick={() => p.onSend(all, text)}>OK</button><button data-cancel onClick={p.onCancel}>Cancel</button></>}>
      <fieldset><legend>Send to</legend>
        <label><input type="radio" name="sendto" checked={!all} onChange={() => setAll(false)} />Selected user</label>
        <label><input type="radio" name="sendto" id="sendto-all" checked={all} onChange={() => setAll(true)} />All users</label>
      </fieldset>
      <textarea id="message-text" rows={4} cols={50} value={text} onInput={(e) => setText(e.currentTarget.value)} />
    </Dialog>
  );
}

export function SpyPanel(p: { info: SpyInfo; onClose: () => void; onXmits: () => void; onKill: () => void }) {
  const i = p.info;
  const rows: [string, string][] = [["User", i.user], ["VfSys", i.vfsys], ["DOS", i.dos], ["Command", i.command], ["Idle time", i.idleTime], ["Pending Message(s)", i.pending], ["IP Number:", i.ipNumber], ["IP Name:", i.ipName], ["Control connection", i.controlTls], ["Data connection", i.dataTls]];
  return (
    <Dialog modeless title={i.title + (i.gone ? " (gone)" : "")} id="spy" buttons={<><button onClick={p.onClose}>Close</button><button disabled={i.gone} onClick={p.onXmits}>File xmits</button><button disabled={i.gone} onClick={p.onKill}>Kill</button></>}>
      <table class="spy">{rows.map(([k, v]) => <tr><th>{k}</th><td class={k === "IP Number:" ? "address" : undefined} title={v}>{v}</td></tr>)}</table>
      <div class="caption">File Transfers</div>
      <ul class="transfers">{(i.transfers ?? []).map((t) => <li title={t}>{t}</li>)}</ul>
    </Dialog>
  );
}

export function TextDialog(p: { title: string; text: string; onClose: () => void }) {
  return (
    <Dialog title={p.title} id="text" wide buttons={<button class="default" data-cancel onClick={p.onClose}>Close</button>}>
      <textarea readOnly rows={16} cols={80} value={p.text} />
    </Dialog>
  );
}

export function MacrosDialog(p: { text: string; onClose: () => void }) {
  return (
    <Dialog title="Macros in system files" id="macros" wide buttons={<button id="macros-close" class="default" data-cancel onClick={p.onClose}>Close</button>}>
      <textarea readOnly rows={16} cols={80} value={p.text} />
    </Dialog>
  );
}

export function AboutDialog(p: { data: GetAnswer<"about">; onClose: () => void }) {
  const d = p.data;
  return (
    <Dialog title={d.title ?? ""} id="about" buttons={<button class="default" data-cancel onClick={p.onClose}>OK</button>}>
      <p>{d.line}</p>
      <p>{d.memory}</p>
      <p>{d.disk}</p>
      <p>FTP daemon for Win95 and Windows NT</p>
      <p>Written by the VIREO developers.</p>
      <p>"This is my first Windows program. Hello world!"</p>
    </Dialog>
  );
}

export function WelcomeDialog(p: { contact: string; onClose: (show: boolean) => void }) {
  const [show, setShow] = useState(true);
  return (
    <Dialog title="Welcome message" id="welcome" buttons={<button class="default" data-cancel onClick={() => p.onClose(show)}>OK</button>}>
      <p>This is an early test release of VIREO. It may misbehave, and it should not be used on a production site yet.</p>
      <p>Your comments and bug reports are welcome: write to {p.contact}.</p>
      <p>New releases are published together with the source of VIREO; every release is free.</p>
      <label><input type="checkbox" checked={show} onChange={(e) => setShow(e.currentTarget.checked)} />Show Startup Banner</label>
    </Dialog>
  );
}

export function LoginDialog(p: { onDone: (user: string, password: string) => void }) {
  const [user, setUser] = useState("");
  const [password, setPassword] = useState("");
  const done = () => { const pw = password; setPassword(""); p.onDone(user, pw); };
  return (
    <Dialog title="Login" id="login" buttons={<><button id="login-ok" class="default" onClick={done}>OK</button><button data-cancel onClick={done}>Cancel</button></>}>
      <p>The server's system console is password protected. Please log in as a user with System Administrator privilegies.</p>
      <label>User <input id="login-user" value={user} onInput={(e) => setUser(e.currentTarget.value)} autoComplete="username" /></label>
      <label>Password <input id="login-password" type="password" value={password} onInput={(e) => setPassword(e.currentTarget.value)} autoComplete="current-password" /></label>
    </Dialog>
  );
}

// ----- options sheet -----

const PAGES = ["General Options", "File System Options", "Virtual File System Options", "SITE commands", "FTP Options", "Server Name", "System Priority", "Sounds", "Network", "TLS"];
const TLS_PAGE = PAGES.indexOf("TLS");

function Check(p: { o: Options; k: string; label: string; disabled?: boolean; set: (o: Options) => void; rule?: (o: Options) => Options }) {
  return (
    <label class={p.disabled ? "disabled" : ""}>
      <input type="checkbox" data-key={p.k} checked={!!p.o[p.k]} disabled={p.disabled}
        onChange={(e) => { const n = { ...p.o, [p.k]: e.currentTarget.checked ? 1 : 0 }; p.set(p.rule ? p.rule(n) : n); }} />
      {p.label}
    </label>
  );
}

function Radio(p: { o: Options; k: string; value: number; label: string; set: (o: Options) => void }) {
  return (
    <label><input type="radio" name={p.k} data-key={p.k} value={p.value} checked={Number(p.o[p.k]) === p.value} onChange={() => p.set({ ...p.o, [p.k]: p.value })} />{p.label}</label>
  );
}

function Text(p: { o: Options; k: string; set: (o: Options) => void; size?: number }) {
  return <input data-key={p.k} size={p.size ?? 50} maxLength={259} value={String(p.o[p.k] ?? "")} onInput={(e) => p.set({ ...p.o, [p.k]: e.currentTarget.value })} />;
}

export function OptionsSheet(p: { data: DialogData["options"]; run: Run; box: (t: string) => void; onClose: () => void }) {
  const [o, setO] = useState<Options>(applyVfsRules(applyGeneralRules(p.data.options)));
  const [site, setSite] = useState<SiteEntry[]>(p.data.site);
  const [tls, setTls] = useState<TlsOptionValues>(p.data.tls);
  const [page, setPage] = useState(0);
  const [picker, setPicker] = useState<string | null>(null);
  const [net, setNet] = useState<NetworkValues>(p.data.network);
  const ok = async () => {
    const r = await p.run("options", { options: o, site: site.map((e) => ({ verb: e.verb, classes: e.classes })), network: net, tls });
    if (r?.ok && r.tlsRestart.length) p.box("Saved. These TLS settings take effect at the next start: " + r.tlsRestart.join(", ") + ".");
    if (r?.ok) p.onClose();
  };
  const cancel = async () => { await p.run("dialog/close", { name: "options" }); p.onClose(); };
  const general = (n: Options) => applyGeneralRules(n);
  return (
    <Dialog title="Options" id="options" wide buttons={<><button id="options-ok" class="default" onClick={ok}>OK</button><button id="options-cancel" data-cancel onClick={cancel}>Cancel</button></>}>
      <div class="tabs" role="tablist">{PAGES.map((t, i) => <button role="tab" class={i === page ? "active" : ""} onClick={() => setPage(i)}>{t}</button>)}</div>
      <div class="page" data-page={PAGES[page]}>
        {page === 0 && (<>
          <fieldset><legend>Startup Options</legend>
            <Check o={o} k="Go Online" label="Go Online when started" set={setO} rule={general} />
            <Check o={o} k="Minimize on startup" label="and minimize" disabled={!o["Go Online"]} set={setO} rule={general} />
            <Check o={o} k="Protect Console" label="Protect the console with root account password" disabled={!(o["Go Online"] && o["Minimize on startup"])} set={setO} />
            <Check o={o} k="Show Startup Banner" label="Show welcome dialog" set={setO} />
          </fieldset>
          <fieldset><legend>Shutdown Options</legend>
            <Check o={o} k="Acknowdledge Shutdown" label="Prompt for acknowledge if users are online" set={setO} />
          </fieldset>
          <fieldset><legend>How do you want it?</legend>
            <Radio o={o} k="Advanced mode" value={0} label="Simple. Please hide advanced options." set={setO} />
            <Radio o={o} k="Advanced mode" value={1} label="Advanced. Please enable all options." set={setO} />
          </fieldset>
        </>)}
        {page === 1 && (<>
          <fieldset><legend>Directory message filename</legend><Text o={o} k="Dir message filename" set={setO} /></fieldset>
          <fieldset><legend>User File System</legend>
            <Radio o={o} k="Visual File System Type" value={0} label="UNIX (/c/ftp type paths)" set={setO} />
            <Radio o={o} k="Visual File System Type" value={1} label="DOS/Windows (C:\ftp type paths)" set={setO} />
            <p>This option determines how the user will see the file-paths on the system</p>
          </fieldset>
        </>)}
        {page === 2 && (<>
          <Check o={o} k="Autostart VfSys" label="Start the Virtual File System automatically when going online" set={setO} />
          <Check o={o} k="VfSys Read Trough" label="Read-through" disabled set={setO} />
          <fieldset><legend>Virtual File System Path</legend><Text o={o} k="VfSys Path" set={setO} size={60} /></fieldset>
          <Check o={o} k="Disable Index" label="Disable the .Index.txt and .SysIds.txt files" set={setO} rule={applyVfsRules} />
          <Check o={o} k="Disable Visual File DL Counter" label="Disable output of dolwnload count on files" disabled={!!o["Disable Index"]} set={setO} />
          <Check o={o} k="Disable Recursive LIST" label="Disable recursive directory listings" disabled={!o["Disable Index"]} set={setO} />
          <Check o={o} k="VfSys Map Space" label="Map space characters in filepaths to underscore" set={setO} />
        </>)}
        {page === 3 && <SitePage site={site} setSite={setSite} classes={p.data.classes} />}
        {page === 4 && (
          <fieldset><legend>Response to SYST enquiry</legend>
            <Radio o={o} k="SYST response" value={0} label="Real. Report actual operating system." set={setO} />
            <Radio o={o} k="SYST response" value={1} label="UNIX. Use this to fool Netscape Navigator." set={setO} />
          </fieldset>
        )}
        {page === 5 && (<>
          <fieldset><legend>Name of your server</legend><Text o={o} k="Server Name" set={setO} /></fieldset>
          <fieldset><legend>Email address of system administrator</legend><Text o={o} k="System Email" set={setO} /></fieldset>
        </>)}
        {page === 6 && (
          <fieldset><legend>System Priority</legend>
            {["Realtime", "High", "Normal", "Low"].map((l, i) => <Radio o={o} k="Server Priority" value={i} label={l} set={setO} />)}
            <p>Changes to the priority will take effect the next time the server is started</p>
          </fieldset>
        )}
        {page === 7 && ([["Sound to play when a user logs on", "Login Sound"], ["Sound to play on User Messages", "User Message Sound"], ["Sound to play on important Log events", "Log Event Sound"]].map(([label, key]) => (
          <fieldset><legend>{label}</legend><Text o={o} k={key} set={setO} /> <button data-pick={key} onClick={() => setPicker(key)}>...</button></fieldset>
        )))}
        {page === 8 && <NetworkPage n={net} set={setNet} />}
        {page === TLS_PAGE && <TlsPage t={tls} set={setTls} waiting={p.data.tlsRestart} />}
      </div>
      {picker && <FilePicker box={p.box} onCancel={() => setPicker(null)} onPick={(path) => { setO({ ...o, [picker]: path }); setPicker(null); }} />}
    </Dialog>
  );
}

// Section "Network": passive mode, a load balancer in front, abuse control
// and the connections' time limits, each group with when it takes effect.
function NetworkPage(p: { n: NetworkValues; set: (n: NetworkValues) => void }) {
  const text = (k: NetworkTextKey, size = 40) => (
    <label>{k} <input data-key={k} size={size} maxLength={259} value={p.n[k]} onInput={(e) => p.set({ ...p.n, [k]: e.currentTarget.value })} /></label>
  );
  const num = (k: NetworkNumberKey, hint: string) => (
    <label>{k} <input data-key={k} size={8} value={String(p.n[k])} onInput={(e) => p.set({ ...p.n, [k]: e.currentTarget.value })} /> {hint}</label>
  );
  const check = (k: NetworkNumberKey, label: string) => (
    <label><input type="checkbox" data-key={k} checked={Number(p.n[k]) !== 0} onChange={(e) => p.set({ ...p.n, [k]: e.currentTarget.checked ? 1 : 0 })} />{label}</label>
  );
  return (
    <div class="network">
      <fieldset><legend>Passive mode</legend>
        {text("Passive Ports", 24)}
        <p class="note">Ranges first-last separated by commas, for example 50000-50100; empty: any free port.</p>
        {text("Passive Address", 50)}
        <p class="note">One IPv4 address to announce, or MASK=ADDRESS pairs separated by ";" (first match wins, * for the rest); empty: the address the client connected to. Both are used from the next PASV or EPSV.</p>
      </fieldset>
      <fieldset><legend>Load balancer</legend>
        {text("Proxy Protocol From", 50)}
        <p class="note">Address masks of the proxies whose PROXY header is taken, separated by ";"; empty: off. Used for the next connection.</p>
      </fieldset>
      <fieldset><legend>Abuse control</legend>
        {num("Max Connections Per IP", "0: no limit")}
        {num("Max Connections Per IP Per Minute", "0: no limit")}
        {num("Ban Threshold", "score that bans an address; 0: no bans")}
        {num("Ban Window", "seconds a failed login, refused command or protocol violation counts")}
        {num("Ban Time", "seconds of a first ban; it doubles with every repeat")}
        {check("Ban Loopback", "Ban loopback addresses (127.0.0.0/8, ::1) too")}
        <p class="note">These take effect at once, for the next connection or event.</p>
      </fieldset>
      <fieldset><legend>Connections</legend>
        {num("Login Timeout", "seconds to log in; 0: no limit")}
        {num("Data Timeout", "seconds a transfer may stall; 0: no limit")}
        {check("Classic Reply Codes", "Send the classic reply codes")}
        {check("Keepalive", "TCP keepalive on control connections")}
        {check("IPv6", "Listen on IPv6 as well")}
        {num("IO Threads", "threads that move the bytes of transfers; -1: one per core less one, 0: none, all on the main thread")}
        <p class="note">The time limits and the reply codes take effect at once, keepalive from the next connection, IPv6 the next time the server goes online, IO Threads at the next start.</p>
      </fieldset>
    </div>
  );
}

function SitePage(p: { site: SiteEntry[]; setSite: (s: SiteEntry[]) => void; classes: string[] }) {
  const [verb, setVerb] = useState(0);
  const [auth, setAuth] = useState<string | null>(null);
  const [other, setOther] = useState<string | null>(null);
  const entry = p.site[verb];
  const { authorized, others } = siteChoices(entry.classes, p.classes);
  const update = (names: string[]) => p.setSite(p.site.map((e, i) => (i === verb ? { ...e, classes: joinClasses(names) } : e)));
  return (
    <div class="site">
      <select size={13} id="site-verbs" onChange={(e) => { setVerb(e.currentTarget.selectedIndex); setAuth(null); setOther(null); }}>
        {p.site.map((e, i) => <option selected={i === verb}>{e.verb}</option>)}
      </select>
      <div><div class="caption">Authorized</div>
        <select size={8} id="site-authorized" onChange={(e) => setAuth(e.currentTarget.value)}>{authorized.map((c) => <option selected={c === auth}>{c}</option>)}</select>
      </div>
      <div class="site-buttons">
        <button id="site-add" disabled={!other} onClick={() => { update([...authorized, other!]); setOther(null); }}>{"<<---"}</button>
        <button id="site-remove" disabled={!auth} onClick={() => { update(authorized.filter((c) => c !== auth)); setAuth(null); }}>{"-->>"}</button>
      </div>
      <div><div class="caption">&nbsp;</div>
        <select size={8} id="site-others" onChange={(e) => setOther(e.currentTarget.value)}>{others.map((c) => <option selected={c === other}>{c}</option>)}</select>
      </div>
      <textarea readOnly rows={3} cols={60} id="site-help" value={entry.help.replace(/\r\n/g, "\n")} />
    </div>
  );
}

// "Select Sound File": a small browser of the server's drives.
function FilePicker(p: { onPick: (path: string) => void; onCancel: () => void; box: (t: string) => void }) {
  const [path, setPath] = useState("");
  const [entries, setEntries] = useState<DirEntry[] | null>(null);
  const [filter, setFilter] = useState(".wav");
  const load = async (to: string) => {
    const r = await get("files", { path: to });
    if (r.status >= 400 || r.data.message) return p.box(r.data.error ?? r.data.message ?? "");
    setPath(to);
    setEntries(r.data.entries ?? []);
  };
  if (entries === null) load("");
  const join = (name: string) => (path === "" ? name : path.replace(/\\$/, "") + "\\" + name);
  const up = () => { const i = path.replace(/\\$/, "").lastIndexOf("\\"); load(i <= 2 ? (i < 0 ? "" : path.slice(0, 3) === path ? "" : path.slice(0, 3)) : path.slice(0, i)); };
  return (
    <Dialog title="Select Sound File" id="filepicker" buttons={<button data-cancel onClick={p.onCancel}>Cancel</button>}>
      <div class="caption">{path || "Drives"}</div>
      <ul class="files">
        {path && <li><button onClick={up}>..</button></li>}
        {(entries ?? []).filter((e) => e.dir || filter === "*" || e.name.toLowerCase().endsWith(filter)).map((e) => (
          <li><button data-file={e.name} onClick={() => (e.dir ? load(join(e.name)) : p.onPick(join(e.name)))}>{e.dir && path ? "[" + e.name + "]" : e.name}</button></li>
        ))}
      </ul>
      <select value={filter} onChange={(e) => setFilter(e.currentTarget.value)}>
        <option value=".wav">Wav files (*.wav)</option>
        <option value=".mid">Midi files (*.mid)</option>
        <option value="*">All files (*.*)</option>
      </select>
    </Dialog>
  );
}

// ----- "Log Options" -----

const FILTERS: [LogFilter, string][] = [["LK_DEBUG", "Debug messages"], ["LK_ERRORS", "Error messages"], ["LK_FILEACCESS", "File access"], ["LK_INOUT", "Login/Logout"], ["LK_SECURITY", "Security messages"], ["LK_WARNINGS ", "System Warnings"]];

export function LogOptionsDialog(p: { data: DialogData["logoptions"]; run: Run; ask: (q: string) => Promise<boolean>; onClose: () => void }) {
  const [v, setV] = useState<LogOptionValues>({ ...p.data.values, LK_LOGLINES: String(p.data.values.LK_LOGLINES) });
  const [saved, setSaved] = useState<LogOptionValues>(p.data.values);
  const values = (x: LogOptionValues) => ({ ...x, LK_LOGLINES: /^-?\d+$/.test(String(x.LK_LOGLINES)) ? Number(x.LK_LOGLINES) : x.LK_LOGLINES });
  const leaveDebug = async (key: "LK_DBLOGFILE" | "LK_DBDATALOGFILE", channel: string) => {
    if (!v[key] || v[key] === saved[key]) return;
    const yes = await p.ask(`This option is intended for DEBUG purpose only.\nDo you want to enable DEBUG logging of all data xmittet over the ${channel} channel?`);
    if (!yes) return setV({ ...v, [key]: "" });
    const r = await p.run("logoptions", { values: values(v), keepOpen: true });
    if (r?.ok) setSaved({ ...v });
  };
  const ok = async () => { const r = await p.run("logoptions", { values: values(v) }); if (r?.ok) p.onClose(); };
  const cancel = async () => { await p.run("dialog/close", { name: "logoptions" }); p.onClose(); };
  return (
    <Dialog title="Log Options" id="logoptions" buttons={<><button id="logoptions-ok" class="default" onClick={ok}>OK</button><button data-cancel onClick={cancel}>Cancel</button></>}>
      <fieldset><legend>System Log Filter</legend>
        {FILTERS.map(([k, label]) => <label><input type="checkbox" data-key={k} checked={!!v[k]} onChange={(e) => setV({ ...v, [k]: e.currentTarget.checked ? 1 : 0 })} />{label}</label>)}
      </fieldset>
      <fieldset><legend>Log File</legend><input data-key="LK_LOGFILE" maxLength={255} size={50} value={v.LK_LOGFILE} onInput={(e) => setV({ ...v, LK_LOGFILE: e.currentTarget.value })} /></fieldset>
      <fieldset><legend>(debug) Log all data xmitted over control channel</legend>
        <input data-key="LK_DBLOGFILE" size={50} value={v.LK_DBLOGFILE} onInput={(e) => setV({ ...v, LK_DBLOGFILE: e.currentTarget.value })} onBlur={() => leaveDebug("LK_DBLOGFILE", "control")} />
      </fieldset>
      <fieldset><legend>(debug) Log all data xmitted over data channel</legend>
        <input data-key="LK_DBDATALOGFILE" size={50} value={v.LK_DBDATALOGFILE} onInput={(e) => setV({ ...v, LK_DBDATALOGFILE: e.currentTarget.value })} onBlur={() => leaveDebug("LK_DBDATALOGFILE", "data")} />
      </fieldset>
      <fieldset><legend>Log Lines</legend><input data-key="LK_LOGLINES" size={5} value={v.LK_LOGLINES} onInput={(e) => setV({ ...v, LK_LOGLINES: e.currentTarget.value })} /> 3 - 500</fieldset>
    </Dialog>
  );
}

// ----- "System Messages" -----

export function SystemMessagesDialog(p: { data: DialogData["messages"]; run: Run; loadMacros: () => Promise<string | null>; onClose: () => void }) {
  const [tab, setTab] = useState(0);
  const [file, setFile] = useState<string>(p.data.file);
  const [text, setText] = useState<string>(p.data.text);
  // "Macros" opens the macro list over this dialog, which keeps its text.
  const [macros, setMacros] = useState<string | null>(null);
  const select = async (i: number) => {
    const r = await get("messages/file", { tab: i });
    if (r.status >= 400) return;
    setTab(i);
    setFile(r.data.file ?? "");
    setText(r.data.text ?? "");
  };
  const ok = async () => { const r = await p.run("messages/save", { tab, text }); if (r?.ok) p.onClose(); };
  const cancel = async () => { await p.run("dialog/close", { name: "messages" }); p.onClose(); };
  const showMacros = async () => { const t = await p.loadMacros(); if (t !== null) setMacros(t); };
  return (
    <Dialog title="System Messages" id="messages" wide buttons={<><button id="messages-ok" class="default" onClick={ok}>OK</button><button data-cancel onClick={cancel}>Cancel</button><button id="messages-macros" onClick={showMacros}>Macros</button></>}>
      <div class="tabs" role="tablist">{p.data.tabs.map((t, i) => <button role="tab" class={i === tab ? "active" : ""} onClick={() => select(i)}>{t.label}</button>)}</div>
      <textarea id="message-file-text" rows={14} cols={80} value={text} onInput={(e) => setText(e.currentTarget.value)} />
      <div class="caption" id="message-file-name">{file}</div>
      {macros !== null && <MacrosDialog text={macros} onClose={() => setMacros(null)} />}
    </Dialog>
  );
}
