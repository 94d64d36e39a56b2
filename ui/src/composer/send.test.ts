import { describe, expect, it, vi } from "vitest";
import { agent, snapshot } from "../store/fixtures";
import type { Req } from "../types";
import type { CommandDeps } from "./commands";
import { SendKeys } from "./keys";
import { sendComposer, type ChosenFile } from "./send";

function deps(over: Partial<CommandDeps> = {}, answers: Record<string, unknown> = {}) {
  const sent: Req[] = [];
  let nextId = 40;
  const d: CommandDeps = {
    request: async <T,>(req: Req): Promise<T> => {
      sent.push(req);
      if (req.op in answers) {
        const a = answers[req.op];
        if (a instanceof Error) throw a;
        return a as T;
      }
      if (req.op === "attach") return { id: ++nextId } as T;
      return {} as T;
    },
    snap: snapshot({ agents: [agent(1, 1, "mayor"), agent(2, 1, "scribe"), agent(3, 2, "mayor"), agent(7, 2, "far")] }),
    selected: null,
    toast: vi.fn(),
    setCamera: vi.fn(),
    select: vi.fn(),
    refresh: vi.fn(async () => {}),
    openTab: vi.fn(),
    showLibrary: vi.fn(),
    placeCottage: vi.fn(),
    ...over,
  };
  return { d, sent };
}

const file = (name: string, data: string): ChosenFile => ({ name, read: async () => data });

