import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AgentState, ChatItem, Req, Snapshot, TermLine, VorlenEvent } from "../types";
import { agent, snapshot } from "./fixtures";
import { reduceEvent, type EventState, type Reduced, type Waiting } from "./reducer";
import { createVorlenStore, type VorlenStore } from "./store";
import { waitingLines } from "../chat/items";

function item(id: string, text = id): ChatItem {
  return { id, at: "2025-01-01T09:00:00+00:00", kind: "text", peer: null, text, is_error: false };
}

function base(extra: Partial<EventState> = {}): EventState {
  return {
    snap: snapshot(),
    selected: 1,
    chats: {},
    streams: {},
    waiting: {},
    ribbons: [],
    notesVersion: {},
    libraryVersion: 0,
    devicesVersion: 0,
    spendFlash: 0,
    ...extra,
  };
}

function reduce(state: EventState, ev: VorlenEvent, now = 1_000): Reduced {
  let key = 0;
  return reduceEvent(state, ev, { now, nextRibbonKey: () => ++key });
}

const line: TermLine = { id: 4, at: "09:00:00", agent_id: 2, slug: "scribe", by: "agent", command: "ls", output: null, code: null, note: null };

describe("event reducer", () => {
  it.each<[string, VorlenEvent, Partial<EventState>, Reduced["effects"]]>([
    ["library", { type: "library", vorlen_id: 1 }, { libraryVersion: 1 }, [{ kind: "refresh" }]],
    ["notes", { type: "notes", agent_id: 2 }, { notesVersion: { 2: 1 } }, []],
    ["devices", { type: "devices" }, { devicesVersion: 1 }, []],
    ["session", { type: "session", agent_id: 2 }, {}, [{ kind: "loadChat", agentId: 2 }, { kind: "refresh" }]],
    ["agents", { type: "agents" }, {}, [{ kind: "refresh" }]],
    ["roads", { type: "roads" }, {}, [{ kind: "refresh" }]],
    ["settings", { type: "settings" }, {}, [{ kind: "refresh" }]],
    ["notice", { type: "notice", text: "Mail sign-in: refused" }, {}, [{ kind: "toast", text: "Mail sign-in: refused" }]],
    ["terminal", { type: "terminal", line }, {}, [{ kind: "terminal", line }]],
    ["reloaded", { type: "reloaded" }, { chats: {} }, [{ kind: "refresh", shared: true }, { kind: "loadChat", agentId: 1, shared: true }]],
    ["unknown kind", { type: "weather" } as unknown as VorlenEvent, {}, []],
  ])("%s", (_name, ev, patch, effects) => {
    expect(reduce(base({ chats: { 1: { sessionId: 1, items: [] } } }), ev)).toEqual({ patch, effects });
  });

  it("replaces an agent's live state and leaves the others", () => {
    const r = reduce(base(), { type: "agent_state", agent_id: 2, state: "working", label: "Working", activity: "web_search", task_id: 12 });
    const agents = r.patch.snap!.agents;
    expect(agents[1]).toMatchObject({ state: "working", state_label: "Working", activity: "web_search", task_id: 12 });
    expect(agents[0]).toEqual(snapshot().agents[0]);
  });

  it.each<[string, VorlenEvent, Partial<Snapshot>]>([
    ["run", { type: "run", busy: 2, stopped: true, halted: false }, { busy: 2, stopped: true, halted: false }],
    ["budget", { type: "budget", today: 4.5, budget: 5, halted: true }, { today: 4.5, budget: 5, halted: true }],
    ["petitions", { type: "petitions", open: [] }, { petitions: [] }],
  ])("%s replaces its snapshot members", (_name, ev, want) => {
    expect(reduce(base(), ev).patch.snap).toMatchObject(want);
  });

  it("accounts a spend event and flashes the meter", () => {
    const call = { agent: "scribe", model: "rehearsal", tokens: 900, cost: 0.01, ms: 1200, at: "2025-01-01T09:00:00+00:00" };
    const r = reduce(base(), { type: "spend", agent_id: 2, spend: { calls: 1, tokens: 900, cost: 0.01 }, today: 0.51, budget: 5, call }, 7_000);
    expect(r.patch.snap).toMatchObject({ today: 0.51, budget: 5, last_call: call });
    expect(r.patch.snap!.agents[1].spend).toEqual({ calls: 1, tokens: 900, cost: 0.01 });
    expect(r.patch.spendFlash).toBe(7_000);
  });

  it.each<VorlenEvent>([
    { type: "agent_state", agent_id: 2, state: "working", label: "Working", activity: "", task_id: null },
    { type: "spend", agent_id: 2, spend: { calls: 1, tokens: 1, cost: 0 }, today: 1, budget: 5, call: { agent: "a", model: "m", tokens: 1, cost: 0, ms: 1 } },
    { type: "petitions", open: [] },
    { type: "run", busy: 1, stopped: false, halted: false },
    { type: "budget", today: 1, budget: 5, halted: false },
  ])("ignores %j while no snapshot is held", (ev) => {
    expect(reduce(base({ snap: null }), ev)).toEqual({ patch: {}, effects: [] });
  });

  it("ignores a chat event for an agent whose chat is not loaded", () => {
    expect(reduce(base(), { type: "chat", agent_id: 2, session_id: 1, items: [item("5:0")] })).toEqual({ patch: {}, effects: [] });
  });

  it("reloads the chat instead of appending when the session changed", () => {
    const state = base({ chats: { 2: { sessionId: 1, items: [item("5:0")] } } });
    expect(reduce(state, { type: "chat", agent_id: 2, session_id: 2, items: [item("9:0")] })).toEqual({
      patch: {},
      effects: [{ kind: "loadChat", agentId: 2 }],
    });
  });

  it("appends only the items not shown yet, in order", () => {
    const state = base({ chats: { 2: { sessionId: 1, items: [item("5:0"), item("5:1")] } } });
    const r = reduce(state, { type: "chat", agent_id: 2, session_id: 1, items: [item("5:1"), item("6:0"), item("6:1"), item("6:0")] });
    expect(r.patch.chats![2].items.map((i) => i.id)).toEqual(["5:0", "5:1", "6:0", "6:1"]);
  });

  it("keeps the whole streamed reply so far and drops it at the stream's end", () => {
    let state = base();
    state = { ...state, ...reduce(state, { type: "stream", agent_id: 2, session_id: 1, text: "Hel" }).patch };
    state = { ...state, ...reduce(state, { type: "stream", agent_id: 2, session_id: 1, text: "Hello there" }).patch };
    expect(state.streams).toEqual({ 2: { sessionId: 1, text: "Hello there" } });
    state = { ...state, ...reduce(state, { type: "stream_end", agent_id: 2, session_id: 1 }).patch };
    expect(state.streams).toEqual({});
  });

  it.each<[string, AgentState, string[], boolean]>([
    // [how the turn ended, the state that follows, the items after, stream left]
    ["stopped while writing: the text stays, marked", "at_rest", ["5:0", "stopped:1"], false],
    ["halted while writing", "halted", ["5:0", "stopped:1"], false],
    ["waiting on a petition", "waiting_on_you", ["5:0", "stopped:1"], false],
    ["still thinking: the reply goes on", "thinking", ["5:0"], true],
  ])("a reply's end when its turn ends: %s", (_name, next, ids, streaming) => {
    let state = base({ chats: { 2: { sessionId: 1, items: [item("5:0")] } } });
    state = { ...state, ...reduce(state, { type: "stream", agent_id: 2, session_id: 1, text: "Half a thou" }).patch };
    state = { ...state, ...reduce(state, { type: "agent_state", agent_id: 2, state: next, label: "", activity: "", task_id: null }).patch };
    expect(state.chats[2].items.map((i) => i.id)).toEqual(ids);
    if (ids.length > 1) expect(state.chats[2].items[1]).toMatchObject({ kind: "stopped", text: "Half a thou" });
    expect(2 in state.streams).toBe(streaming);
  });

  it.each<[string, VorlenEvent[]]>([
    // [in what order the stopped reply's events came, the events after the stream]
    ["as the back end sends them", [
      { type: "stream_end", agent_id: 2, session_id: 1 },
      { type: "chat", agent_id: 2, session_id: 1, items: [{ ...item("7:0", "Half a thought"), kind: "stopped" }] },
      { type: "agent_state", agent_id: 2, state: "at_rest", label: "", activity: "", task_id: null },
    ]],
    ["the stream's end missed, at rest first", [
      { type: "agent_state", agent_id: 2, state: "at_rest", label: "", activity: "", task_id: null },
      { type: "chat", agent_id: 2, session_id: 1, items: [{ ...item("7:0", "Half a thought"), kind: "stopped" }] },
    ]],
    ["the stream's end missed, the stored reply first", [
      { type: "chat", agent_id: 2, session_id: 1, items: [{ ...item("7:0", "Half a thought"), kind: "stopped" }] },
      { type: "agent_state", agent_id: 2, state: "at_rest", label: "", activity: "", task_id: null },
    ]],
  ])("a stopped reply stored by the back end is shown once: %s", (_name, events) => {
    let state = base({ chats: { 2: { sessionId: 1, items: [item("5:0")] } } });
    state = { ...state, ...reduce(state, { type: "stream", agent_id: 2, session_id: 1, text: "Half a thou" }).patch };
    for (const ev of events) state = { ...state, ...reduce(state, ev).patch };
    expect(state.chats[2].items.map((i) => [i.id, i.kind, i.text])).toEqual([
      ["5:0", "text", "5:0"],
      ["7:0", "stopped", "Half a thought"],
    ]);
    expect(state.streams).toEqual({});
  });

  it("ends a reply of another session, or of nothing written, without keeping an item", () => {
    for (const [session, text] of [[9, "old words"], [1, "  "]] as const) {
      let state = base({ chats: { 2: { sessionId: 1, items: [] } } });
      state = { ...state, ...reduce(state, { type: "stream", agent_id: 2, session_id: session, text }).patch };
      state = { ...state, ...reduce(state, { type: "agent_state", agent_id: 2, state: "at_rest", label: "", activity: "", task_id: null }).patch };
      expect(state.streams).toEqual({});
      expect(state.chats[2].items).toEqual([]);
    }
  });

  it("holds the human's messages as waiting until the agent takes them, each by its own words", () => {
    const human = (id: string, text: string): ChatItem => ({ ...item(id, text), kind: "human" });
    const w = (...texts: string[]) => texts.map((text, i) => ({ key: i + 1, text, after: 0 }));
    const chat = (...items: ChatItem[]): VorlenEvent => ({ type: "chat", agent_id: 2, session_id: 1, items });
    const photo = "\n\n[Attached picture: IMG_1.jpg (attachment #4)]";
    const cases: [string, Partial<EventState>, VorlenEvent, Record<number, Waiting[]>][] = [
      ["one taken", { waiting: { 2: w("a", "b") } }, chat(human("7:0", "a")), { 2: [{ key: 2, text: "b", after: 0 }] }],
      ["taken while the chat is not loaded", { waiting: { 2: w("a") }, chats: {} }, chat(human("7:0", "a")), { 2: [] }],
      ["an answer takes none", { waiting: { 2: w("a") } }, chat(item("7:0")), { 2: w("a") }],
      // A message whose mark went with its send's answer, taken later: the
      // mark of another message stays.
      ["the mark of its words, not the oldest", { waiting: { 2: w("a", "b") } }, chat(human("7:0", " b")), { 2: [{ key: 1, text: "a", after: 0 }] }],
      ["a message with files, by its words", { waiting: { 2: w("a", "b") } }, chat(human("7:0", "b" + photo)), { 2: [{ key: 1, text: "a", after: 0 }] }],
      ["files and no words, by the words sent for them", { waiting: { 2: w("a", "Please review these attachments.") } }, chat(human("7:0", "Please review these attachments." + photo)), { 2: w("a") }],
      ["another message (another tab's) takes none", { waiting: { 2: w("a", "b") } }, chat(human("7:0", "a, with files")), { 2: w("a", "b") }],
      ["a message stored before the mark takes none", { waiting: { 2: [{ key: 1, text: "a", after: 7 }] } }, chat(human("7:0", "a")), { 2: [{ key: 1, text: "a", after: 7 }] }],
      // The same words sent twice: the second's mark waits for a later message.
      ["the same words twice, one taken", { waiting: { 2: w("a", "a") } }, chat(human("7:0", "a")), { 2: [{ key: 2, text: "a", after: 7 }] }],
      ["stop all drops them", { waiting: { 2: w("a"), 3: w("c") } }, { type: "run", busy: 0, stopped: true, halted: false }, {}],
      ["a new session drops the agent's", { waiting: { 2: w("a"), 3: w("c") } }, { type: "session", agent_id: 2 }, { 3: w("c") }],
    ];
    for (const [name, start, ev, want] of cases) {
      const state = base({ chats: { 2: { sessionId: 1, items: [] } }, ...start });
      const r = reduce(state, ev);
      expect({ name, waiting: r.patch.waiting ?? state.waiting }).toEqual({ name, waiting: want });
    }
  });
});

