// Small building blocks: menu texts with their access key, modal dialogs,
// message boxes and questions.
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
    const first = ref.current?.querySelector<HTMLElement>("input, textarea, select, button");
    first?.focus();
  }, []);
  const box = (
    <div class={"dialog" + (props.wide ? " wide" : "")} role="dialog" aria-label={props.title} data-dialog={props.id} ref={ref}>
      <div class="dialog-title">{props.title}</div>
      <div class="dialog-body">{props.children}</div>
      <div class="dialog-buttons">{props.buttons}</div>
    </div>
  );
  return props.modeless ? box : <div class="overlay">{box}</div>;
}

export function MessageBox({ text, onClose }: { text: string; onClose: () => void }) {
  return (
    <Dialog title="VIREO" id="messagebox" buttons={<button onClick={onClose}>OK</button>}>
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
          <button class="default" onClick={() => props.onAnswer(false)} autoFocus>
            No
          </button>
        </>
      }
    >
      <p class="message">{props.text}</p>
    </Dialog>
  );
}
