// The account maintenance window: kind tabs, the name list, the pages of one
// account's working copy, the new-name, new-password and Select Directory
// dialogs. The server holds the working copy; every command sends the
// pages' values and gets the whole view back.
import { useEffect, useRef, useState } from "preact/hooks";
import {
  AccountSecurity, AccountValues, AccountView, AccountsBody, AccountsCommand, CounterKey, DialogData, DirEntry,
  PathEnabling, PathFlags, PathFlagsSent, PathSwitchKey, PathTriKey, PostAnswer, Run, get,
} from "./api";
import { Amp, Dialog } from "./ui";

// A three-state box: 0 clear, 1 set, 2 undefined (indeterminate). A click
// goes undefined -> set -> clear -> undefined, so that granting what a new
// entry leaves undefined takes one click.
export function TriBox(p: { value: number; label: string; id?: string; disabled?: boolean; onChange: (v: number) => void }) {
  const ref = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (ref.current) ref.current.indeterminate = p.value === 2;
  });
  return (
    <label class={p.disabled ? "disabled" : ""}>
      <input ref={ref} type="checkbox" id={p.id} data-tri={p.value} checked={p.value === 1} disabled={p.disabled}
        onClick={(e) => { e.preventDefault(); p.onChange(p.value === 2 ? 1 : p.value === 1 ? 0 : 2); }} />
      {p.label}
    </label>
  );
}

const COUNTERS: [CounterKey, CounterKey][] = [["filesUp", "filesDown"], ["kbUp", "kbDown"], ["failedUp", "failedDown"]];
// The Up/Download Restrictions; "Use Default" only where the window offers it.
const RATIO_DEFAULT = 3;
const RATIO_MODES: [string, number][] = [["&No Restrictions", 0], ["&Session only", 1], ["N&ormal", 2], ["Use &Default", RATIO_DEFAULT]];
const DIRECTIONS: [string, 0 | 1][] = [["Uploads", 0], ["Downloads", 1]];
// The sections of the values that the pages edit field by field.
type Section = Exclude<keyof AccountValues, "loginDisabled">;
const NEW_NAME_CAPTION = ["Name of new user", "Name of new group", "Name of new class", "Name of new default setup"];

