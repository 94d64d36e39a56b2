import { describe, expect, it } from "vitest";
import { BRIDGE_CLOSED, RequestError, UNREACHABLE } from "../connection/bridge";
import type { Lock } from "../kit/held";
import type { Req } from "../types";
import { CHAT_ENDED, heldNotices, newKey, NOTICE_CHARS, noticeQuote, Outbox, OUTBOX_KEY, readHeldSay, type HeldSay } from "./outbox";

/** One browser's local storage, shared by its tabs. */
function browserStorage() {
  const map = new Map<string, string>();
  return { map, getItem: (k: string) => map.get(k) ?? null, setItem: (k: string, v: string) => void map.set(k, v) };
}

/** The browser's lock across tabs: one holder at a time, the others wait in turn. */
function tabLock(): Lock {
  let tail: Promise<unknown> = Promise.resolve();
  return (_name, work) => {
    const run = tail.then(work);
    tail = run.catch(() => {});
    return run;
  };
}

/**
 * The program behind the bridge: `say` answers when the test says so, and,
 * like the program, delivers a key once. `up` is whether the page is signed
 * in, `village` the village the program at the page's address serves, and
 * `last` the village the page talked to last.
 */
function program() {
  const p = {
    up: true,
    village: "A",
    last: "A" as string | null,
    /** Every message delivered, with the village it went into. */
    into: [] as [string, string][],
    requests: [] as Req[],
    delivered: [] as string[],
    seen: new Set<string>(),
    answers: [] as { ok(): void; fail(err: Error): void; req: Req }[],
    /** Answers at once instead of waiting for the test. */
    auto: true,
    refuse: null as string | null,
    /** The agent's open chat: a `say` naming another stores nothing and is refused. */
    session: 1,
    request(req: Req): Promise<unknown> {
      p.requests.push(req);
      if (!p.up) return Promise.reject(new RequestError(UNREACHABLE, false));
      return new Promise((resolve, reject) => {
        const arrive = () => {
          if (p.refuse !== null) return reject(new RequestError(p.refuse, false));
          if (req.session_id !== undefined && req.session_id !== p.session) return reject(new RequestError(CHAT_ENDED, false));
          const key = String(req.key);
          if (!p.seen.has(key)) {
            p.seen.add(key);
            p.delivered.push(String(req.text));
            p.into.push([p.village, String(req.text)]);
          }
          resolve({ agent_id: req.agent_id ?? 1 });
        };
        if (p.auto) arrive();
        else p.answers.push({ ok: arrive, fail: reject, req });
      });
    },
  };
  return p;
}

let keys = 0;
function outbox(storage: ReturnType<typeof browserStorage>, prog: ReturnType<typeof program>, lock?: Lock, ended?: (item: HeldSay, reason: string) => boolean) {
  const shown: string[] = [];
  const ob = new Outbox({
    storage,
    lock,
    connected: () => prog.up,
    village: () => (prog.up ? prog.village : null),
    typedIn: () => prog.last,
    request: (req) => prog.request(req),
    waiting: (_agent, text) => {
      shown.push(text);
      return () => shown.splice(shown.indexOf(text), 1);
    },
    changed: () => {},
    newKey: () => `k${++keys}`,
    ended,
  });
  return { ob, shown };
}

const say = (text: string) => ({ agent_id: 1, text });
const texts = (ob: Outbox) => ob.held().map((x) => x.text);

