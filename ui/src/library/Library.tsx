// The shared library: the notes the agents filed, searched 120 ms after the
// last keystroke and read again when the library or the settlement changes.
// Shown as a panel of its own, or in the inspector when /library chose it.

import { useEffect, useState } from "react";
import { errorText, request } from "../connection";
import { timeText } from "../kit/time";
import { useVorlen } from "../store";
import { boardBlurb, emptyBoard, foldedBody, LIBRARY_DELAY_MS, noteByline, noteHead, type LibraryNote } from "./logic";
import "./panels.css";

export function LibraryPanel({ inspector, onBack }: { inspector?: boolean; onBack?(): void }) {
  const version = useVorlen((s) => s.libraryVersion);
  const vorlen = useVorlen((s) => s.snap?.current_vorlen ?? null);
  const name = useVorlen((s) => s.snap?.vorlens.find((v) => v.id === s.snap?.current_vorlen)?.name ?? "this dunmir");
  const count = useVorlen((s) => (typeof s.snap?.library_count === "number" ? (s.snap.library_count as number) : null));
  const [query, setQuery] = useState("");
  const [notes, setNotes] = useState<LibraryNote[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState<number | null>(null);

  useEffect(() => {
    let live = true;
    const t = setTimeout(() => {
      request<LibraryNote[]>({ op: "library", query }).then(
        (list) => {
          if (!live) return;
          setNotes(Array.isArray(list) ? list : []);
          setError(null);
        },
        (err) => live && setError(errorText(err)),
      );
    }, LIBRARY_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(t);
    };
  }, [query, version, vorlen]);

  return (
    <section className="panel library" aria-label="The library">
      {inspector ? (
        <header className="inspector-head">
          <h2>THE LIBRARY</h2>
          {count !== null && <p className="state">{`${count} ${count === 1 ? "note" : "notes"}`}</p>}
          <p className="role">{boardBlurb(name)}</p>
          <div className="head-buttons">
            <button type="button" onClick={onBack}>
              ← THE MAYOR
            </button>
          </div>
        </header>
      ) : (
        <h2>The library</h2>
      )}
      <input value={query} placeholder="Search the board" onChange={(e) => setQuery(e.target.value)} />
      {error && <p className="chat-error">{error}</p>}
      {notes && notes.length === 0 && <p className="hint">{emptyBoard(query)}</p>}
      <ul className="notes-list">
        {(notes ?? []).map((n) => (
          <li key={n.id} className={open === n.id ? "open" : ""} onClick={() => setOpen(open === n.id ? null : n.id)}>
            <div className="note-head">
              <b dir="auto">{noteHead(n)}</b> <span className="hint">{timeText(n.created_at)}</span>
            </div>
            <div className="hint">{noteByline(n)}</div>
            <div className="note-body" dir="auto">
              {open === n.id ? n.body : foldedBody(n.body)}
            </div>
          </li>
        ))}
      </ul>
    </section>
  );
}
