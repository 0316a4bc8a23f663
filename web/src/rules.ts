// The console's display rules: byte-wise row order, the cut-with-"..." rule
// for cells, and the options sheet's enabling and clearing rules.

import type { OptionValues } from "./api";

const encoder = new TextEncoder();

// Compares two texts by their UTF-8 bytes, as the server's list does.
export function byteCompare(a: string, b: string): number {
  const x = encoder.encode(a);
  const y = encoder.encode(b);
  const n = Math.min(x.length, y.length);
  for (let i = 0; i < n; i++) if (x[i] !== y[i]) return x[i] - y[i];
  return x.length - y.length;
}

let canvas: HTMLCanvasElement | undefined;
const cutCache = new Map<string, string>();

// The longest beginning of text that fits into width pixels together with
// "..." after it; the text itself when it fits.
export function cutToFit(text: string, width: number, font: string, measure?: (s: string) => number): string {
  const key = font + "|" + width + "|" + text;
  const hit = cutCache.get(key);
  if (hit !== undefined) return hit;
  if (!measure) {
    canvas ??= document.createElement("canvas");
    const ctx = canvas.getContext("2d")!;
    ctx.font = font;
    measure = (s) => ctx.measureText(s).width;
  }
  let result = text;
  if (measure(text) > width) {
    let lo = 0;
    let hi = text.length;
    while (lo < hi) {
      const mid = Math.ceil((lo + hi) / 2);
      if (measure(text.slice(0, mid) + "...") <= width) lo = mid;
      else hi = mid - 1;
    }
    result = text.slice(0, lo) + "...";
  }
  if (cutCache.size > 5000) cutCache.clear();
  cutCache.set(key, result);
  return result;
}

export type Options = OptionValues;

// "and minimize" needs "Go Online"; console protection needs both.
export function applyGeneralRules(o: Options): Options {
  const n = { ...o };
  if (!n["Go Online"]) n["Minimize on startup"] = 0;
  if (!n["Minimize on startup"]) n["Protect Console"] = 0;
  return n;
}

// "Disable recursive directory listings" only while the index files are off.
export function applyVfsRules(o: Options): Options {
  const n = { ...o };
  if (!n["Disable Index"]) n["Disable Recursive LIST"] = 0;
  return n;
}

// The "SITE commands" page: authorised classes of a verb and the other choices.
export function siteChoices(classes: string, allClasses: string[]) {
  const authorized = classes.split(";").filter((c) => c !== "");
  const lower = authorized.map((c) => c.toLowerCase());
  const others = ["[all]", ...allClasses].filter((c) => !lower.includes(c.toLowerCase()));
  return { authorized, others };
}

export function joinClasses(names: string[]): string {
  return names.map((n) => n + ";").join("");
}