describe("sending from the composer", () => {
  it("sends a plain message to the selected agent, else to the Mayor", async () => {
    const a = deps();
    await sendComposer("hello", [], a.d);
    expect(a.sent).toEqual([{ op: "say", agent_id: 1, text: "hello", attachments: [] }]);

    const b = deps({ selected: agent(2, 1, "scribe") });
    await sendComposer("draft it", [], b.d);
    expect(b.sent).toEqual([{ op: "say", agent_id: 2, text: "draft it", attachments: [] }]);
  });

  it("sends a mention unchanged with no agent, turning to the agent it names, with every file attached to it", async () => {
    const a = deps({ selected: agent(2, 1, "scribe") });
    const out = await sendComposer("@Mayor please look", [file("a.txt", "QQ=="), file("b.txt", "Qg==")], a.d);
    expect(a.d.select).toHaveBeenCalledWith(1);
    expect(a.sent).toEqual([
      { op: "attach", agent_id: 1, name: "a.txt", data: "QQ==" },
      { op: "attach", agent_id: 1, name: "b.txt", data: "Qg==" },
      { op: "say", agent_id: null, text: "@Mayor please look", attachments: [41, 42] },
    ]);
    expect(out.filesSent).toBe(true);
  });

  it("sends nothing, and keeps the files, when they can't go with the message", async () => {
    const cases: [string, string, Record<string, unknown>, string, string[]][] = [
      ["a mention of nobody here", "@ghost look", {}, "nobody called @ghost lives here", []],
      ["a mention of another settlement's agent", "@far look", {}, "nobody called @far lives here", []],
      ["an attachment refused after a mention", "@scribe look", { attach: new Error("that file is over 25 MB") }, "that file is over 25 MB", ["attach"]],
    ];
    for (const [name, text, answers, error, ops] of cases) {
      const a = deps({}, answers);
      await expect(sendComposer(text, [file("a.txt", "QQ==")], a.d), name).rejects.toThrow(error);
      expect(a.sent.map((r) => r.op), name).toEqual(ops);
    }
  });

  it("marks the message as waiting in its agent's chat, and takes the mark back when the send fails", async () => {
    const cases: [string, string, number | null, Record<string, unknown>, [number, string][], boolean][] = [
      ["to the Mayor", "hello", null, {}, [[1, "hello"]], false],
      ["to the selected agent", "draft it", 2, {}, [[2, "draft it"]], false],
      ["by a mention", "@scribe draft it", null, {}, [[2, "draft it"]], false],
      ["refused", "hello", null, { say: new Error("the Mayor's cottage is empty") }, [[1, "hello"]], true],
    ];
    for (const [name, text, selected, answers, marks, takenBack] of cases) {
      const shown: [number, string][] = [];
      let back = false;
      const a = deps(
        {
          selected: selected === null ? null : agent(selected, 1, "scribe"),
          waiting: (id: number, t: string) => {
            shown.push([id, t]);
            return () => (back = true);
          },
        } as Partial<CommandDeps>,
        answers,
      );
      await sendComposer(text, [], a.d).catch(() => {});
      expect({ name, shown, back }).toEqual({ name, shown: marks, back: takenBack });
    }
  });

  it("shows a message with files as waiting while they go up, and takes the mark back when one is refused", async () => {
    // What the chat shows while the file is on its way, and once the send has ended.
    const cases: [string, string, Record<string, unknown>, [number, string, string[]], number][] = [
      ["to the Mayor", "our photo", {}, [1, "our photo", ["IMG_1.jpg"]], 1],
      ["by a mention", "@scribe our photo", {}, [2, "our photo", ["IMG_1.jpg"]], 1],
      ["photo alone", "", {}, [1, "Please review these attachments.", ["IMG_1.jpg"]], 1],
      ["refused", "our photo", { attach: new Error("that file is over 25 MB") }, [1, "our photo", ["IMG_1.jpg"]], 0],
    ];
    for (const [name, text, answers, during, left] of cases) {
      const marks = new Map<number, [number, string, string[]]>();
      let made = 0;
      let seen: [number, string, string[]][] = [];
      const a = deps(
        {
          waiting: (id: number, t: string, files?: readonly string[]) => {
            const m = ++made;
            marks.set(m, [id, t, [...(files ?? [])]]);
            return () => void marks.delete(m);
          },
        } as Partial<CommandDeps>,
        answers,
      );
      const request = a.d.request;
      a.d.request = async <T,>(req: Req): Promise<T> => {
        if (req.op === "attach") seen = [...marks.values()];
        return request<T>(req);
      };
      await sendComposer(text, [file("IMG_1.jpg", "QQ==")], a.d).catch(() => {});
      expect(seen, name).toEqual([during]);
      expect(marks.size, name).toBe(left);
    }
  });

  it("still sends a mention of nobody known, or of another settlement's agent, without turning", async () => {
    for (const text of ["@ghost hi", "@far hi"]) {
      const a = deps();
      await sendComposer(text, [], a.d);
      expect(a.d.select).not.toHaveBeenCalled();
      expect(a.sent).toEqual([{ op: "say", agent_id: null, text }]);
    }
  });

  it("attaches two files without text and asks for a review of both", async () => {
    const a = deps();
    const out = await sendComposer("", [file("notes.txt", "aGk="), file("pic.png", "iVBO")], a.d);
    expect(a.sent).toEqual([
      { op: "attach", agent_id: 1, name: "notes.txt", data: "aGk=" },
      { op: "attach", agent_id: 1, name: "pic.png", data: "iVBO" },
      { op: "say", agent_id: 1, text: "Please review these attachments.", attachments: [41, 42] },
    ]);
    expect(out.filesSent).toBe(true);
  });

  it("sends no message when an attachment is refused", async () => {
    const a = deps({}, { attach: new Error("that file is over 25 MB") });
    await expect(sendComposer("look", [file("big.bin", "AAAA")], a.d)).rejects.toThrow("that file is over 25 MB");
    expect(a.sent.map((r) => r.op)).toEqual(["attach"]);
  });

  it("toasts an unknown command and sends nothing", async () => {
    const a = deps();
    await sendComposer("/dance now", [], a.d);
    expect(a.d.toast).toHaveBeenCalledWith("No such command: /dance");
    expect(a.sent).toEqual([]);
  });

  it.each([
    ["/BUDGET $7.50", [{ op: "save_settings", patch: { daily_budget: 7.5 } }], "Daily budget set."],
    ["/budget 5", [{ op: "save_settings", patch: { daily_budget: 5 } }], "Daily budget set."],
    ["/raise $2", [{ op: "raise_today", amount: 2 }], "Today's purse is fuller."],
    ["/stop", [{ op: "stop_all" }], null],
    ["/Night", [{ op: "save_settings", patch: { time_of_day: "night" } }], null],
    ["/quick", [{ op: "save_settings", patch: { time_of_day: "quick" } }], null],
    ["/session", [{ op: "new_session", agent_id: 1 }], "A fresh page for MAYOR."],
    ["/model claude-haiku", [{ op: "update_agent", agent_id: 1, model: "claude-haiku" }], "MAYOR now thinks with claude-haiku."],
    ["/vorlen Millbrook", [{ op: "rename_vorlen", vorlen_id: 1, name: "Millbrook" }], "This is Millbrook now."],
    ["/remove @Scribe", [{ op: "remove_agent", agent_id: 2, keep: { notes: false, files: false, chats: false } }], "The cottage has been taken down."],
    ["/remove far", [], "Nobody called far"],
    ["/new-agent", [], "/new-agent translator — Translates text between languages"],
  ])("%s", async (text, want, toast) => {
    const a = deps();
    await sendComposer(text, [], a.d);
    expect(a.sent).toEqual(want);
    if (toast === null) expect(a.d.toast).not.toHaveBeenCalled();
    else expect(a.d.toast).toHaveBeenCalledWith(toast);
  });

  it("refuses a budget that is not an amount without sending it", async () => {
    const a = deps();
    await expect(sendComposer("/budget lots", [], a.d)).rejects.toThrow(/dollars/);
    expect(a.sent).toEqual([]);
  });

  it("builds a new agent and starts placing its cottage", async () => {
    const a = deps({}, { create_agent: { agent_id: 9 } });
    await sendComposer("/new-agent Translator — Translates text", [], a.d);
    expect(a.sent).toEqual([{ op: "create_agent", name: "translator", role: "Translates text" }]);
    expect(a.d.select).toHaveBeenCalledWith(9);
    expect(a.d.placeCottage).toHaveBeenCalledWith(9);
    expect(a.d.toast).toHaveBeenCalledWith("Choose where TRANSLATOR's cottage will stand.");
  });

  it("founds a settlement and looks at the realm; opens panels without sending", async () => {
    const a = deps();
    await sendComposer("/found Ashford", [], a.d);
    expect(a.sent).toEqual([{ op: "found_vorlen", name: "Ashford" }]);
    expect(a.d.setCamera).toHaveBeenCalledWith("realm");

    const b = deps();
    await sendComposer("/library", [], b.d);
    await sendComposer("/ledger", [], b.d);
    await sendComposer("/realm", [], b.d);
    expect(b.sent).toEqual([]);
    expect(b.d.showLibrary).toHaveBeenCalled();
    expect(b.d.openTab).toHaveBeenCalledWith("ledger");
    expect(b.d.setCamera).toHaveBeenCalledWith("realm");
  });

  it("passes the back end's refusal on", async () => {
    const a = deps({}, { stop_all: new Error("not available yet") });
    await expect(sendComposer("/stop", [], a.d)).rejects.toThrow("not available yet");
  });
});