export function AccountsDialog(p: { data: DialogData["accounts"]; run: Run; box: (t: string) => void; onClose: () => void }) {
  const [view, setView] = useState<AccountView>(p.data.view);
  const [values, setValues] = useState<AccountValues>(structuredClone(p.data.view.values));
  const [typed, setTyped] = useState<Partial<Record<CounterKey, string>>>({});
  const [page, setPage] = useState<string>(p.data.view.pages[0]);
  const [popup, setPopup] = useState<{ x: number; y: number } | null>(null);
  const [askName, setAskName] = useState<null | "add" | "copy" | "rename">(null);
  const [askPassword, setAskPassword] = useState(false);

  const show = (v: AccountView) => {
    setView(v);
    setValues(structuredClone(v.values));
    setTyped({});
    if (!v.pages.includes(page)) setPage(v.pages[0]);
  };
  const outgoing = (vals: AccountValues = values) => {
    const h = { ...vals.history, typed };
    return { ...vals, history: h };
  };
  const cmd = async (path: AccountsCommand, extra: AccountsBody = {}, vals?: AccountValues) => {
    const d = await p.run(`accounts/${path}`, { values: outgoing(vals), ...extra });
    if (d?.view) show(d.view);
    return d;
  };
  const set = <S extends Section, K extends keyof AccountValues[S]>(section: S, key: K, value: AccountValues[S][K]) => setValues({ ...values, [section]: { ...values[section], [key]: value } });
  // Security boxes run the normalisation on the server at once.
  const setSecurity = <K extends keyof AccountSecurity>(key: K, value: AccountSecurity[K]) => {
    const n = { ...values, security: { ...values.security, [key]: value } };
    setValues(n);
    cmd("take", {}, n);
  };
  const ok = async () => { const d = await cmd("ok"); if (d?.ok) p.onClose(); };
  const cancel = async () => { await p.run("dialog/close", { name: "accounts" }); p.onClose(); };
  const report = async (kind: string) => {
    const d = await p.run("accounts/report", { report: kind });
    if (d?.report) window.open(d.report.url, "_blank");
  };
  const del = () => cmd("delete");
  const named = async (name: string) => {
    const what = askName!;
    setAskName(null);
    const d = await cmd(what, { name });
    if (d?.needsPassword) { setPage(d.view.pages[0]); setAskPassword(true); }
  };
  const v = view;
  const e = v.enable;
  const s = values.security;
  const h = values.history;
  const dis = !e.pages;
  return (
    <Dialog title={v.title} id="accounts" wide buttons={<>
      <button id="acc-ok" class="default" onClick={ok}>OK</button>
      <button id="acc-apply" onClick={() => cmd("apply")}>Apply</button>
      <button id="acc-cancel" data-cancel onClick={cancel}>Cancel</button>
    </>}>
      <div class="tabs" role="tablist" onContextMenu={(ev) => { ev.preventDefault(); setPopup({ x: ev.clientX + 5, y: ev.clientY + 5 }); }}>
        {v.kinds.map((k) => <button role="tab" data-kind={k.kind} class={k.kind === v.kind ? "active" : ""} onClick={() => cmd("kind", { kind: k.kind })}>{k.name}</button>)}
      </div>
      {popup && (
        <div class="menu popup" style={{ left: popup.x, top: popup.y, position: "fixed" }} onMouseLeave={() => setPopup(null)}>
          {v.canAdd && <button data-cmd="acc-add" onClick={() => { setPopup(null); setAskName("add"); }}><Amp text="&Add..." /></button>}
          {v.canAdd && v.shown && <button data-cmd="acc-copy" onClick={() => { setPopup(null); setAskName("copy"); }}><Amp text="&Copy..." /></button>}
          {v.canDelete && <button data-cmd="acc-rename" onClick={() => { setPopup(null); setAskName("rename"); }}><Amp text="&Rename..." /></button>}
          {v.canDelete && <button data-cmd="acc-delete" onClick={() => { setPopup(null); del(); }}><Amp text="&Delete..." /></button>}
        </div>
      )}
      <div class="accounts">
        <div class="acc-left">
          {v.kind !== 3 || v.names.length > 1 ? (
            <select size={12} id="acc-names" onChange={(ev) => cmd("select", { name: ev.currentTarget.value })}>
              {v.names.map((n) => <option value={n} selected={n === v.name}>{n}</option>)}
            </select>
          ) : null}
          <TriBox id="acc-disable" label="Disable (deny login)" value={values.loginDisabled} disabled={dis} onChange={(x) => setValues({ ...values, loginDisabled: x })} />
          <div>
            <button id="acc-add" disabled={!v.canAdd} onClick={() => setAskName("add")}>Add</button>
            <button id="acc-delete" disabled={!v.canDelete} onClick={del}>Delete</button>
          </div>
          <fieldset><legend>Reports</legend>
            <button onClick={() => report("paths")}>Dir Access</button>
            <button onClick={() => report("home")}>Root/Home</button>
            <button onClick={() => report("access")}>Access</button>
          </fieldset>
        </div>
        <div class="acc-right">
          <div class="tabs" role="tablist">{v.pages.map((t) => <button role="tab" data-page={t} class={t === page ? "active" : ""} onClick={() => setPage(t)}>{t}</button>)}</div>
          <fieldset class="page" disabled={dis} data-page={page}>
            {page === "Security" && (<>
              {v.advanced && v.kind === 0 && <label>Belong In Usergroup <select id="acc-group" onChange={(ev) => setSecurity("group", ev.currentTarget.value)}>{v.groups.map((g) => <option selected={g.toLowerCase() === s.group.toLowerCase()}>{g}</option>)}</select></label>}
              {v.advanced && <label>{v.classLabel} <select id="acc-class" onChange={(ev) => setSecurity("class", ev.currentTarget.value)}>{v.classes.map((c) => <option value={c} selected={c.toLowerCase() === s.class.toLowerCase()}>{c}</option>)}</select></label>}
              <fieldset><legend>Password</legend>
                <label><input type="checkbox" id="acc-nopass" checked={!!s.passwordDisabled} disabled={!e.disablePassword} onChange={(ev) => setSecurity("passwordDisabled", ev.currentTarget.checked ? 1 : 0)} /><Amp text="&Disable Password" /></label>
                <button id="acc-changepw" disabled={!e.changePassword} onClick={() => setAskPassword(true)}><Amp text="&Change Password" /></button>
                <label><input type="checkbox" id="acc-email" checked={!!s.useEmail} disabled={!e.useEmail} onChange={(ev) => setSecurity("useEmail", ev.currentTarget.checked ? 1 : 0)} /><Amp text="&Use Email Address " /></label>
                <label><input type="checkbox" id="acc-validate" checked={!!s.validateEmail} disabled={!e.validateEmail} onChange={(ev) => setSecurity("validateEmail", ev.currentTarget.checked ? 1 : 0)} /><Amp text="&Validate Email Address" /></label>
              </fieldset>
              {v.advanced && (
                <fieldset><legend>Up/Download Restrictions</legend>
                  {RATIO_MODES.filter(([, m]) => m !== RATIO_DEFAULT || e.useDefault).map(([l, m]) => (
                    <label><input type="radio" name="ratio" checked={s.ratioMode === m} onChange={() => setSecurity("ratioMode", m)} /><Amp text={l} /></label>
                  ))}
                  <p>Put <input size={4} id="acc-put" disabled={!e.ratioFields} value={s.ratioPut} onInput={(ev) => set("security", "ratioPut", ev.currentTarget.value)} />
                    {" "}for each <input size={4} disabled={!e.ratioFields} value={s.ratioForEach} onInput={(ev) => set("security", "ratioForEach", ev.currentTarget.value)} />
                    {" "}<select disabled={!e.ratioFields} onChange={(ev) => set("security", "ratioUnit", Number(ev.currentTarget.value))}><option value={0} selected={s.ratioUnit === 0}>Files</option><option value={1} selected={s.ratioUnit === 1}>Bytes</option></select> to download</p>
                </fieldset>
              )}
              <fieldset><legend>TLS</legend>
                <TriBox id="acc-requiretls" label="Require TLS (no login in the clear)" value={values.tls.requireTls} onChange={(x) => set("tls", "requireTls", x)} />
                <TriBox id="acc-requireprot" label="Require Protected Data (PROT P)" value={values.tls.requireProtectedData} onChange={(x) => set("tls", "requireProtectedData", x)} />
              </fieldset>
            </>)}
            {page === "History" && (<>
              <table class="history"><tr><th></th><th>Files</th><th>KBytes</th><th>Failed</th></tr>
                {DIRECTIONS.map(([label, i]) => (
                  <tr><th>{label}</th>{COUNTERS.map((pair) => { const k = pair[i]; return (
                    <td><input size={8} data-counter={k} value={k in typed ? typed[k] : h.counters[k]} onInput={(ev) => setTyped({ ...typed, [k]: ev.currentTarget.value })} /></td>); })}</tr>
                ))}
              </table>
              <label>Max idle time in minutes <input size={6} value={h.maxIdle} onInput={(ev) => set("history", "maxIdle", ev.currentTarget.value)} /></label>
              <label>Max simultaneous logins <input size={6} disabled={!e.maxLogins} value={h.maxLogins} onInput={(ev) => set("history", "maxLogins", ev.currentTarget.value)} /></label>
              <label>Logins <input size={8} data-counter="logins" value={"logins" in typed ? typed.logins : h.counters.logins} onInput={(ev) => setTyped({ ...typed, logins: ev.currentTarget.value })} /></label>
              <table><tr><th></th><th>Sequence</th><th>Total</th></tr>
                <tr><th>Failed </th><td><input size={6} data-counter="failedSeq" value={"failedSeq" in typed ? typed.failedSeq : h.counters.failedSeq} onInput={(ev) => setTyped({ ...typed, failedSeq: ev.currentTarget.value })} /></td>
                  <td><input size={6} data-counter="failedTotal" value={"failedTotal" in typed ? typed.failedTotal : h.counters.failedTotal} onInput={(ev) => setTyped({ ...typed, failedTotal: ev.currentTarget.value })} /></td></tr>
                <tr><th>Fail limit</th><td><input size={6} value={h.failLimitSequence} onInput={(ev) => set("history", "failLimitSequence", ev.currentTarget.value)} /></td>
                  <td><input size={6} value={h.failLimitTotal} onInput={(ev) => set("history", "failLimitTotal", ev.currentTarget.value)} /></td></tr>
              </table>
              <textarea readOnly rows={5} cols={50} id="acc-summary" value={h.summary.replace(/\r\n/g, "\n")} />
            </>)}
            {page === "File Access" && <FileAccessPage view={v} cmd={cmd} box={p.box} />}
            {page === "Personal" && (<>
              <label>{values.personal.caption} <input size={40} value={values.personal.fullName} onInput={(ev) => set("personal", "fullName", ev.currentTarget.value)} /></label>
              <label>Memo <textarea rows={6} cols={50} value={values.personal.memo} onInput={(ev) => set("personal", "memo", ev.currentTarget.value)} /></label>
            </>)}
            {page === "Greeting" && (<>
              <label>Personal greeting message <textarea rows={6} cols={50} value={values.greeting.greeting} onInput={(ev) => set("greeting", "greeting", ev.currentTarget.value)} /></label>
              <label><input type="checkbox" checked={!!values.greeting.deleteWhenSent} onChange={(ev) => set("greeting", "deleteWhenSent", ev.currentTarget.checked ? 1 : 0)} />Delete when sent</label>
            </>)}
            {page === "Banned Files" && (<>
              <label>Unwanted files. (One file per line) <textarea rows={8} cols={40} value={values.banned.files} onInput={(ev) => set("banned", "files", ev.currentTarget.value)} /></label>
              <TriBox label="Deny upload of any existent file known by the server" value={values.banned.denyOverwrite} onChange={(x) => set("banned", "denyOverwrite", x)} />
            </>)}
            {page === "Access List" && (<>
              <MaskList label="Masks to ALLOW" id="allow" items={values.access.allow} onChange={(l) => set("access", "allow", l)} />
              <MaskList label="Masks to DENY" id="deny" items={values.access.deny} onChange={(l) => set("access", "deny", l)} />
              <label><input type="checkbox" checked={!!values.access.absolute} disabled={!e.absolute} onChange={(ev) => set("access", "absolute", ev.currentTarget.checked ? 1 : 0)} />Absolute</label>
            </>)}
          </fieldset>
        </div>
      </div>
      {askName && <NewNameDialog caption={askName === "rename" ? "New name" : NEW_NAME_CAPTION[v.kind]} onCancel={() => setAskName(null)} onOk={named} />}
      {askPassword && <PasswordDialog run={p.run} onDone={(d) => { setAskPassword(false); if (d?.view) show(d.view); }} />}
    </Dialog>
  );
}

