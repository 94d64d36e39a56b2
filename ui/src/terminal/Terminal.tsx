// The terminal: a live transcript of the agents' shell commands in xterm.js,
// filtered by agent, in which the human on this computer may type commands
// into the chosen agent's sandboxed workspace.

import { FitAddon } from "@xterm/addon-fit";
import { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import { useEffect, useRef, useState } from "react";
import { connection, errorText, hostInfo, request } from "../connection";
import { currentAgents } from "../frame/logic";
import { store, useVorlen } from "../store";
import type { TermLine } from "../types";
import { EMPTY_INPUT, inputKey, lineText, matchesFilter, NO_COMMANDS, promptText, Transcript, typingNote, type InputState } from "./logic";
import "../library/panels.css";

const THEME = {
  background: "#12110f",
  foreground: "#e8e0cc",
  cursor: "#d9a441",
  selectionBackground: "#3a352c",
};

/** Typing is for this computer only, never the phone app. */
function canType(): boolean {
  const h = hostInfo();
  return h.desktop || (connection.local && !h.phoneApp);
}

export function TerminalPanel() {
  const snap = useVorlen((s) => s.snap);
  const agents = snap ? currentAgents(snap) : [];
  const [filter, setFilter] = useState<number | null>(null);
  const [running, setRunning] = useState<TermLine[]>([]);
  const [empty, setEmpty] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const term = useRef<Terminal | null>(null);
  const transcript = useRef(new Transcript());
  const filterRef = useRef<number | null>(null);
  const input = useRef<InputState>(EMPTY_INPUT);
  const typing = canType();
  const slugRef = useRef<string | null>(null);

  const slugOf = (id: number | null) => (id === null ? null : snap?.agents.find((a) => a.id === id)?.slug ?? null);
  slugRef.current = slugOf(filter);

  // The input line sits below the transcript; it is drawn again after every write.
  const prompt = () => {
    const t = term.current;
    if (!t || !typing) return;
    const s = input.current;
    t.write("\r\x1b[2K" + (s.running ? "running…" : promptText(slugRef.current, s.typed)));
  };
  const writeLine = (l: TermLine) => {
    const t = term.current;
    if (!t) return;
    t.write("\r\x1b[2K" + lineText(l));
    prompt();
  };
  const rewrite = () => {
    const t = term.current;
    if (!t) return;
    t.reset();
    for (const l of transcript.current.finished(filterRef.current)) t.write(lineText(l));
    prompt();
  };
  const accept = (l: TermLine) => {
    const finished = transcript.current.put(l);
    setRunning(transcript.current.running());
    setEmpty(transcript.current.size === 0);
    if (finished && matchesFilter(l, filterRef.current)) writeLine(l);
  };

  useEffect(() => {
    const t = new Terminal({ fontSize: 12.5, scrollback: 5_000, theme: THEME, cursorBlink: typing, disableStdin: !typing });
    const fit = new FitAddon();
    t.loadAddon(fit);
    t.open(box.current!);
    term.current = t;
    const refit = () => {
      try {
        fit.fit();
      } catch {
        // a box without a size (hidden tab) has nothing to fit
      }
    };
    refit();
    const watch = typeof ResizeObserver === "function" ? new ResizeObserver(refit) : null;
    watch?.observe(box.current!);

    // A failure shows in the terminal, where the command was typed; its
    // text is written plain, with no control characters of its own.
    const writeError = (text: string) => t.writeln("\r\n\x1b[31m" + text.replace(/[\x00-\x1f\x7f]/g, " ") + "\x1b[0m");

    const stopHearing = store().onTerminal(accept);
    let live = true;
    request<TermLine[]>({ op: "terminal_log" }).then(
      (lines) => {
        if (!live) return;
        transcript.current.fill(Array.isArray(lines) ? lines : []);
        setRunning(transcript.current.running());
        setEmpty(transcript.current.size === 0);
        rewrite();
      },
      (err) => live && writeError(errorText(err)),
    );

    const onData = t.onData((data) => {
      const agentId = filterRef.current;
      const { state, run } = inputKey(input.current, data, typing && agentId !== null);
      input.current = state;
      prompt();
      if (run === undefined || agentId === null) return;
      request<TermLine>({ op: "terminal_run", agent_id: agentId, command: run }).then(
        (line) => {
          input.current = { ...input.current, running: false };
          accept(line);
          prompt();
        },
        (err) => {
          input.current = { ...input.current, running: false };
          writeError(errorText(err));
          prompt();
        },
      );
    });

    const onAgent = (e: Event) => {
      const d = (e as CustomEvent<unknown>).detail;
      const id = typeof d === "number" ? d : typeof d === "object" && d !== null ? (d as { agentId?: unknown }).agentId : null;
      if (typeof id === "number") setFilter(id);
    };
    window.addEventListener("dunmir-terminal-agent", onAgent);

    return () => {
      live = false;
      window.removeEventListener("dunmir-terminal-agent", onAgent);
      onData.dispose();
      stopHearing();
      watch?.disconnect();
      t.dispose();
      term.current = null;
    };
    // The terminal is made once; the handlers read the current filter through refs.
  }, []);

  useEffect(() => {
    filterRef.current = filter;
    slugRef.current = slugOf(filter);
    rewrite();
  }, [filter]);

  return (
    <section className="panel terminal" aria-label="The terminal">
      <div className="terminal-head">
        <select value={filter ?? ""} aria-label="Agent" onChange={(e) => setFilter(e.target.value === "" ? null : Number(e.target.value))}>
          <option value="">All agents</option>
          {agents.map((a) => (
            <option key={a.id} value={a.id}>
              {a.slug}
            </option>
          ))}
        </select>
        <span className="hint">{typingNote(typing, filter)}</span>
      </div>
      {running.length > 0 && (
        <ul className="running">
          {running.map((l) => (
            <li key={l.id}>{`${l.slug} $ ${l.command}`}</li>
          ))}
        </ul>
      )}
      {empty && <p className="hint">{NO_COMMANDS}</p>}
      <div className="xterm-box" ref={box} />
    </section>
  );
}