describe("sending where the page may be cut off from its program", () => {
  it.each<[string, string, number, ({ agent_id: number | null; text: string } | null)[], number | null, string, string[]]>([
    ["a plain message", "hello", 0, [{ agent_id: 1, text: "hello" }], 1, "hello", []],
    ["a mention: to the agent it names, shown with what follows the name", "@scribe look here", 0, [{ agent_id: null, text: "@scribe look here" }], 2, "look here", []],
    ["a mention of nobody here: waits whole in the Mayor's chat", "@ghost hi", 0, [{ agent_id: null, text: "@ghost hi" }], 1, "@ghost hi", []],
    ["a message with files is not kept: it goes as before", "see this", 1, [null], null, "", ["attach", "say"]],
  ])("%s", async (_what, text, files, held, shownAt, shown, direct) => {
    const kept: unknown[] = [];
    const a = deps();
    const d = { ...a.d, outbox: { say: async (req: { agent_id: number | null; text: string }, at: number | null, s: string) => kept.push([req, at, s]) } };
    await sendComposer(text, files ? [file("a.txt", "QQ==")] : [], d);
    expect(a.sent.map((r) => r.op)).toEqual(direct);
    expect(kept).toEqual(held[0] ? [[held[0], shownAt, shown]] : []);
  });
});

describe("sending a message under the key it was kept with", () => {
  it.each<[string, boolean, number, unknown[], { key?: string; said?: unknown }]>([
    ["without files, where there is no outbox: its say carries the key", false, 0, [], { key: "m1", said: { agent_id: 1, text: "hello", attachments: [] } }],
    ["without files, through the outbox: held under the key", true, 0, [["m1", true]], {}],
    ["with files: its say carries the key, and what it carries is told first", true, 1, [], { key: "m1", said: { agent_id: 1, text: "hello", attachments: [41] } }],
  ])("%s", async (_what, withOutbox, files, held, want) => {
    const a = deps();
    const told: unknown[] = [];
    const kept: unknown[] = [];
    const outbox = { say: async (_req: unknown, _at: unknown, _s: unknown, key?: string, onHeld?: () => void) => (onHeld?.(), kept.push([key, true])) };
    const d = { ...a.d, key: "m1", saying: (s: unknown) => told.push(s), held: vi.fn(), ...(withOutbox ? { outbox } : {}) };
    await sendComposer("hello", files ? [file("a.txt", "QQ==")] : [], d);
    expect(kept).toEqual(held);
    expect(d.held).toHaveBeenCalledTimes(held.length);
    const say = a.sent.find((r) => r.op === "say");
    expect(say?.key).toEqual(want.key);
    expect(told).toEqual(want.said ? [want.said] : []);
  });
});

