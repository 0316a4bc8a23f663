// The report dialogs: "Up/Download Statistics Report" with its ".srp"
// definitions, and the "Bug report form". A report made is opened as text
// in a new browser tab.
import { useState } from "preact/hooks";
import { DialogData, ReportMade, Run, StatDefinition, StatSection } from "./api";
import { Dialog } from "./ui";

export const openReport = (d: Partial<ReportMade> | null) => { if (d?.report) window.open(d.report.url, "_blank"); };

const HISTORY = ["1 week", "2 weeks", "4 weeks", "1 month", "2 months", "3 months", "6 months", "12 months"];
const WHAT: [StatSection, string][] = [["uploadFiles", "Uploaded files"], ["uploadKB", "Uploaded Kbytes"], ["downloadFiles", "Downloaded files"], ["downloadKB", "Downloaded Kbytes"]];

export function StatReportDialog(p: { data: DialogData["statreport"]; run: Run; onClose: () => void }) {
  const [def, setDef] = useState<StatDefinition>(p.data.definition);
  const [defs, setDefs] = useState<string[]>(p.data.definitions);
  const [choices, setChoices] = useState<string[]>(p.data.choices);
  const set = <K extends keyof StatDefinition>(k: K, v: StatDefinition[K]) => setDef({ ...def, [k]: v });
  const excluded = (n: string) => def.exclude.some((x) => x.toLowerCase() === n.toLowerCase());
  const type = async (t: number) => {
    setDef({ ...def, exceptionType: t });
    const d = await p.run("report/stat/choices", { type: t });
    if (d?.ok) setChoices(d.choices);
  };
  const load = async (name: string) => {
    const d = await p.run("report/stat/load", { name, definition: def });
    if (d?.ok) { setDef(d.definition); setChoices(d.choices); }
  };
  const save = async () => { const d = await p.run("report/stat/save", { definition: def }); if (d?.ok) setDefs(d.definitions ?? []); };
  const del = async () => { const d = await p.run("report/stat/delete", { definition: def }); if (d?.ok) { setDefs(d.definitions ?? []); set("name", ""); } };
  const ok = async () => { const d = await p.run("report/stat/run", { definition: def }); if (d?.ok) { openReport(d); p.onClose(); } };
  return (
    <Dialog title="Up/Download Statistics Report" id="statreport" wide buttons={<>
      <button id="stat-ok" class="default" onClick={ok}>OK</button><button data-cancel onClick={p.onClose}>Cancel</button>
      <button id="stat-save" onClick={save}>Save</button><button id="stat-delete" onClick={del}>Delete</button>
    </>}>
      <label>Report Name <input id="stat-name" list="stat-defs" value={def.name} onInput={(e) => set("name", e.currentTarget.value)} onChange={(e) => defs.includes(e.currentTarget.value) && load(e.currentTarget.value)} /></label>
      <datalist id="stat-defs">{defs.map((n) => <option value={n} />)}</datalist>
      <select id="stat-list" size={4} onChange={(e) => load(e.currentTarget.value)}>{defs.map((n) => <option value={n} selected={n === def.name}>{n}</option>)}</select>
      <label>Output Path <input id="stat-output" size={50} maxLength={259} value={def.outputPath} onInput={(e) => set("outputPath", e.currentTarget.value)} /></label>
      <label>Number of users to include in report <input id="stat-users" list="stat-counts" size={6} value={def.numberOfUsers} onInput={(e) => set("numberOfUsers", e.currentTarget.value)} /></label>
      <datalist id="stat-counts">{["5", "10", "25", "ALL"].map((n) => <option value={n} />)}</datalist>
      <fieldset><legend>History to include</legend>
        {HISTORY.map((h, i) => <label><input type="radio" name="history" checked={def.history === i} onChange={() => set("history", i)} />{h}</label>)}
      </fieldset>
      <fieldset><legend>Exceptions not to include </legend>
        {["Users", "Groups", "Classes"].map((t, i) => <label><input type="radio" name="exctype" checked={def.exceptionType === i} onChange={() => type(i)} />{t}</label>)}
        <select multiple size={5} id="stat-exclude" onChange={(e) => set("exclude", [...e.currentTarget.selectedOptions].map((o) => o.value))}>
          {choices.map((n) => <option value={n} selected={excluded(n)}>{n}</option>)}
        </select>
      </fieldset>
      <fieldset><legend>What to include</legend>
        {WHAT.map(([k, l]) => <label><input type="checkbox" data-key={k} checked={!!def[k]} onChange={(e) => set(k, e.currentTarget.checked ? 1 : 0)} />{l}</label>)}
      </fieldset>
    </Dialog>
  );
}

export function BugReportDialog(p: { contact: string; run: Run; onClose: () => void }) {
  const [paths, setPaths] = useState(false);
  const [access, setAccess] = useState(false);
  const [description, setDescription] = useState("");
  const ok = async () => { const d = await p.run("report/bug", { form: { paths, access, description } }); if (d?.ok) { openReport(d); p.onClose(); } };
  return (
    <Dialog title="Bug report form" id="bugreport" wide buttons={<><button id="bug-ok" class="default" onClick={ok}>OK</button><button data-cancel onClick={p.onClose}>Cancel</button></>}>
      <p>Describe the problem below. The report is opened when you press OK: paste it into an e-mail to {p.contact}.</p>
      <label><input type="checkbox" checked={paths} onChange={(e) => setPaths(e.currentTarget.checked)} />Problem is related to directory/permissions/flags/mapping</label>
      <label><input type="checkbox" checked={access} onChange={(e) => setAccess(e.currentTarget.checked)} />Problem is related to user access to the system</label>
      <textarea id="bug-text" rows={10} cols={70} value={description} onInput={(e) => setDescription(e.currentTarget.value)} />
    </Dialog>
  );
}