function NewNameDialog(p: { caption: string; onOk: (name: string) => void; onCancel: () => void }) {
  const [name, setName] = useState("");
  return (
    <Dialog title={p.caption} id="newname" buttons={<><button id="newname-ok" class="default" onClick={() => p.onOk(name)}>OK</button><button data-cancel onClick={p.onCancel}>Cancel</button></>}>
      <label>New name <input id="newname-text" maxLength={31} value={name} onInput={(e) => setName(e.currentTarget.value)} /></label>
    </Dialog>
  );
}

// "New Password": the password goes to the server once and is hashed there.
function PasswordDialog(p: { run: Run; onDone: (d: PostAnswer<"accounts/password"> | null) => void }) {
  const [pw, setPw] = useState("");
  const [verify, setVerify] = useState("");
  const ok = async () => {
    const d = await p.run("accounts/password", { password: pw, verify });
    if (d?.again) { setPw(""); setVerify(""); return; }
    if (d?.message === "Password mismatch. Please try again.") return;
    setPw(""); setVerify("");
    p.onDone(d);
  };
  const cancel = async () => {
    if (pw === "") return p.onDone(await p.run("accounts/password", { cancel: true }));
    p.onDone(null);
  };
  return (
    <Dialog title="New Password" id="password" buttons={<><button id="password-ok" class="default" onClick={ok}>OK</button><button id="password-cancel" data-cancel onClick={cancel}>Cancel</button></>}>
      <label>New Password <input id="password-new" type="password" maxLength={16} autoComplete="new-password" value={pw} onInput={(e) => setPw(e.currentTarget.value)} /></label>
      <label>Verify Password <input id="password-verify" type="password" maxLength={16} autoComplete="new-password" value={verify} onInput={(e) => setVerify(e.currentTarget.value)} /></label>
    </Dialog>
  );
}