describe("ribbons", () => {
  it("keeps five ribbons of one second and drops them when the next comes more than 4 s later", () => {
    let state = base();
    let key = 0;
    const step = (now: number) => {
      state = { ...state, ...reduceEvent(state, { type: "ribbon", from: 1, to: 2, kind: "ask" }, { now, nextRibbonKey: () => ++key }).patch };
    };
    for (const t of [0, 200, 400, 600, 800]) step(t);
    expect(state.ribbons.map((r) => r.key)).toEqual([1, 2, 3, 4, 5]);
    step(4_801);
    expect(state.ribbons.map((r) => r.key)).toEqual([6]);
  });
});

interface StoreRig {
  store: VorlenStore;
  sent: Req[];
  emit(ev: VorlenEvent): void;
  answers: Map<string, (req: Req) => unknown>;
  themes: string[];
  clock: { now: number };
}

function storeRig(villages: (string | null)[] = []): StoreRig {
  const sent: Req[] = [];
  const answers = new Map<string, (req: Req) => unknown>();
  answers.set("snapshot", () => snapshot());
  answers.set("chat", (req) => ({ session_id: 1, items: [item(`${req.agent_id}:0`)] }));
  const listeners: ((ev: VorlenEvent) => void)[] = [];
  const themes: string[] = [];
  const clock = { now: 0 };
  const store = createVorlenStore({
    request: async <T>(req: Req) => {
      sent.push(req);
      const answer = answers.get(req.op);
      if (!answer) throw new Error(`no answer for ${req.op}`);
      return answer(req) as T;
    },
    subscribe: (l) => {
      listeners.push(l);
      return () => {};
    },
    now: () => clock.now,
    setTheme: (t) => themes.push(t),
    snapshotCame: (snap) => villages.push(snap.village_identity ?? ""),
    reloaded: () => villages.push(null),
  });
  return { store, sent, answers, themes, clock, emit: (ev) => listeners.forEach((l) => l(ev)) };
}