describe("the composer's outbox", () => {
  it("sends at once with a key while connected, and keeps nothing", async () => {
    const s = browserStorage();
    const prog = program();
    const { ob, shown } = outbox(s, prog);
    expect(await ob.say(say("hello"), 1, "hello")).toBe("sent");
    expect(prog.requests).toEqual([{ op: "say", agent_id: 1, text: "hello", key: expect.stringMatching(/^k\d+$/) }]);
    expect(prog.delivered).toEqual(["hello"]);
    expect(ob.held()).toEqual([]);
    // Waiting to be taken by its agent, as any message.
    expect(shown).toEqual(["hello"]);
  });

  it("keeps what is typed while cut off, in order, and sends it once on the next sign-in", async () => {
    const s = browserStorage();
    const prog = program();
    prog.up = false;
    const { ob, shown } = outbox(s, prog);
    expect(await ob.say(say("one"), 1, "one")).toBe("held");
    expect(await ob.say(say("two"), 1, "two")).toBe("held");
    expect(texts(ob)).toEqual(["one", "two"]);
    expect(prog.requests).toEqual([]);
    expect(shown).toEqual([]);
    prog.up = true;
    await Promise.all([ob.flush(), ob.flush()]);
    expect(prog.delivered).toEqual(["one", "two"]);
    expect(prog.requests).toHaveLength(2);
    expect(ob.held()).toEqual([]);
    // Sent for the first time: waiting to be taken by their agent.
    expect(shown).toEqual(["one", "two"]);
    await ob.flush();
    expect(prog.requests).toHaveLength(2);
  });

  it("a message typed while older ones wait goes behind them", async () => {
    const s = browserStorage();
    const prog = program();
    prog.up = false;
    const { ob } = outbox(s, prog);
    await ob.say(say("older"), 1, "older");
    prog.up = true;
    expect(await ob.say(say("newer"), 1, "newer")).toBe("sent");
    expect(prog.delivered).toEqual(["older", "newer"]);
  });

  it.each([
    ["the socket closed after the say was sent", new RequestError(BRIDGE_CLOSED, true)],
    ["no answer within the limit", new RequestError(UNREACHABLE, true)],
  ])("%s: kept, sent again with the same key on the next sign-in, delivered once", async (_what, err) => {
    const s = browserStorage();
    const prog = program();
    prog.auto = false;
    const { ob, shown } = outbox(s, prog);
    const typed = ob.say(say("maybe arrived"), 1, "maybe arrived");
    await Promise.resolve();
    // The program has it, but its answer is lost with the connection.
    prog.up = false;
    prog.seen.add(String(prog.answers[0].req.key));
    prog.delivered.push("maybe arrived");
    prog.answers[0].fail(err);
    expect(await typed).toBe("held");
    expect(texts(ob)).toEqual(["maybe arrived"]);
    expect(shown).toEqual([]);
    prog.up = true;
    prog.auto = true;
    await ob.flush();
    const sent = prog.requests.map((r) => r.key);
    expect(sent).toHaveLength(2);
    expect(sent[1]).toBe(sent[0]);
    expect(prog.delivered).toEqual(["maybe arrived"]);
    expect(ob.held()).toEqual([]);
    // Answered from its key, with no chat event to follow: its mark goes
    // with the answer, not shown a second time under the agent's reply.
    expect(shown).toEqual([]);
  });

  it("a reload in the middle of a send sends it again with its key, and it is delivered once", async () => {
    const s = browserStorage();
    const prog = program();
    prog.auto = false;
    const before = outbox(s, prog).ob;
    void before.say(say("mid-send"), 1, "mid-send");
    await Promise.resolve();
    // The program has it; the page is reloaded before the answer comes.
    prog.answers[0].ok();
    const reloaded = outbox(s, prog);
    const after = reloaded.ob;
    expect(texts(after)).toEqual(["mid-send"]);
    prog.auto = true;
    await after.flush();
    expect(reloaded.shown).toEqual([]);
    expect(prog.requests.map((r) => r.key)).toEqual([prog.requests[0].key, prog.requests[0].key]);
    expect(prog.delivered).toEqual(["mid-send"]);
    expect(after.held()).toEqual([]);
  });

  it("two tabs signing in together send each held message once", async () => {
    const s = browserStorage();
    const prog = program();
    prog.up = false;
    const lock = tabLock();
    const a = outbox(s, prog, lock).ob;
    const b = outbox(s, prog, lock).ob;
    await a.say(say("from a"), 1, "from a");
    await b.say(say("from b"), 1, "from b");
    expect(texts(a)).toEqual(["from a", "from b"]);
    prog.up = true;
    await Promise.all([a.flush(), b.flush()]);
    expect(prog.requests.map((r) => r.text)).toEqual(["from a", "from b"]);
    expect(prog.delivered).toEqual(["from a", "from b"]);
  });

  it("without a lock across tabs the keys still deliver each message once", async () => {
    const s = browserStorage();
    const prog = program();
    prog.up = false;
    const a = outbox(s, prog).ob;
    const b = outbox(s, prog).ob;
    await a.say(say("only once"), 1, "only once");
    prog.up = true;
    await Promise.all([a.flush(), b.flush()]);
    expect(prog.delivered).toEqual(["only once"]);
    expect(a.held()).toEqual([]);
  });

  it("a refusal of a message typed now is thrown and nothing is kept", async () => {
    const s = browserStorage();
    const prog = program();
    prog.refuse = "nobody called @ghost lives here";
    const { ob, shown } = outbox(s, prog);
    await expect(ob.say({ agent_id: null, text: "@ghost hi" }, 1, "hi")).rejects.toThrow("nobody called @ghost lives here");
    expect(ob.held()).toEqual([]);
    expect(shown).toEqual([]);
  });

  it("a held message refused on the next sign-in stays with the reason, is not sent again, and lets the next go", async () => {
    const s = browserStorage();
    const prog = program();
    prog.up = false;
    const { ob } = outbox(s, prog);
    await ob.say(say("refused"), 1, "refused");
    prog.up = true;
    prog.refuse = "that cottage is empty";
    await ob.flush();
    prog.refuse = null;
    prog.up = false;
    await ob.say(say("fine"), 1, "fine");
    prog.up = true;
    await ob.flush();
    await ob.flush();
    expect(prog.delivered).toEqual(["fine"]);
    expect(ob.held().map((x) => [x.text, x.refused])).toEqual([["refused", "that cottage is empty"]]);
    // In sight whichever chat is open, also while the page is cut off again.
    expect(heldNotices(ob.held(), "A").refused.map((x) => x.text)).toEqual(["refused"]);
    expect(heldNotices(ob.held(), null).refused.map((x) => x.text)).toEqual(["refused"]);
    ob.cancel(ob.held()[0].key);
    expect(ob.held()).toEqual([]);
  });

  it("a held message goes only into its own village: kept, shown with Cancel, while another is served, and sent once its own is back", async () => {
    const s = browserStorage();
    const prog = program();
    prog.up = false;
    const { ob } = outbox(s, prog);
    await ob.say(say("for A"), 1, "for A");
    expect(ob.held()[0].village).toBe("A");
    // Another data folder's program at the same address signs the page in.
    prog.village = "B";
    prog.up = true;
    await ob.flush();
    expect(prog.requests).toEqual([]);
    expect(texts(ob)).toEqual(["for A"]);
    // The page now shows B: the message is said to be kept for another village.
    expect(heldNotices(ob.held(), "B")).toEqual({ refused: [], elsewhere: ob.held() });
    expect(heldNotices(ob.held(), "A")).toEqual({ refused: [], elsewhere: [] });
    // What is typed while B is served is B's, and goes at once; A's stays.
    prog.last = "B";
    expect(await ob.say(say("for B"), 1, "for B")).toBe("sent");
    expect(prog.into).toEqual([["B", "for B"]]);
    expect(texts(ob)).toEqual(["for A"]);
    // A's program is back.
    prog.village = "A";
    prog.last = "A";
    await Promise.all([ob.flush(), ob.flush()]);
    await ob.flush();
    expect(prog.into).toEqual([
      ["B", "for B"],
      ["A", "for A"],
    ]);
    expect(ob.held()).toEqual([]);
  });

  it("sends nothing while signed in before the snapshot says which village it is", async () => {
    const s = browserStorage();
    const prog = program();
    prog.up = false;
    const { ob } = outbox(s, prog);
    await ob.say(say("wait"), 1, "wait");
    const signedIn = new Outbox({ ...ob["deps"], village: () => null, connected: () => true });
    await signedIn.flush();
    expect(prog.requests).toEqual([]);
    expect(texts(ob)).toEqual(["wait"]);
  });

  it("a message held before the page knew any village goes to the first it learns of", async () => {
    const s = browserStorage();
    const prog = program();
    prog.up = false;
    prog.last = null;
    const { ob } = outbox(s, prog);
    await ob.say(say("early"), 1, "early");
    expect(ob.held()[0].village).toBe("");
    prog.village = "C";
    prog.up = true;
    await ob.flush();
    expect(prog.into).toEqual([["C", "early"]]);
  });

  it("a cancelled message is never sent", async () => {
    const s = browserStorage();
    const prog = program();
    prog.up = false;
    const { ob } = outbox(s, prog);
    await ob.say(say("keep"), 1, "keep");
    await ob.say(say("take back"), 1, "take back");
    ob.cancel(ob.held()[1].key);
    prog.up = true;
    await ob.flush();
    expect(prog.delivered).toEqual(["keep"]);
  });

  it("where storage refuses, a message is sent as it stands", async () => {
    const prog = program();
    const s = { ...browserStorage(), setItem: () => {
      throw new Error("QuotaExceededError");
    } };
    const { ob } = outbox(s as ReturnType<typeof browserStorage>, prog);
    expect(await ob.say(say("unkept"), 1, "unkept")).toBe("sent");
    expect(prog.delivered).toEqual(["unkept"]);
  });

  it.each([
    ["its chat still open: sent into it", false, true],
    ["its chat ended: handed back to the person, sent nowhere", true, true],
    ["its chat ended, nobody to hand it to: kept here as refused", true, false],
  ])("a message typed into a chat while cut off names that chat when it goes (%s)", async (_name, ends, taker) => {
    const s = browserStorage();
    const prog = program();
    prog.up = false;
    const handed: [string, string, number | undefined][] = [];
    const { ob } = outbox(s, prog, undefined, taker ? (item, reason) => (handed.push([item.text, reason, item.session_id]), true) : undefined);
    expect(await ob.say({ agent_id: 1, text: "Words T", session_id: 1 }, 1, "Words T")).toBe("held");
    // Kept with its chat: a reload sends it there too.
    expect(readHeldSay((JSON.parse(s.map.get(OUTBOX_KEY)!) as unknown[])[0])?.session_id).toBe(1);
    if (ends) prog.session = 2;
    prog.up = true;
    await ob.flush();
    expect(prog.requests).toMatchObject([{ op: "say", text: "Words T", session_id: 1 }]);
    expect(prog.delivered).toEqual(ends ? [] : ["Words T"]);
    expect(handed).toEqual(ends && taker ? [["Words T", CHAT_ENDED, 1]] : []);
    expect(ob.held().map((x) => x.refused)).toEqual(ends && !taker ? [CHAT_ENDED] : []);
    // Never sent again by itself, into the chat open now.
    await ob.flush();
    expect(prog.requests).toHaveLength(1);
  });

  it("a message typed now whose chat ended is refused with that reason, once handed back", async () => {
    const prog = program();
    prog.session = 2;
    const handed: string[] = [];
    const { ob } = outbox(browserStorage(), prog, undefined, (item) => (handed.push(item.key), true));
    await expect(ob.say({ agent_id: 1, text: "Words T", session_id: 1 }, 1, "Words T", "mine")).rejects.toThrow(CHAT_ENDED);
    expect(handed).toEqual(["mine"]);
    expect(ob.held()).toEqual([]);
    expect(prog.delivered).toEqual([]);
  });

  it("reads only well-formed entries of the stored list", () => {
    const good: HeldSay = { key: "k", village: "A", agent_id: null, text: "t", shownAt: 2, shown: "t" };
    const s = browserStorage();
    s.map.set(OUTBOX_KEY, JSON.stringify([good, { ...good, key: "" }, { ...good, agent_id: "2" }, "text", null, { ...good, key: "r", refused: "no" }, { ...good, key: "old", village: undefined }]));
    const { ob } = outbox(s, program());
    // One kept by an earlier version has no village yet.
    expect(ob.held()).toEqual([good, { ...good, key: "r", refused: "no" }, { ...good, key: "old", village: "" }]);
    expect(readHeldSay({ ...good, shownAt: 1.5 })).toBeNull();
    s.map.set(OUTBOX_KEY, "{not json");
    expect(ob.held()).toEqual([]);
  });

  it("a notice quotes a long message in part, by whole characters, and a short one whole", () => {
    expect(noticeQuote("  Please file\n\nthis  ")).toBe("Please file this");
    const long = "😀".repeat(NOTICE_CHARS + 40);
    expect(noticeQuote(long)).toBe("😀".repeat(NOTICE_CHARS) + "…");
    expect(noticeQuote("x".repeat(NOTICE_CHARS))).toBe("x".repeat(NOTICE_CHARS));
    expect(noticeQuote("x".repeat(NOTICE_CHARS + 1))).toBe("x".repeat(NOTICE_CHARS) + "…");
    // Cut after a space: no space before the "…".
    expect(noticeQuote("ab ".repeat(NOTICE_CHARS))).toBe("ab ".repeat(NOTICE_CHARS / 3).trimEnd() + "…");
  });

  it("makes keys of 32 hexadecimal digits the program accepts", () => {
    expect(newKey((b) => b.fill(0xab))).toBe("ab".repeat(16));
    expect(newKey()).toMatch(/^[0-9a-f]{32}$/);
    expect(newKey()).not.toBe(newKey());
  });
});