function MaskList(p: { label: string; id: string; items: string[]; onChange: (l: string[]) => void }) {
  const [rule, setRule] = useState("");
  const [valid, setValid] = useState(false);
  const [sel, setSel] = useState<string | null>(null);
  const check = async (t: string) => {
    setRule(t);
    setValid(false);
    const r = await get("accounts/mask", { text: t });
    setValid(!!r.data.valid);
  };
  return (
    <fieldset><legend>{p.label}</legend>
      <label>Rule <input id={"mask-" + p.id} value={rule} onInput={(e) => check(e.currentTarget.value)} /></label>
      <button id={"mask-add-" + p.id} disabled={!valid || rule === ""} onClick={() => { p.onChange([...p.items, rule].sort()); setRule(""); setValid(false); }}>{"Add -->"}</button>
      <button disabled={sel === null} onClick={() => { p.onChange(p.items.filter((i) => i !== sel)); setSel(null); }}>{"Delete <--"}</button>
      <select size={5} onChange={(e) => setSel(e.currentTarget.value)}>{p.items.map((i) => <option selected={i === sel}>{i}</option>)}</select>
    </fieldset>
  );
}

const FILE_BOXES: [PathTriKey, string][] = [["read", "Read"], ["write", "Write"], ["delete", "Delete"], ["execute", "Execute"]];
const DIR_BOXES: [PathTriKey, string, keyof PathEnabling][] = [["list", "List (dir)", "list"], ["create", "Create", "createRemove"], ["remove", "Remove", "createRemove"]];
// An entry with DENY shows these cleared.
const HIDDEN_BY_DENY: PathSwitchKey[] = ["root", "home", "map"];
const SPECIAL: [PathSwitchKey, string][] = [["deny", "DENY"], ["root", "Root"], ["home", "Home"], ["map", "Mapping"], ["recursive", "Recursive"]];

