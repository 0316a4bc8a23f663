// "Banned Addresses": the automatic bans in force with their score, their
// repeat count and their end, each of which the operator can lift.
import { useEffect, useState } from "preact/hooks";
import { BanRow, Run, SessionEnded, get } from "./api";
import { Dialog } from "./ui";

const two = (n: number) => String(n).padStart(2, "0");
// An end as local date and time, "YYYY-MM-DD HH:MM:SS".
const stamp = (seconds: number) => {
  const d = new Date(seconds * 1000);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
};
// Seconds left as "1 h 05 min", "4 min 09 s" or "9 s".
const left = (s: number) => (s >= 3600 ? `${Math.floor(s / 3600)} h ${two(Math.floor(s / 60) % 60)} min` : s >= 60 ? `${Math.floor(s / 60)} min ${two(s % 60)} s` : `${s} s`);

export function BansDialog(p: { run: Run; box: (t: string) => void; ended: () => void; onClose: () => void }) {
  const [bans, setBans] = useState<BanRow[] | null>(null);
  const load = async () => {
    try {
      const r = await get("bans");
      if (r.status >= 400) return p.box(r.data.error ?? `The command failed (${r.status}).`);
      setBans(r.data.bans ?? []);
    } catch (e) {
      if (e instanceof SessionEnded) p.ended();
      else p.box("The server cannot be reached.");
    }
  };
  useEffect(() => { load(); }, []);
  const lift = async (address: string) => {
    await p.run("bans/lift", { address });
    load();
  };
  return (
    <Dialog title="Banned Addresses" id="bans" wide buttons={<><button id="bans-refresh" onClick={load}>Refresh</button><button class="default" data-cancel onClick={p.onClose}>Close</button></>}>
      {bans && bans.length === 0 && <p id="bans-none">No address is banned.</p>}
      {bans && bans.length > 0 && (
        <table class="bans" id="bans-list">
          <thead><tr><th>Address</th><th>Score</th><th>Ban</th><th>Ends</th><th>Left</th><th /></tr></thead>
          <tbody>
            {bans.map((b) => (
              <tr data-address={b.address}>
                <td class="address">{b.address}</td>
                <td>{b.score}</td>
                <td>{b.count === 1 ? "first" : `repeat ${b.count - 1}`}</td>
                <td>{stamp(b.until)}</td>
                <td>{left(b.seconds)}</td>
                <td><button data-lift={b.address} onClick={() => lift(b.address)}>Lift</button></td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </Dialog>
  );
}
