import { describe, expect, it } from "vitest";
import { budgetSaved, hourLabel, inviteReady, modelLabel, OFFLINE_KEY, OfflineQueue, pairAddress, pairCountdown, parseBudget, QUEUE_AGENT_GONE, queueGroup, queueMove, quietHoursSaved, shortAnswer, type QueuedText } from "./logic";

describe("daily budget", () => {
  it.each<[string, number | null]>([
    ["12.5", 12.5],
    ["$12.5", 12.5],
    ["  $ 7 ", 7],
    ["0", 0],
    [".5", 0.5],
    ["2e1", 20],
    ["abc", null],
    ["", null],
    ["$", null],
    ["-3", null],
    ["1e999", null],
    ["12.5abc", null],
    ["Infinity", null],
    ["NaN", null],
  ])("%j reads as %j", (text, want) => {
    expect(parseBudget(text)).toBe(want);
  });

  it("says what was saved with two decimals", () => {
    expect(budgetSaved(12.5)).toBe("The dunmir may spend $12.50 a day.");
  });
});

describe("texts", () => {
  it("names the 24 reset hours", () => {
    const all = Array.from({ length: 24 }, (_, h) => hourLabel(h));
    expect([all[0], all[1], all[11], all[12], all[13], all[23]]).toEqual(["Midnight", "1am", "11am", "Noon", "1pm", "11pm"]);
    expect(new Set(all).size).toBe(24);
  });

  it.each([
    ["22-7", "Dunmir stays quiet from 22-7."],
    [" 22-7 ", "Dunmir stays quiet from 22-7."],
    ["", "Phone quiet hours cleared."],
  ])("quiet hours %j", (text, want) => expect(quietHoursSaved(text)).toBe(want));

  it("shows a model with its prices, or alone without them", () => {
    expect(modelLabel({ id: "claude-x", provider: "anthropic", price: { input: 3, output: 15 } })).toBe("claude-x — $3/$15 per M");
    expect(modelLabel({ id: "rehearsal", provider: "rehearsal", price: { input: null, output: null } })).toBe("rehearsal");
  });

  it("cuts a queue answer at 90 characters", () => {
    expect(shortAnswer("a".repeat(90))).toBe("a".repeat(90));
    expect(shortAnswer("a".repeat(91))).toBe("a".repeat(90) + "…");
  });

  it.each([
    ["DUNM-AB12-CD34", true],
    ["DUNM-AB1", false],
    ["dunm ab12", true],
    ["--------", false],
  ])("invite %j ready: %s", (code, want) => expect(inviteReady(code)).toBe(want));

  it.each([
    ["https://dunmir.invalid/pair#u=https%3A%2F%2Fmac.example&c=1", "https://mac.example"],
    ["https://mac.example/#pair=abc", "https://mac.example"],
    ["https://mac.example/pair", "https://mac.example/pair"],
  ])("pairing link %j opens %j", (url, want) => expect(pairAddress(url)).toBe(want));

  it.each([
    [125_000, "Works once, for 2:05 more."],
    [9_999, "Works once, for 0:09 more."],
    [0, "This code has expired."],
    [-5_000, "This code has expired."],
  ])("pairing code with %i ms left", (left, want) => expect(pairCountdown(1_000_000 + left, 1_000_000)).toBe(want));
});

describe("moving a waiting queue item", () => {
  const waiting = [10, 11, 12, 13];
  it.each<[number, "up" | "down", ReturnType<typeof queueMove>]>([
    [11, "up", { before: 10 }],
    [10, "up", null],
    [11, "down", { before: 13 }],
    [12, "down", { last: true }],
    [13, "down", null],
    [99, "up", null],
  ])("%i %s", (id, dir, want) => expect(queueMove(waiting, id, dir)).toEqual(want));

  // Shown by agent: the Mayor's 10, 12 and 14 around @quill's 11 and 13.
  const all = [10, 11, 12, 13, 14];
  const mayor = [10, 12, 14];
  it.each<[number, "up" | "down", ReturnType<typeof queueMove>]>([
    // Above the Mayor's item above it, passing @quill's between them.
    [12, "up", { before: 10 }],
    [14, "up", { before: 12 }],
    [10, "up", null],
    // Right after the Mayor's item below it.
    [10, "down", { before: 13 }],
    [12, "down", { last: true }],
    [14, "down", null],
  ])("the Mayor's %i %s", (id, dir, want) => expect(queueMove(all, id, dir, mayor)).toEqual(want));
});

