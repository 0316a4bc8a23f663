// The options sheet's TLS page: section [TLS] of the settings file. The
// switches and masks below the start-up fields apply at once; the server
// answers which saved values still wait for the next start.
import type { TlsOptionValues } from "./api";

const AT_START = " (takes effect at the next start)";

export function TlsPage(p: { t: TlsOptionValues; set: (t: TlsOptionValues) => void; waiting: string[] }) {
  const check = (k: keyof TlsOptionValues, label: string, note = "") => (
    <label><input type="checkbox" data-tls={k} checked={!!p.t[k]} onChange={(e) => p.set({ ...p.t, [k]: e.currentTarget.checked ? 1 : 0 })} />{label}{note}</label>
  );
  const text = (k: keyof TlsOptionValues, size = 50) => (
    <input data-tls={k} size={size} maxLength={1024} value={String(p.t[k])} onInput={(e) => p.set({ ...p.t, [k]: e.currentTarget.value })} />
  );
  return (<>
    <fieldset><legend>TLS (FTPS)</legend>
      {check("Enable", "Enable AUTH TLS", AT_START)}
      <label>Certificate (PEM) {text("Certificate")}</label>
      <label>Key (PEM) {text("Key")}</label>
      <label>Implicit Port (0 = off) <input data-tls="Implicit Port" size={6} value={String(p.t["Implicit Port"])} onInput={(e) => p.set({ ...p.t, "Implicit Port": e.currentTarget.value })} /></label>
      {check("Allow CBC", "Also offer the CBC cipher suites of TLS 1.2 (old clients)", AT_START)}
      <p>Enable, Certificate, Key, Implicit Port and Allow CBC{AT_START}.</p>
    </fieldset>
    <fieldset><legend>Policy</legend>
      {check("Require TLS", "Require TLS (no login in the clear)")}
      {check("Require Protected Data", "Require Protected Data (PROT P)")}
      {check("Require Session Reuse", "Require TLS session reuse on data connections")}
      {check("Allow Missing Close Notify", "Allow an upload to end without close_notify")}
      <label>Plain Allowed From (address masks, separated by ";") {text("Plain Allowed From")}</label>
    </fieldset>
    {p.waiting.length > 0 && <p id="tls-waiting">Saved, waiting for the next start: {p.waiting.join(", ")}</p>}
  </>);
}