// "File Access": every change acts on the record at once.
function FileAccessPage(p: { view: AccountView; cmd: (path: AccountsCommand, extra?: AccountsBody) => Promise<PostAnswer<`accounts/${AccountsCommand}`> | null>; box: (t: string) => void }) {
  const paths = p.view.paths;
  const [sel, setSel] = useState<string | null>(null);
  const [alias, setAlias] = useState("");
  const [picker, setPicker] = useState(false);
  const entry = paths.find((e) => e.path === sel) ?? null;
  useEffect(() => { setAlias(entry?.alias ?? ""); }, [entry?.alias, sel]);
  const setFlags = (flags: PathFlagsSent) => sel && p.cmd("path/set", { path: sel, flags });
  const select = async (path: string) => {
    if (entry && alias !== entry.alias) await p.cmd("path/set", { path: entry.path, flags: { alias } });
    setSel(path);
  };
  const en: Partial<PathEnabling> = entry?.enable ?? {};
  const f: Partial<PathFlags> = entry?.flags ?? {};
  return (
    <div class="fileaccess">
      <div>
        <div class="caption">Path</div>
        <select size={10} id="fa-paths" onChange={(e) => select(e.currentTarget.value)}>
          {paths.map((e) => <option value={e.path} selected={e.path === sel}>{e.path}</option>)}
        </select>
        <div>
          <button id="fa-add" onClick={() => setPicker(true)}>Add</button>
          <button id="fa-path-delete" disabled={!entry || !en.delete} onClick={async () => { await p.cmd("path/delete", { path: sel ?? "" }); setSel(null); }}>Delete</button>
        </div>
        <label>Alias <input id="fa-alias" value={entry && !f.deny && !f.root ? alias : ""} disabled={!en.alias} onInput={(e) => setAlias(e.currentTarget.value)} onBlur={() => entry && alias !== entry.alias && setFlags({ alias })} /></label>
      </div>
      <fieldset><legend>Files</legend>
        {FILE_BOXES.map(([k, l]) => <TriBox id={"fa-" + k} label={l} value={entry ? entry.flags[k] : 0} disabled={!en.files} onChange={(x) => setFlags({ [k]: x })} />)}
      </fieldset>
      <fieldset><legend>Directories</legend>
        {DIR_BOXES.map(([k, l, g]) => <TriBox id={"fa-" + k} label={l} value={entry ? entry.flags[k] : 0} disabled={!en[g]} onChange={(x) => setFlags({ [k]: x })} />)}
      </fieldset>
      <fieldset><legend>Special</legend>
        {SPECIAL.map(([k, l]) => (
          <label><input type="checkbox" id={"fa-" + k} checked={!!f[k] && !(f.deny && HIDDEN_BY_DENY.includes(k))} disabled={!en[k]} onChange={(e) => setFlags({ [k]: e.currentTarget.checked, alias })} />{l}</label>
        ))}
      </fieldset>
      {picker && <DirPicker vfs={p.view.vfs} box={p.box} onCancel={() => setPicker(false)} onPick={async (path) => { setPicker(false); const d = await p.cmd("path/add", { path }); if (d?.ok) setSel(d.view.paths.find((e) => e.path.toLowerCase() === path.toLowerCase())?.path ?? null); }} />}
    </div>
  );
}

