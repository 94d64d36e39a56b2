// The composer under the chat and the village: a text field with the
// palette of slash commands and mentions, chosen files, and Enter to send.
// It also types the demo prompt ("vorlen-type" {text, send}); only a prompt
// marked `send` (the desktop window's own) is sent by itself.

import { useEffect, useId, useRef, useState, type KeyboardEvent } from "react";
import { errorText, nativeCommand, request } from "../connection";
import { currentAgents, currentMayor } from "../frame/logic";
import { store, useVorlen } from "../store";
import { draftStore, setDraftText, useDraft } from "./draft";
import { HeldNotices } from "./HeldNotices";
import { COMPOSER_PLACEHOLDER, composerHeading, moveChoice, palette, paletteKey } from "./parse";
import { pageSender } from "./senderPage";
import { typeOut } from "./typer";
import "../chat/chat.css";

/**
 * Sends the draft as the composer's Enter does: the text and the files
 * chosen for it leave the composer at once, and a send that fails is kept
 * as not sent with its own words and files (sender.ts).
 */
export async function sendDraft(text: string, files: File[]): Promise<void> {
  if (!store().snap) return;
  await pageSender().sendDraft(text, files);
}

// The demo prompt is typed once for the whole page, whichever composers show.
let typingInstalled = false;
function installTyping(): void {
  if (typingInstalled) return;
  typingInstalled = true;
  let stop: (() => void) | null = null;
  window.addEventListener("vorlen-type", (e) => {
    const d = (e as CustomEvent<{ text?: unknown; send?: unknown }>).detail;
    if (!d || typeof d.text !== "string") return;
    const text = d.text;
    const send = d.send === true;
    const mayor = store().snap ? currentMayor(store().snap!) : null;
    if (mayor) store().select(mayor.id);
    stop?.();
    stop = typeOut(text, setDraftText, () => {
      stop = null;
      if (!send) return;
      void nativeCommand("ui_log", { msg: "demo: sending the prompt to the Mayor" }).catch(() => {});
      setDraftText("");
      request({ op: "say", agent_id: null, text }).catch((err) => {
        if (pageSender().failedElsewhere(text, errorText(err))) store().setToast(errorText(err));
      });
    });
  });
}

export function Composer() {
  const snap = useVorlen((s) => s.snap);
  const selectedId = useVorlen((s) => s.selected);
  const text = useDraft((d) => d.text);
  const files = useDraft((d) => d.files);
  const [choice, setChoice] = useState(0);
  const paletteId = useId();
  const picker = useRef<HTMLInputElement>(null);

  useEffect(installTyping, []);

  const agents = snap ? currentAgents(snap) : [];
  const selected = selectedId !== null ? agents.find((a) => a.id === selectedId) ?? null : null;
  const entries = palette(text, agents);
  const index = entries.length > 0 ? Math.min(choice, entries.length - 1) : 0;

  // The chosen entry stays in sight as the arrow keys move through a long list.
  useEffect(() => {
    if (entries.length > 0) document.getElementById(`${paletteId}-${index}`)?.scrollIntoView({ block: "nearest" });
  }, [index, entries.length, paletteId]);

  const complete = (i: number) => {
    setDraftText(entries[i].insert + " ");
    setChoice(0);
  };

  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    const k = paletteKey(e.key, text, entries, index);
    if (k === "up" || k === "down") {
      e.preventDefault();
      setChoice(moveChoice(index, entries.length, k === "up" ? -1 : 1));
      return;
    }
    if (k === "complete") {
      e.preventDefault();
      complete(index);
      return;
    }
    if (k === "clear") {
      e.preventDefault();
      setDraftText("");
      return;
    }
    if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      void sendDraft(text, files);
    }
  };

  return (
    <div className="composer" aria-label="Composer">
      <HeldNotices />
      <div className="composer-head">{composerHeading(selected)}</div>
      {entries.length > 0 && (
        <ul id={paletteId} className="palette" role="listbox" aria-label="Commands and names" tabIndex={0}>
          {entries.map((en, i) => (
            <li
              key={en.insert}
              id={`${paletteId}-${i}`}
              role="option"
              aria-selected={i === index}
              className={i === index ? "chosen" : ""}
              onMouseDown={(e) => {
                e.preventDefault();
                complete(i);
              }}
            >
              <span className="insert">{en.insert}</span>
              {en.hint && <span className="hint"> {en.hint}</span>}
            </li>
          ))}
        </ul>
      )}
      {files.length > 0 && (
        <div className="chosen-files">
          {files.map((f, i) => (
            <span key={i} className="chip">
              {f.name}
              <button
                type="button"
                className="link"
                aria-label={"Remove " + f.name}
                onClick={() => draftStore.setState({ files: files.filter((_, j) => j !== i) })}
              >
                ×
              </button>
            </span>
          ))}
        </div>
      )}
      <div className="composer-row">
        <button type="button" className="attach" title="Attach files" aria-label="Attach files" onClick={() => picker.current?.click()}>
          +
        </button>
        <input
          ref={picker}
          type="file"
          multiple
          hidden
          onChange={(e) => {
            const chosen = Array.from(e.target.files ?? []);
            if (chosen.length > 0) draftStore.setState({ files: [...draftStore.getState().files, ...chosen] });
            e.target.value = "";
          }}
        />
        <textarea
          className="composer-text"
          aria-label="Message"
          role="combobox"
          aria-autocomplete="list"
          aria-expanded={entries.length > 0}
          aria-controls={entries.length > 0 ? paletteId : undefined}
          aria-activedescendant={entries.length > 0 ? `${paletteId}-${index}` : undefined}
          dir="auto"
          rows={2}
          value={text}
          placeholder={COMPOSER_PLACEHOLDER}
          onChange={(e) => {
            setDraftText(e.target.value);
            setChoice(0);
          }}
          onKeyDown={onKey}
        />
      </div>
    </div>
  );
}
