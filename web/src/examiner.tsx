// "Examine virtual file system": the tree, loaded a level at a time, and the
// values of the selected entry. Items are named by their path of names; an
// item the server cannot resolve any more is dropped from the view.
import type { JSX } from "preact";
import { useState } from "preact/hooks";
import { Answer, DialogData, ExaminerInfo, ExaminerItem, Run } from "./api";
import { Amp, Dialog } from "./ui";

type Path = string[];
const key = (p: Path) => JSON.stringify(p);

// The twelve images (6 and 7 unused): folders collapsed, with comment,
// expanded; files, with comment. Those with a write bit are drawn in red.
const ICONS: Record<number, string> = { 0: "▭", 1: "▤", 2: "▽", 3: "▽", 4: "▭", 5: "▤", 8: "▯", 9: "▥", 10: "▯", 11: "▥" };
const BITS: [string, number[]][] = [["Read", [0o400, 0o40, 0o4]], ["Write", [0o200, 0o20, 0o2]], ["Exec", [0o100, 0o10, 0o1]]];

export function ExaminerDialog(p: { data: DialogData["examiner"]; run: Run; onClose: () => void }) {
  const [levels, setLevels] = useState<Map<string, ExaminerItem[]>>(new Map());
  const [open, setOpen] = useState<Set<string>>(new Set());
  const [items, setItems] = useState<Map<string, ExaminerItem>>(new Map([[key([]), p.data.root]]));
  const [sel, setSel] = useState<Path | null>(null);
  const [info, setInfo] = useState<ExaminerInfo | null>(null);
  const [comment, setComment] = useState("");
  const [source, setSource] = useState<Path | null>(null);
  const [menu, setMenu] = useState<{ x: number; y: number; path: Path } | null>(null);
  const [status, setStatus] = useState("");

  const drop = (path: Path) => {
    const k = key(path);
    setItems((m) => { const n = new Map(m); n.delete(k); return n; });
    const parent = key(path.slice(0, -1));
    setLevels((l) => { const n = new Map(l); n.set(parent, (n.get(parent) ?? []).filter((i) => i.name !== path[path.length - 1])); return n; });
    if (sel && key(sel) === k) { setSel(null); setInfo(null); }
  };
  // A refused command whose item is gone removes the item.
  const checked = <A extends Answer>(path: Path, d: A | null) => {
    if (d && !d.ok && d.message === "Internal Error. Failed to resolve item.") drop(path);
    return d;
  };
  const loadLevel = async (path: Path) => {
    const d = checked(path, await p.run("examiner/level", { path }));
    if (!d?.ok) return;
    setLevels((l) => new Map(l).set(key(path), d.items));
    setItems((m) => { const n = new Map(m); for (const i of d.items) n.set(key([...path, i.name]), i); return n; });
  };
  const toggle = (path: Path) => {
    const k = key(path);
    const n = new Set(open);
    if (n.has(k)) n.delete(k);
    else { n.add(k); if (!levels.has(k)) loadLevel(path); }
    setOpen(n);
  };
  const showInfo = (path: Path, d: ExaminerInfo) => {
    setInfo(d);
    setComment(d.comment);
    setItems((m) => new Map(m).set(key(path), d.item));
  };
  const select = async (path: Path) => {
    setSel(path);
    const d = checked(path, await p.run("examiner/select", { path }));
    if (d?.ok) showInfo(path, d);
  };
  const bits = async (mode: number, dupe: boolean, free: boolean) => {
    if (!sel) return;
    const d = checked(sel, await p.run("examiner/bits", { path: sel, mode, dupe, free }));
    if (d?.ok) showInfo(sel, d);
  };
  const setCommentText = async (text: string) => {
    setComment(text);
    if (!sel) return;
    const d = checked(sel, await p.run("examiner/comment", { path: sel, text }));
    if (d?.ok) { setInfo(d); setItems((m) => new Map(m).set(key(sel), d.item)); }
  };
  const choose = async (what: "owner" | "class", name: string) => {
    if (!sel) return;
    const d = checked(sel, await p.run(`examiner/${what}`, { path: sel, name }));
    if (d?.ok) showInfo(sel, d);
  };
  const rightClick = async (ev: MouseEvent, path: Path) => {
    ev.preventDefault();
    await select(path);
    if (source) {
      const src = source;
      setSource(null);
      setStatus("");
      const d = await p.run("examiner/link", { path: src, dir: path });
      if (d?.ok && levels.has(key(path))) loadLevel(path);
      return;
    }
    const item = items.get(key(path));
    if (!item || item.shortcut) return;
    setMenu({ x: ev.clientX, y: ev.clientY, path });
  };
  const createLink = (path: Path | null) => {
    setMenu(null);
    if (!path) return p.run("examiner/select", { path: null });
    setSource(path);
    setStatus("Select an item to link to and press the right mouse button.");
  };
  const unlink = async (path: Path) => {
    setMenu(null);
    const d = checked(path, await p.run("examiner/unlink", { path }));
    if (d?.ok) drop(path);
  };
  const close = async () => { await p.run("dialog/close", { name: "examiner" }); p.onClose(); };

  const node = (path: Path, depth: number): JSX.Element | null => {
    const k = key(path);
    const item = items.get(k);
    if (!item) return null;
    const expanded = open.has(k);
    const icon = expanded && item.dir ? item.iconOpen : item.icon;
    return (
      <li>
        <span class={"item" + (sel && key(sel) === k ? " selected" : "")} data-item={path.join("\\") || "VfSys-->Root"} data-icon={icon}
          onClick={() => select(path)} onContextMenu={(e) => rightClick(e as MouseEvent, path)}>
          {item.children ? <button class="twist" onClick={(e) => { e.stopPropagation(); toggle(path); }}>{expanded ? "−" : "+"}</button> : <span class="twist" />}
          <span class={"icon icon-" + icon}>{ICONS[icon]}</span> <span class="label">{path.length ? item.name : "VfSys-->Root"}</span>
        </span>
        {expanded && <ul>{(levels.get(k) ?? []).map((c) => node([...path, c.name], depth + 1))}</ul>}
      </li>
    );
  };
  const mode = info?.mode ?? 0;
  const bitsOn = !!info?.enableBits;
  return (
    <Dialog title="Examine virtual file system" id="examiner" wide buttons={<button id="examiner-close" class="default" data-cancel onClick={close}>Close</button>}>
      <div class="examiner">
        <ul class="tree">{node([], 0)}</ul>
        <div>
          <label>Comment <input id="ex-comment" size={50} maxLength={125} disabled={!info} value={comment} onInput={(e) => setCommentText(e.currentTarget.value)} /></label>
          <label>Real Path <input id="ex-realpath" size={50} readOnly value={info?.realPath ?? ""} /></label>
          <fieldset><legend>Permissions</legend>
            <table><tr><th></th><th>User</th><th>Class</th><th>All</th></tr>
              {BITS.map(([row, masks]) => (
                <tr><th>{row}</th>{masks.map((m) => (
                  <td><input type="checkbox" data-bit={m.toString(8)} disabled={!bitsOn} checked={(mode & m) !== 0}
                    onChange={(e) => bits(e.currentTarget.checked ? mode | m : mode & ~m, !!info?.dupe, !!info?.free)} /></td>
                ))}</tr>
              ))}
            </table>
          </fieldset>
          <label>Belongs to User <input list="ex-users" id="ex-owner" disabled={!bitsOn} value={info?.owner ?? ""} onChange={(e) => choose("owner", e.currentTarget.value)} /></label>
          <datalist id="ex-users">{(info?.users ?? p.data.users).map((u) => <option value={u} />)}</datalist>
          <label>Belongs to Class <input list="ex-classes" id="ex-class" disabled={!bitsOn} value={info?.class ?? ""} onChange={(e) => choose("class", e.currentTarget.value)} /></label>
          <datalist id="ex-classes">{(info?.classes ?? p.data.classes).map((c) => <option value={c} />)}</datalist>
          <label><input type="checkbox" id="ex-dupe" disabled={!info?.enableFlags} checked={!!info?.dupe} onChange={(e) => bits(mode, e.currentTarget.checked, !!info?.free)} />Dupe Exception</label>
          <label><input type="checkbox" id="ex-free" disabled={!info?.enableFlags} checked={!!info?.free} onChange={(e) => bits(mode, !!info?.dupe, e.currentTarget.checked)} />Free Download</label>
          <p id="ex-link">{info?.linkNote ?? ""}</p>
          <p id="ex-flush">{info?.flushNote ?? ""}</p>
        </div>
      </div>
      <div class="status" id="ex-status">{status}</div>
      {menu && (
        <div class="menu popup" style={{ left: menu.x, top: menu.y, position: "fixed" }} onMouseLeave={() => setMenu(null)}>
          {items.get(key(menu.path))?.link
            ? <button data-cmd="ex-unlink" onClick={() => unlink(menu.path)}><Amp text="&Unlink" /></button>
            : <button data-cmd="ex-link" onClick={() => createLink(menu.path)}><Amp text="&Create Link" /></button>}
        </div>
      )}
    </Dialog>
  );
}
