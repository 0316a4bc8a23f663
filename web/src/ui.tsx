// Small building blocks: menu texts with their access key, modal dialogs with
// their keyboard rules, message boxes and questions.
import { ComponentChildren } from "preact";
import { useEffect, useRef } from "preact/hooks";

// "&Kill..." shown as Kill... with the K underlined.
export function Amp({ text }: { text: string }) {
  const i = text.indexOf("&");
  if (i < 0 || i === text.length - 1) return <>{text}</>;
  return (
    <>
      {text.slice(0, i)}
      <u>{text[i + 1]}</u>
      {text.slice(i + 2)}
    </>
  );
}

export const plain = (text: string) => text.replace("&", "");

const FOCUSABLE = "button, input, select, textarea, a[href], [tabindex]:not([tabindex='-1'])";

// The controls that Tab visits, in order: enabled and shown; of a group of
// radio buttons only the checked one (or the first when none is).
function focusables(root: HTMLElement): HTMLElement[] {
  const all = [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (e) => !(e as HTMLInputElement).disabled && e.getClientRects().length > 0 && (e as HTMLInputElement).type !== "hidden",
  );
  return all.filter((e) => {
    const r = e as HTMLInputElement;
    if (r.type !== "radio" || r.checked || !r.name) return true;
    const group = all.filter((o) => (o as HTMLInputElement).type === "radio" && (o as HTMLInputElement).name === r.name);
    return !group.some((o) => (o as HTMLInputElement).checked) && group[0] === e;
  });
}

// The modal dialog on top: the last one in the document (a nested dialog is
// rendered inside its parent, message boxes and questions after the rest).
function topModal(): HTMLElement | null {
  const all = document.querySelectorAll<HTMLElement>(".overlay > .dialog");
  return all.length ? all[all.length - 1] : null;
}

function firstFocus(box: HTMLElement) {
  const list = focusables(box.querySelector(".dialog-body") ?? box);
  const auto = box.querySelector<HTMLElement>("[autofocus]");
  const target = auto ?? list[0] ?? box.querySelector<HTMLElement>(".dialog-buttons button.default:not(:disabled)") ?? focusables(box)[0];
  if (!target) return;
  if (target instanceof HTMLTextAreaElement) target.setSelectionRange(0, 0);
  target.focus();
  if (target instanceof HTMLTextAreaElement) target.scrollTop = 0;
}

// The control an access key stands for: its button, or the control of its label.
function keyTarget(u: HTMLElement): HTMLElement | null {
  const button = u.closest("button");
  if (button) return button.disabled ? null : button;
  const label = u.closest("label");
  const control = (label?.control ?? label?.querySelector("input, select, textarea")) as HTMLInputElement | null;
  return control && !control.disabled ? control : null;
}

function activate(target: HTMLElement) {
  const input = target as HTMLInputElement;
  if (target instanceof HTMLButtonElement || input.type === "checkbox" || input.type === "radio") {
    target.focus();
    target.click();
  } else {
    target.focus();
    if (target instanceof HTMLInputElement) target.select();
  }
}

// Alt+letter: the control with that underlined letter in the scope. With
// several, each press moves the focus to the next of them.
function accessKey(scope: HTMLElement, letter: string, inMain: boolean): boolean {
  const hits: HTMLElement[] = [];
  for (const u of scope.querySelectorAll<HTMLElement>("u")) {
    if (u.textContent?.toLowerCase() !== letter) continue;
    if (inMain && u.closest(".overlay")) continue;
    const t = keyTarget(u);
    if (t && t.getClientRects().length > 0 && !hits.includes(t)) hits.push(t);
  }
  if (hits.length === 0) return false;
  if (hits.length === 1) activate(hits[0]);
  else hits[(hits.indexOf(document.activeElement as HTMLElement) + 1) % hits.length].focus();
  return true;
}

function keyLetter(e: KeyboardEvent): string {
  if (e.code.startsWith("Key")) return e.code.slice(3).toLowerCase();
  if (e.code.startsWith("Digit")) return e.code.slice(5);
  return e.key.length === 1 ? e.key.toLowerCase() : "";
}

