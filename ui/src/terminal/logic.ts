// The terminal panel's model, apart from xterm.js for tests: the transcript
// kept by line id, which lines are still running and which are written, how
// one line is written (with its colours), and the typed input line.

import type { TermLine } from "../types";

export const NO_COMMANDS = "No commands yet. Agents' shell commands appear here as they finish.";

const ESC = "\x1b[";
const DIM = ESC + "2m";
const BOLD = ESC + "1m";
const RED = ESC + "31m";
const RESET = ESC + "0m";

/** Ten colours for the agents' slugs, picked by agent id. */
export const SLUG_COLOURS = [33, 32, 36, 35, 34, 93, 92, 96, 95, 94] as const;

export function slugColour(agentId: number): number {
  return SLUG_COLOURS[((agentId % SLUG_COLOURS.length) + SLUG_COLOURS.length) % SLUG_COLOURS.length];
}

export function isRunning(l: TermLine): boolean {
  return l.output === null && l.note === null;
}

/**
 * The lines by id. A terminal event (or the answer of a typed command)
 * replaces the line of its id; a line is written once, when it is first
 * seen finished, however many times it arrives.
 */
export class Transcript {
  private lines = new Map<number, TermLine>();

  /**
   * Takes the transcript read at opening. Lines heard since (events can
   * arrive before the read's answer) are kept when they are further along.
   */
  fill(lines: readonly TermLine[]): void {
    for (const l of lines) {
      const had = this.lines.get(l.id);
      if (!had || (isRunning(had) && !isRunning(l))) this.lines.set(l.id, l);
    }
  }

  /** Records the line; true when it has just finished (and so is to be written). */
  put(line: TermLine): boolean {
    const had = this.lines.get(line.id);
    if (had && !isRunning(had)) return false;
    this.lines.set(line.id, line);
    return !isRunning(line);
  }

  get size(): number {
    return this.lines.size;
  }

  running(): TermLine[] {
    return [...this.lines.values()].filter(isRunning).sort((a, b) => a.id - b.id);
  }

  /** The finished lines in id order, of one agent or of all (filter null). */
  finished(filter: number | null): TermLine[] {
    return [...this.lines.values()]
      .filter((l) => !isRunning(l) && (filter === null || l.agent_id === filter))
      .sort((a, b) => a.id - b.id);
  }
}

export function matchesFilter(l: TermLine, filter: number | null): boolean {
  return filter === null || l.agent_id === filter;
}

/** Who ran the line, as its head shows it. */
export function whoText(l: TermLine): string {
  if (l.by === "you") return "you in " + l.slug;
  return l.by === "approved" ? l.slug + " (approved, outside the sandbox)" : l.slug;
}

/** One finished line as written to the terminal, ending with CR LF. */
export function lineText(l: TermLine): string {
  const who = l.by === "you" ? `you in ${ESC}${slugColour(l.agent_id)}m${l.slug}${RESET}` : `${ESC}${slugColour(l.agent_id)}m${whoText(l)}${RESET}`;
  let out = `${DIM}${l.at}${RESET} ${who} $ ${BOLD}${l.command}${RESET}\r\n`;
  if (l.output !== null && l.output.trim() !== "") {
    const body = l.output.replace(/\r?\n/g, "\r\n");
    out += body.endsWith("\r\n") ? body : body + "\r\n";
  }
  if (l.note) out += `${RED}${l.note}${RESET}\r\n`;
  else if (l.code !== null && l.code !== 0) out += `${RED}exit ${l.code}${RESET}\r\n`;
  return out;
}

export const WATCH_ALL = "Watching everyone. Pick an agent to type commands in its workspace.";
export const WATCH_ONE = "Your commands run in this agent's workspace, sandboxed: no network, no writes outside it.";
export const WATCH_ONLY = "Watching. Commands are typed on the computer Dunmir runs on.";

export function typingNote(canType: boolean, filter: number | null): string {
  if (!canType) return WATCH_ONLY;
  return filter === null ? WATCH_ALL : WATCH_ONE;
}

export const PICK_AGENT = "pick an agent above to run commands in its sandbox";

export function promptText(slug: string | null, typed: string): string {
  return slug === null ? PICK_AGENT : `${slug} $ ${typed}`;
}

/** The input line: what is typed, the history, and whether a command runs. */
export interface InputState {
  typed: string;
  history: string[];
  /** Position while walking the history; history.length when not walking. */
  at: number;
  running: boolean;
}

export const EMPTY_INPUT: InputState = { typed: "", history: [], at: 0, running: false };

/** One piece of typed input (xterm's data); `run` is a command to send. */
export function inputKey(s: InputState, data: string, canRun: boolean): { state: InputState; run?: string } {
  if (s.running) return { state: s };
  switch (data) {
    case "\r": {
      const cmd = s.typed.trim();
      if (!cmd || !canRun) return { state: s };
      const history = [...s.history, s.typed];
      return { state: { typed: "", history, at: history.length, running: true }, run: s.typed };
    }
    case "\x7f":
    case "\b":
      return { state: { ...s, typed: Array.from(s.typed).slice(0, -1).join("") } };
    case "\x03":
      return { state: { ...s, typed: "", at: s.history.length } };
    case "\x1b[A": {
      if (s.history.length === 0) return { state: s };
      const at = Math.max(0, s.at - 1);
      return { state: { ...s, at, typed: s.history[at] } };
    }
    case "\x1b[B": {
      if (s.at >= s.history.length) return { state: s };
      const at = s.at + 1;
      return { state: { ...s, at, typed: at < s.history.length ? s.history[at] : "" } };
    }
    default: {
      // Printable input only (a paste may bring several characters); other
      // escape sequences (arrows left and right, function keys) are ignored.
      if (data.startsWith("\x1b")) return { state: s };
      const printable = Array.from(data.replace(/\r\n?|\n/g, " "))
        .filter((c) => c >= " " && c !== "\x7f")
        .join("");
      if (!printable) return { state: s };
      return { state: { ...s, typed: s.typed + printable } };
    }
  }
}