async function settle(): Promise<void> {
  await vi.advanceTimersByTimeAsync(0);
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("store", () => {
  it("starts with the snapshot, the theme and the Mayor selected with its chat", async () => {
    const r = storeRig();
    await r.store.getState().init();
    await settle();
    const s = r.store.getState();
    expect(s.snap?.current_vorlen).toBe(1);
    expect(s.selected).toBe(1);
    expect(s.camera).toBe("follow");
    expect(s.chats[1].items.map((i) => i.id)).toEqual(["1:0"]);
    expect(r.themes).toEqual(["ledger"]);
  });

  it("keeps retrying a failed start every 2 s and shows the error meanwhile", async () => {
    const r = storeRig();
    const answerSnapshot = r.answers.get("snapshot")!;
    r.answers.set("snapshot", () => {
      throw new Error("bridge closed");
    });
    await r.store.getState().init();
    expect(r.store.getState().error).toBe("bridge closed");
    await vi.advanceTimersByTimeAsync(4_000);
    expect(r.sent.filter((q) => q.op === "snapshot")).toHaveLength(3);
    r.answers.set("snapshot", answerSnapshot);
    await vi.advanceTimersByTimeAsync(2_000);
    expect(r.store.getState().error).toBeNull();
    expect(r.store.getState().selected).toBe(1);
    const sent = r.sent.length;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(r.sent.length).toBe(sent);
  });

  it("drops a chat that cannot be read again after its session changed, so that its view says why", async () => {
    const r = storeRig();
    await r.store.getState().init();
    await settle();
    expect(r.store.getState().chats[1]).toBeDefined();
    r.answers.set("chat", () => {
      throw new Error("database is locked");
    });
    r.emit({ type: "session", agent_id: 1 });
    await settle();
    expect(r.store.getState().chats[1]).toBeUndefined();
  });

  it("subscribes to events only once however often init runs", async () => {
    const calls: number[] = [];
    const store = createVorlenStore({
      request: async <T>() => {
        throw new Error("down") as T;
      },
      subscribe: () => {
        calls.push(1);
        return () => {};
      },
      now: () => 0,
      setTheme: () => {},
    });
    await store.getState().init();
    await vi.advanceTimersByTimeAsync(6_000);
    expect(calls).toEqual([1]);
  });

  it("coalesces refresh requests made within 60 ms into one snapshot", async () => {
    const r = storeRig();
    await r.store.getState().init();
    await settle();
    const before = r.sent.filter((q) => q.op === "snapshot").length;
    r.emit({ type: "agents" });
    await vi.advanceTimersByTimeAsync(20);
    r.emit({ type: "agents" });
    await vi.advanceTimersByTimeAsync(20);
    r.emit({ type: "roads" });
    await vi.advanceTimersByTimeAsync(60);
    expect(r.sent.filter((q) => q.op === "snapshot").length).toBe(before + 1);
  });

  it("after a reconnect empties every chat and reloads only the selected agent's", async () => {
    const r = storeRig();
    await r.store.getState().init();
    await settle();
    await r.store.getState().loadChat(2);
    expect(Object.keys(r.store.getState().chats)).toEqual(["1", "2"]);
    r.sent.length = 0;
    r.emit({ type: "reloaded" });
    await vi.advanceTimersByTimeAsync(100);
    expect(Object.keys(r.store.getState().chats)).toEqual(["1"]);
    expect(r.sent.map((q) => q.op).sort()).toEqual(["chat", "snapshot"]);
    expect(r.sent.find((q) => q.op === "chat")).toEqual({ op: "chat", agent_id: 1 });
  });

  it("tells which village each snapshot names, and that none is known from a reload until the next", async () => {
    const villages: (string | null)[] = [];
    const r = storeRig(villages);
    r.answers.set("snapshot", () => ({ ...snapshot(), village_identity: "a1" }));
    await r.store.getState().init();
    await settle();
    // Another program at the same address: every event until its snapshot keeps the village unknown.
    r.answers.set("snapshot", () => ({ ...snapshot(), village_identity: "b2" }));
    r.emit({ type: "reloaded" });
    r.emit({ type: "agent_state", agent_id: 1, state: "working", activity: "" } as VorlenEvent);
    expect(villages).toEqual(["a1", null]);
    await vi.advanceTimersByTimeAsync(100);
    expect(villages).toEqual(["a1", null, "b2"]);
  });

  it("reads a long chat back to its start, part by part, in place", async () => {
    const r = storeRig();
    // Messages 1..5 in parts of two, newest first; the last part has no earlier one.
    const ids = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => item(`${from + i}:0`));
    r.answers.set("chat", (req) => {
      const before = (req.before as number | undefined) ?? 6;
      const from = Math.max(1, before - 2);
      return { session_id: 1, items: ids(from, before - 1), ...(from > 1 ? { earlier: from } : {}) };
    });
    await r.store.getState().loadChat(1);
    expect(r.store.getState().chats[1]).toEqual({ sessionId: 1, items: ids(4, 5), earlier: 4 });
    // What arrives while the older part is asked for stays at the end.
    r.store.getState().apply({ type: "chat", agent_id: 1, session_id: 1, items: [item("6:0")] });
    expect(r.store.getState().chats[1].earlier).toBe(4);
    expect(await r.store.getState().loadEarlier(1)).toBe(true);
    expect(r.sent[r.sent.length - 1]).toEqual({ op: "chat", agent_id: 1, session_id: 1, before: 4 });
    expect(await r.store.getState().loadEarlier(1)).toBe(true);
    expect(r.store.getState().chats[1]).toEqual({ sessionId: 1, items: ids(1, 6) });
    // Nothing more to read: nothing is asked, and nothing came in above.
    const asked = r.sent.length;
    expect(await r.store.getState().loadEarlier(1)).toBe(false);
    expect(r.sent.length).toBe(asked);
  });

  it("drops an earlier part that no longer fits the chat held", async () => {
    const r = storeRig();
    let answer: (v: unknown) => void = () => {};
    r.answers.set("chat", (req) => (req.before === undefined ? { session_id: 1, items: [item("9:0")], earlier: 9 } : new Promise((res) => (answer = res))));
    await r.store.getState().loadChat(1);
    const pending = r.store.getState().loadEarlier(1);
    await settle();
    // A new chat was started meanwhile.
    r.store.getState().set({ chats: { 1: { sessionId: 2, items: [item("20:0")] } } });
    answer({ session_id: 1, items: [item("8:0")] });
    expect(await pending).toBe(false);
    expect(r.store.getState().chats[1]).toEqual({ sessionId: 2, items: [item("20:0")] });
  });

  it("takes a waiting mark when a read of the chat shows its message, and never twice for one message", async () => {
    const r = storeRig();
    const human = (id: string, text: string): ChatItem => ({ ...item(id, text), kind: "human" });
    let items: ChatItem[] = [human("3:0", "count the sheep")];
    r.answers.set("chat", () => ({ session_id: 1, items }));
    await r.store.getState().loadChat(1);
    // Sent twice with the same words; the first is taken and told of on a
    // socket that is gone, so only the read after the sign-in shows it.
    r.store.getState().addWaiting(1, "count the sheep", ["IMG_1.jpg"]);
    r.store.getState().addWaiting(1, "count the sheep");
    expect(r.store.getState().waiting[1].map((w) => w.after)).toEqual([3, 3]);
    items = [...items, human("8:0", "count the sheep\n\n[Attached picture: IMG_1.jpg (attachment #4)]"), item("8:1", "Counting.")];
    await r.store.getState().loadChat(1);
    expect(r.store.getState().waiting[1]).toEqual([{ key: 2, text: "count the sheep", after: 8 }]);
    // Read again, and told by an event: still the one message.
    await r.store.getState().loadChat(1);
    r.store.getState().apply({ type: "chat", agent_id: 1, session_id: 1, items: [items[1]] });
    expect(r.store.getState().waiting[1]).toHaveLength(1);
    // The second arrives.
    r.store.getState().apply({ type: "chat", agent_id: 1, session_id: 1, items: [human("9:0", "count the sheep")] });
    expect(r.store.getState().waiting[1]).toEqual([]);
  });

  it("keeps a message the program holds for the agent in sight while a temporary chat is open, until it is stored", async () => {
    const r = storeRig();
    const human = (id: string, text: string): ChatItem => ({ ...item(id, text), kind: "human" });
    const shown = () => waitingLines(r.store.getState().chats[1]?.kept, r.store.getState().waiting[1]).map((l) => [l.label, l.words]);
    let answer: unknown = { session_id: 1, items: [human("3:0", "M-A")] };
    r.answers.set("chat", () => answer);
    await r.store.getState().loadChat(1);
    // Sent behind the running turn: the page's own mark, then the
    // program's kept message of the same words, shown once.
    r.store.getState().addWaiting(1, "M-B");
    answer = { session_id: 1, items: [human("3:0", "M-A")], waiting: [{ id: 5, text: "M-B" }] };
    await r.store.getState().loadChat(1);
    expect(shown()).toEqual([["You · waiting", "M-B"]]);
    // A temporary chat opens: the page's marks go with the session event,
    // and the read of the temporary chat says what waits for the ordinary one.
    answer = { session_id: 2, items: [], waiting: [{ id: 5, text: "M-B", elsewhere: true }] };
    r.store.getState().apply({ type: "session", agent_id: 1 });
    await settle();
    expect(shown()).toEqual([["You · waiting for the ordinary chat", "M-B"]]);
    // Its messages come and go without taking it.
    r.store.getState().apply({ type: "chat", agent_id: 1, session_id: 2, items: [human("6:0", "in the temporary chat")] });
    expect(shown()).toEqual([["You · waiting for the ordinary chat", "M-B"]]);
    // It closes; the ordinary chat shows the message waiting, then stored.
    answer = { session_id: 1, items: [human("3:0", "M-A")], waiting: [{ id: 5, text: "M-B" }] };
    r.store.getState().apply({ type: "session", agent_id: 1 });
    await settle();
    expect(shown()).toEqual([["You · waiting", "M-B"]]);
    r.store.getState().apply({ type: "chat", agent_id: 1, session_id: 1, items: [human("7:0", "M-B")] });
    expect(shown()).toEqual([]);
    expect(r.store.getState().chats[1].items.map((i) => i.id)).toEqual(["3:0", "7:0"]);
  });

  it("keeps what waits when an earlier part is put in place, and drops it at a stop of everything", async () => {
    const r = storeRig();
    r.answers.set("chat", (req) => (req.before === undefined ? { session_id: 1, items: [item("9:0")], earlier: 9, waiting: [{ id: 2, text: "later" }] } : { session_id: 1, items: [item("8:0")] }));
    await r.store.getState().loadChat(1);
    expect(await r.store.getState().loadEarlier(1)).toBe(true);
    expect(r.store.getState().chats[1].kept).toEqual([{ id: 2, text: "later" }]);
    r.store.getState().apply({ type: "run", busy: 0, stopped: true, halted: false });
    expect(r.store.getState().chats[1]).toEqual({ sessionId: 1, items: [item("8:0"), item("9:0")] });
  });

  it("shows an item delivered by an event and by a reload once", async () => {
    const r = storeRig();
    await r.store.getState().init();
    await settle();
    r.emit({ type: "chat", agent_id: 1, session_id: 1, items: [item("1:0"), item("2:0")] });
    expect(r.store.getState().chats[1].items.map((i) => i.id)).toEqual(["1:0", "2:0"]);
  });

  it("notes when new agents first appear, and moves the selection home when the settlement changes", async () => {
    const r = storeRig();
    await r.store.getState().init();
    await settle();
    r.store.getState().select(2);
    r.clock.now = 5_000;
    r.answers.set("snapshot", () => snapshot({ current_vorlen: 2, agents: [...snapshot().agents, agent(4, 2, "miller")] }));
    await r.store.getState().refresh();
    const s = r.store.getState();
    expect(s.building).toEqual({ 4: 5_000 });
    expect(s.selected).toBe(3);
  });

  it("selects the Mayor when the selected agent is gone", async () => {
    const r = storeRig();
    await r.store.getState().init();
    await settle();
    r.store.getState().select(2);
    r.answers.set("snapshot", () => snapshot({ agents: [agent(1, 1, "mayor")] }));
    await r.store.getState().refresh();
    expect(r.store.getState().selected).toBe(1);
  });

  it("sends say to the selected agent, else to the Mayor", async () => {
    const r = storeRig();
    r.answers.set("say", () => null);
    await r.store.getState().init();
    await settle();
    r.store.getState().select(2);
    await r.store.getState().say("hello");
    r.store.getState().set({ selected: null });
    await r.store.getState().say("again");
    expect(r.sent.filter((q) => q.op === "say")).toEqual([
      { op: "say", agent_id: 2, text: "hello" },
      { op: "say", agent_id: 1, text: "again" },
    ]);
  });

  it("hides a toast after 4.2 s, restarting the time for a newer one", async () => {
    const r = storeRig();
    const s = r.store.getState();
    s.setToast("first");
    await vi.advanceTimersByTimeAsync(3_000);
    s.setToast("second");
    await vi.advanceTimersByTimeAsync(3_000);
    expect(r.store.getState().toast).toBe("second");
    await vi.advanceTimersByTimeAsync(1_200);
    expect(r.store.getState().toast).toBeNull();
    s.setToast("third");
    s.setToast("");
    expect(r.store.getState().toast).toBeNull();
  });

  it("hands terminal lines to the terminal's listeners and notices to the toast", async () => {
    const r = storeRig();
    const lines: TermLine[] = [];
    r.store.getState().onTerminal((l) => lines.push(l));
    await r.store.getState().init();
    r.emit({ type: "terminal", line });
    r.emit({ type: "notice", text: "Calendar sign-in: expired" });
    expect(lines).toEqual([line]);
    expect(r.store.getState().toast).toBe("Calendar sign-in: expired");
  });

  it("moves the camera on every request, even a repeated one", () => {
    const r = storeRig();
    r.store.getState().setCamera("realm");
    r.store.getState().setCamera("realm");
    expect(r.store.getState()).toMatchObject({ camera: "realm", cameraNonce: 2 });
    r.store.getState().select(null);
    expect(r.store.getState()).toMatchObject({ camera: "vorlen", cameraNonce: 3 });
  });
});