// "Select Directory": browses the server's directories with the edited
// account's rights; a path can also be typed.
function DirPicker(p: { vfs: boolean; onPick: (path: string) => void; onCancel: () => void; box: (t: string) => void }) {
  const [path, setPath] = useState<string>("");
  const [typed, setTyped] = useState<string>(p.vfs ? "\\" : "C:\\");
  const [entries, setEntries] = useState<DirEntry[] | null>(null);
  const load = async (to: string) => {
    const r = await get("accounts/dirs", { path: to });
    if (r.status >= 400 || r.data.message) return p.box(r.data.error ?? r.data.message ?? "");
    setPath(r.data.path ?? "");
    if (r.data.path) setTyped(r.data.path);
    setEntries(r.data.entries ?? []);
  };
  useEffect(() => { load(""); }, []);
  return (
    <Dialog title="Select Directory" id="dirpicker" buttons={<><button id="dir-ok" class="default" disabled={!typed} onClick={() => p.onPick(typed)}>OK</button><button data-cancel onClick={p.onCancel}>Cancel</button></>}>
      <input id="dir-path" size={50} maxLength={259} value={typed} onInput={(e) => setTyped(e.currentTarget.value)} />
      <ul class="files">
        {path && <li><button onClick={() => load("")}>..</button></li>}
        {(entries ?? []).map((e) => <li><button data-dir={e.name} onClick={() => load(e.path ?? "")}>{"[" + e.name + "]"}</button></li>)}
      </ul>
    </Dialog>
  );
}
