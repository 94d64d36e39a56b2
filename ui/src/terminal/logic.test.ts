import { describe, expect, it } from "vitest";
import type { TermLine } from "../types";
import { EMPTY_INPUT, inputKey, lineText, promptText, slugColour, Transcript, typingNote, whoText, type InputState } from "./logic";

const line = (id: number, agent_id: number, extra: Partial<TermLine> = {}): TermLine => ({
  id,
  at: "10:00:0" + id,
  agent_id,
  slug: "a" + agent_id,
  by: "agent",
  command: "echo " + id,
  output: String(id),
  code: 0,
  note: null,
  ...extra,
});
const running = (id: number, agent_id: number) => line(id, agent_id, { output: null, code: null });
const plain = (s: string) => s.replace(/\x1b\[[0-9;]*m/g, "");

describe("the transcript", () => {
  it("lists a running line above the terminal and writes it only once it finishes", () => {
    const t = new Transcript();
    expect(t.put(running(1, 2))).toBe(false);
    expect(t.running().map((l) => l.id)).toEqual([1]);
    expect(t.finished(null)).toEqual([]);
    expect(t.put(line(1, 2))).toBe(true);
    expect(t.running()).toEqual([]);
    // The same finished line again (its event and the command's answer) is written once.
    expect(t.put(line(1, 2))).toBe(false);
  });

  it("keeps lines of other agents while filtered, and gives them back when the filter goes", () => {
    const t = new Transcript();
    t.fill([line(3, 1), line(1, 2), line(2, 1), running(4, 2)]);
    expect(t.finished(1).map((l) => l.id)).toEqual([2, 3]);
    expect(t.finished(2).map((l) => l.id)).toEqual([1]);
    expect(t.finished(null).map((l) => l.id)).toEqual([1, 2, 3]);
  });

  it("keeps what events brought before the transcript's read came back", () => {
    const t = new Transcript();
    t.put(line(5, 1));
    t.put(running(6, 1));
    t.fill([running(5, 1), line(6, 1), line(4, 1)]);
    expect(t.finished(null).map((l) => [l.id, l.output])).toEqual([
      [4, "4"],
      [5, "5"],
      [6, "6"],
    ]);
  });
});

describe("writing a line", () => {
  it.each([
    [line(1, 3), "10:00:01 a3 $ echo 1\r\n1\r\n"],
    [line(1, 3, { by: "you" }), "10:00:01 you in a3 $ echo 1\r\n1\r\n"],
    [line(1, 3, { by: "approved" }), "10:00:01 a3 (approved, outside the sandbox) $ echo 1\r\n1\r\n"],
    [line(1, 3, { output: "a\nb\n" }), "10:00:01 a3 $ echo 1\r\na\r\nb\r\n"],
    [line(1, 3, { output: "  \n" }), "10:00:01 a3 $ echo 1\r\n"],
    [line(1, 3, { output: "", code: 2 }), "10:00:01 a3 $ echo 1\r\nexit 2\r\n"],
    [line(1, 3, { output: "", code: null, note: "the sandbox stopped this" }), "10:00:01 a3 $ echo 1\r\nthe sandbox stopped this\r\n"],
    [line(1, 3, { output: "x", code: 1, note: "why" }), "10:00:01 a3 $ echo 1\r\nx\r\nwhy\r\n"],
  ])("%j", (l, want) => {
    expect(plain(lineText(l))).toBe(want);
  });

  it("colours each agent by its id from ten colours, the note in red and the command in bold", () => {
    expect(slugColour(3)).toBe(slugColour(13));
    expect(slugColour(3)).not.toBe(slugColour(4));
    const text = lineText(line(1, 3, { note: "no" }));
    expect(text).toContain(`\x1b[${slugColour(3)}ma3`);
    expect(text).toContain("\x1b[1mecho 1");
    expect(text).toContain("\x1b[31mno");
    expect(whoText(line(1, 3, { by: "you" }))).toBe("you in a3");
  });
});

describe("the input line", () => {
  const type = (s: InputState, data: string, canRun = true) => inputKey(s, data, canRun);

  it("runs the typed command on Enter and remembers it", () => {
    let s = EMPTY_INPUT;
    for (const c of ["l", "s", " ", "-la"]) s = type(s, c).state;
    expect(s.typed).toBe("ls -la");
    const r = type(s, "\r");
    expect(r.run).toBe("ls -la");
    expect(r.state).toMatchObject({ typed: "", running: true, history: ["ls -la"] });
    // Input is ignored while the command runs.
    expect(type(r.state, "x").state.typed).toBe("");
  });

  it("ignores Enter on a blank line or without a chosen agent", () => {
    expect(type({ ...EMPTY_INPUT, typed: "   " }, "\r").run).toBeUndefined();
    expect(type({ ...EMPTY_INPUT, typed: "ls" }, "\r", false).run).toBeUndefined();
  });

  it("walks the history, deletes, clears and drops escape sequences", () => {
    let s: InputState = { typed: "", history: ["one", "two"], at: 2, running: false };
    s = type(s, "\x1b[A").state;
    expect(s.typed).toBe("two");
    s = type(s, "\x1b[A").state;
    expect(s.typed).toBe("one");
    s = type(s, "\x1b[A").state;
    expect(s.typed).toBe("one");
    s = type(s, "\x1b[B").state;
    expect(s.typed).toBe("two");
    s = type(s, "\x1b[B").state;
    expect(s.typed).toBe("");
    s = type(type(s, "héé").state, "\x7f").state;
    expect(s.typed).toBe("hé");
    s = type(s, "\x1b[D").state;
    expect(s.typed).toBe("hé");
    s = type(s, "\x03").state;
    expect(s.typed).toBe("");
    s = type(s, "a\r\nb\x07").state;
    expect(s.typed).toBe("a b");
  });

  it("tells who may type and where", () => {
    expect(typingNote(false, 3)).toBe("Watching. Commands are typed on the computer Dunmir runs on.");
    expect(typingNote(true, null)).toBe("Watching everyone. Pick an agent to type commands in its workspace.");
    expect(typingNote(true, 3)).toBe("Your commands run in this agent's workspace, sandboxed: no network, no writes outside it.");
    expect(promptText(null, "x")).toBe("pick an agent above to run commands in its sandbox");
    expect(promptText("scribe", "ls")).toBe("scribe $ ls");
  });
});