describe("sending a message with files again", () => {
  // A program that stores a file once for its key and delivers a keyed
  // message once; `failing` lists the operations that fail on the next call
  // (the page gave up on them), after being done.
  function program() {
    const sent: Req[] = [];
    const stored = new Map<string, number>();
    const delivered = new Set<string>();
    let messages = 0;
    let nextId = 40;
    const failing: string[] = [];
    let made = 0;
    const keys = new SendKeys(() => `k${++made}`);
    const a = deps();
    // The waiting marks in sight.
    const marks = new Set<number>();
    let mark = 0;
    const d = {
      ...a.d,
      keys,
      waiting: () => {
        const m = ++mark;
        marks.add(m);
        return () => void marks.delete(m);
      },
      request: async <T,>(req: Req): Promise<T> => {
        sent.push(req);
        let answer: unknown = {};
        if (req.op === "attach") {
          const key = String(req.key ?? `none-${nextId}`);
          if (!stored.has(key)) stored.set(key, ++nextId);
          answer = { id: stored.get(key) };
        } else if (req.op === "say") {
          if (!req.key || !delivered.has(String(req.key))) messages++;
          if (req.key) delivered.add(String(req.key));
        }
        const at = failing.indexOf(req.op);
        if (at >= 0) {
          failing.splice(at, 1);
          throw new Error("Couldn't reach your computer.");
        }
        return answer as T;
      },
    };
    return { d, sent, stored, failing, marks, delivered: () => messages };
  }
  const chosen = (name: string): ChosenFile => ({ name, read: async () => "QQ==", source: {} });
  const keysOf = (sent: Req[], op: string) => sent.filter((r) => r.op === op).map((r) => r.key);

  it("sends a file and its message again under the same keys, so each is kept once", async () => {
    // The marks left: a message sent for the first time waits to be taken;
    // one answered from its key brings no chat event, and its mark goes.
    const cases: [string, string[], number][] = [
      ["the upload given up on", ["attach"], 1],
      ["the message's answer lost", ["say"], 0],
      ["both, one after the other", ["attach", "say"], 0],
    ];
    for (const [what, fails, marksLeft] of cases) {
      const p = program();
      const photo = chosen("IMG_small.jpg");
      for (const op of fails) {
        p.failing.push(op);
        await expect(sendComposer("our photo", [photo], p.d), what).rejects.toThrow("Couldn't reach");
      }
      await sendComposer("our photo", [photo], p.d);
      const uploads = keysOf(p.sent, "attach");
      expect(new Set(uploads).size, what).toBe(1);
      expect(uploads[0], what).toMatch(/^k\d+$/);
      expect(p.stored.size, what).toBe(1);
      expect(new Set(keysOf(p.sent, "say")).size, what).toBe(1);
      expect(p.delivered(), what).toBe(1);
      expect(p.marks.size, what).toBe(marksLeft);
    }
  });

  it("gives a new message, another agent or an edited text keys of their own", async () => {
    const p = program();
    const photo = chosen("IMG_small.jpg");
    p.failing.push("say");
    await expect(sendComposer("our photo", [photo], p.d)).rejects.toThrow();
    // Edited before sending again: the file is the same upload, the message another.
    await sendComposer("our photo, cropped", [photo], p.d);
    expect(keysOf(p.sent, "attach")).toEqual(["k1", "k1"]);
    expect(keysOf(p.sent, "say")).toEqual(["k2", "k3"]);
    // Sent: the same file chosen with a new message is a new upload.
    await sendComposer("our photo", [photo], p.d);
    expect(keysOf(p.sent, "attach").slice(2)).toEqual(["k4"]);
    expect(keysOf(p.sent, "say").slice(2)).toEqual(["k5"]);
    // To another agent, the file is another upload.
    const other = chosen("notes.txt");
    p.failing.push("attach");
    await expect(sendComposer("@scribe notes", [other], p.d)).rejects.toThrow();
    await sendComposer("notes", [other], p.d);
    const last = p.sent.filter((r) => r.op === "attach").slice(-2);
    expect(last.map((r) => r.agent_id)).toEqual([2, 1]);
    expect(last[0].key).not.toEqual(last[1].key);
    expect(p.delivered()).toBe(4);
  });
});