// The keyboard rules of a desktop dialog: Tab stays in the modal dialog on
// top, Escape is its Cancel button (data-cancel; an open popup menu closes
// first), Enter its default button
// (class "default") unless the focus is on another button or in a multi-line
// text being edited, and Alt+letter the control with that underlined access key (in the
// main window when no dialog is open; a letter alone picks from an open menu).
function onKey(e: KeyboardEvent) {
  if (e.defaultPrevented || e.isComposing) return;
  const top = topModal();
  const active = document.activeElement as HTMLElement | null;
  if (e.key === "Tab" && top) {
    const list = focusables(top);
    if (list.length === 0) return e.preventDefault();
    const i = active ? list.indexOf(active) : -1;
    if (i < 0 || !top.contains(active)) {
      e.preventDefault();
      list[e.shiftKey ? list.length - 1 : 0].focus();
    } else if (!e.shiftKey && i === list.length - 1) {
      e.preventDefault();
      list[0].focus();
    } else if (e.shiftKey && i === 0) {
      e.preventDefault();
      list[list.length - 1].focus();
    }
    return;
  }
  if (e.key === "Escape" && top) {
    // An open popup menu of the dialog closes first (it closes when the mouse leaves it).
    const popup = top.querySelector(".popup");
    if (popup) {
      e.preventDefault();
      popup.dispatchEvent(new MouseEvent("mouseleave"));
      return;
    }
    const cancel = top.querySelector<HTMLButtonElement>(":scope > .dialog-buttons [data-cancel]");
    e.preventDefault();
    if (cancel && !cancel.disabled) cancel.click();
    return;
  }
  if (e.key === "Enter" && top && !e.altKey && !e.ctrlKey && !e.metaKey) {
    if ((active instanceof HTMLTextAreaElement && !active.readOnly) || active instanceof HTMLButtonElement || active instanceof HTMLAnchorElement) return;
    const def = top.querySelector<HTMLButtonElement>(":scope > .dialog-buttons button.default");
    if (def) {
      e.preventDefault();
      if (!def.disabled) def.click();
    }
    return;
  }
  const letter = keyLetter(e);
  if (!letter || e.ctrlKey || e.metaKey) return;
  if (e.altKey) {
    const scope = top ?? document.querySelector<HTMLElement>(".console");
    if (scope && accessKey(scope, letter, !top)) e.preventDefault();
    return;
  }
  const menu = top ? null : document.querySelector<HTMLElement>(".menu-items");
  if (menu && !e.shiftKey && accessKey(menu, letter, false)) e.preventDefault();
}

window.addEventListener("keydown", onKey);

// A click or a focus that lands outside the modal dialog on top goes back into it.
document.addEventListener("focusin", (e) => {
  const top = topModal();
  if (top && e.target instanceof HTMLElement && !top.contains(e.target)) firstFocus(top);
});

export function Dialog(props: {
  title: string;
  children: ComponentChildren;
  buttons: ComponentChildren;
  id?: string;
  wide?: boolean;
  modeless?: boolean;
}) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (props.modeless || !ref.current) return;
    // Focus comes back to where it was (the parent dialog's button) on close.
    const before = document.activeElement as HTMLElement | null;
    firstFocus(ref.current);
    return () => {
      // After this dialog has left the document (the render that removes it
      // ends before the microtask runs), unless the focus went elsewhere. A
      // timer could come only after events that already find the focus lost.
      queueMicrotask(() => {
        const now = document.activeElement;
        if (before?.isConnected && (!now || now === document.body)) before.focus();
      });
    };
  }, []);
  const box = (
    <div class={"dialog" + (props.wide ? " wide" : "")} role="dialog" aria-modal={props.modeless ? undefined : "true"} aria-label={props.title} data-dialog={props.id} ref={ref}>
      <div class="dialog-title" title={props.title}>{props.title}</div>
      <div class="dialog-body">{props.children}</div>
      <div class="dialog-buttons">{props.buttons}</div>
    </div>
  );
  return props.modeless ? box : <div class="overlay">{box}</div>;
}

export function MessageBox({ text, onClose }: { text: string; onClose: () => void }) {
  return (
    <Dialog title="VIREO" id="messagebox" buttons={<button class="default" data-cancel onClick={onClose}>OK</button>}>
      <p class="message">{text}</p>
    </Dialog>
  );
}

export function Question(props: { text: string; onAnswer: (yes: boolean) => void }) {
  return (
    <Dialog
      title="VIREO"
      id="question"
      buttons={
        <>
          <button onClick={() => props.onAnswer(true)}>Yes</button>
          <button class="default" data-cancel onClick={() => props.onAnswer(false)} autoFocus>
            No
          </button>
        </>
      }
    >
      <p class="message">{props.text}</p>
    </Dialog>
  );
}