describe("a queue item's heading", () => {
  const agents = [
    { id: 1, slug: "mayor", is_mayor: true, vorlen_id: 1 },
    { id: 2, slug: "quill", is_mayor: false, vorlen_id: 1 },
    { id: 4, slug: "mayor", is_mayor: true, vorlen_id: 2 },
    { id: 5, slug: "scout", is_mayor: false, vorlen_id: 2 },
  ];
  const shown = { current: 1, names: new Map([[1, "Ostrivanne"], [2, "Harrowfield"]]) };
  // Agent 3 was removed while its items waited: the village lists it no more.
  it.each<[number | null, string]>([
    [1, "Mayor"],
    [null, "Mayor"],
    [2, "@quill"],
    [3, QUEUE_AGENT_GONE],
    [4, "Mayor of Harrowfield"],
    [5, "@scout of Harrowfield"],
  ])("agent %s", (id, want) => expect(queueGroup(id, agents, shown)).toBe(want));
});

describe("the offline queue", () => {
  // The page talks to village A, as it did last.
  const here = { now: () => "A", last: () => "A" };
  function storage(start: string[] = []) {
    const map = new Map<string, string>([[OFFLINE_KEY, JSON.stringify(start)]]);
    return { getItem: (k: string) => map.get(k) ?? null, setItem: (k: string, v: string) => void map.set(k, v) };
  }

  function deferredSends() {
    const sent: string[][] = [];
    const pending: { ok(): void; fail(): void }[] = [];
    const send = (items: QueuedText[]) =>
      new Promise<void>((ok, fail) => {
        sent.push(items.map((x) => x.text));
        pending.push({ ok: () => ok(), fail: () => fail(new Error("Couldn't reach Dunmir.")) });
      });
    return { sent, pending, send };
  }

  const texts = (q: OfflineQueue) => q.held().map((x) => x.text);

  it("sends every held text once, however many triggers come while the send is out", async () => {
    const s = storage(["one", "two"]);
    const d = deferredSends();
    const q = new OfflineQueue(s, d.send, here);
    // The timer, the page becoming visible and the browser coming online, together.
    const all = [q.flush(), q.flush(), q.flush()];
    expect(d.sent).toEqual([["one", "two"]]);
    expect(texts(q)).toEqual(["one", "two"]);
    d.pending[0].ok();
    expect(await Promise.all(all)).toEqual([true, true, true]);
    expect(texts(q)).toEqual([]);
    expect(await q.flush()).toBe(false);
    expect(d.sent).toHaveLength(1);
  });

  it("keeps the texts when the send fails, and sends them again on the next try", async () => {
    const s = storage(["one"]);
    const d = deferredSends();
    const q = new OfflineQueue(s, d.send, here);
    const first = q.flush();
    d.pending[0].fail();
    expect(await first).toBe(false);
    expect(texts(q)).toEqual(["one"]);
    const second = q.flush();
    d.pending[1].ok();
    expect(await second).toBe(true);
    expect(d.sent).toEqual([["one"], ["one"]]);
    expect(texts(q)).toEqual([]);
  });

  it("keeps a text held while a send was out for the next send", async () => {
    const s = storage(["one"]);
    const d = deferredSends();
    const q = new OfflineQueue(s, d.send, here);
    const first = q.flush();
    q.hold("two");
    d.pending[0].ok();
    await first;
    expect(texts(q)).toEqual(["two"]);
  });

  // A stand-in for the program: it queues a key once, as `queue_add` does.
  function program() {
    const queued: string[] = [];
    const keys = new Set<string>();
    const sends: QueuedText[][] = [];
    const take = (items: QueuedText[]) => {
      sends.push(items);
      for (const x of items) {
        expect(x.key).toMatch(/^[0-9a-f]{32}$/);
        if (!keys.has(x.key)) (keys.add(x.key), queued.push(x.text));
      }
    };
    return { queued, sends, take };
  }

  it("queues each text once when the page is reloaded in the middle of a send, or its answer is lost", async () => {
    const s = storage(["kept by an older version"]);
    const p = program();
    // The send reaches the program, and the page goes before the answer comes.
    const before = new OfflineQueue(s, (items) => (p.take(items), new Promise<void>(() => {})), here);
    before.hold("one");
    void before.flush();
    await Promise.resolve();
    expect(p.sends).toHaveLength(1);
    // The reloaded page finds the same texts held, with the keys they went with.
    const after = new OfflineQueue(s, async (items) => p.take(items), here);
    expect(texts(after)).toEqual(["kept by an older version", "one"]);
    expect(await after.flush()).toBe(true);
    expect(p.sends[1]).toEqual(p.sends[0]);
    expect(p.queued).toEqual(["kept by an older version", "one"]);
    expect(texts(after)).toEqual([]);

    // A lost answer: the send fails though the program queued the text; the retry queues nothing more.
    const lost = new OfflineQueue(s, async (items) => {
      p.take(items);
      throw new Error("bridge closed");
    }, here);
    lost.hold("two");
    expect(await lost.flush()).toBe(false);
    expect(await new OfflineQueue(s, async (items) => p.take(items), here).flush()).toBe(true);
    expect(p.queued).toEqual(["kept by an older version", "one", "two"]);
  });

  it("stores the key of a text kept bare by an older version before sending it, and keeps Add's key", async () => {
    const s = storage(["bare"]);
    const seen: string[] = [];
    const q = new OfflineQueue(s, async (items) => {
      // By the time the text goes, its key is in the storage.
      const stored = JSON.parse(s.getItem(OFFLINE_KEY)!) as QueuedText[];
      expect(stored).toEqual(items);
      seen.push(...items.map((x) => x.key));
      throw new Error("Couldn't reach Dunmir.");
    }, here);
    q.hold("added", "a".repeat(32));
    await q.flush();
    await q.flush();
    expect(seen).toHaveLength(4);
    expect(seen[2]).toBe(seen[0]);
    expect(seen[1]).toBe("a".repeat(32));
    expect(seen[3]).toBe("a".repeat(32));
  });

  it("sends only the texts of the village the page talks to; the others wait for theirs", async () => {
    const s = storage(["kept by an older version"]);
    const sent: [string, string[]][] = [];
    const at = { now: null as string | null, last: "A" as string | null };
    const q = new OfflineQueue(s, async (items) => void sent.push([at.now!, items.map((x) => x.text)]), { now: () => at.now, last: () => at.last });
    // Cut off: held for the village the page talked to last.
    q.hold("for A");
    expect(await q.flush()).toBe(false);
    // Another village answers at the same address; its texts go, A's stay.
    at.now = "B";
    expect(await q.flush()).toBe(true);
    expect(sent).toEqual([["B", ["kept by an older version"]]]);
    at.last = "B";
    q.hold("for B");
    expect(await q.flush()).toBe(true);
    expect(q.held().map((x) => [x.village, x.text])).toEqual([["A", "for A"]]);
    at.now = "A";
    expect(await q.flush()).toBe(true);
    expect(sent).toEqual([
      ["B", ["kept by an older version"]],
      ["B", ["for B"]],
      ["A", ["for A"]],
    ]);
    expect(q.held()).toEqual([]);
  });

  it("reads damaged storage as nothing held, and cancels by place", () => {
    expect(new OfflineQueue({ getItem: () => "{not json", setItem: () => {} }, async () => {}, here).held()).toEqual([]);
    expect(texts(new OfflineQueue({ getItem: () => '["a", 3, null, {"text":"b","key":"k"}, {"key":"k"}]', setItem: () => {} }, async () => {}, here))).toEqual(["a", "b"]);
    const q = new OfflineQueue(storage(["a", "b", "c"]), async () => {}, here);
    q.cancel(1);
    expect(texts(q)).toEqual(["a", "c"]);
  });
});
