import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  BRIDGE_CLOSED,
  BridgeClient,
  type BridgeDeps,
  type Credentials,
  DEFAULT_DENIAL,
  failedOnTheWay,
  type Link,
  ANSWER_LIMIT_MS,
  JOINED_MAX_BYTES,
  JOINED_MAX_PIECES,
  OUTPUT_CHECK_MS,
  PIECE_GAP_LIMIT_MS,
  PROBE_LIMIT_MS,
  RequestError,
  UNREACHABLE,
} from "./bridge";
import { FakeSocket, piecesOf } from "./fakeSocket";
import type { Req, VorlenEvent } from "../types";

interface Rig {
  client: BridgeClient;
  sockets: FakeSocket[];
  forgotten: string[];
  tokens: string[];
  events: VorlenEvent[];
  reasons: (string | null)[];
  unreachable: number[];
  links: Link[];
  logs: string[];
  last(): FakeSocket;
}

function rig(opts: { phoneApp?: boolean; creds?: Credentials; pick?: () => Promise<Credentials> } = {}): Rig {
  const r = { sockets: [] as FakeSocket[], forgotten: [] as string[], tokens: [] as string[], events: [] as VorlenEvent[], reasons: [] as (string | null)[], unreachable: [] as number[], links: [] as Link[], logs: [] as string[] };
  const deps: BridgeDeps = {
    openSocket: (url) => {
      const s = new FakeSocket(url);
      r.sockets.push(s);
      return s;
    },
    address: async () => "ws://127.0.0.1:7777/ws",
    pickCredentials: async (_passcode, reason) => {
      r.reasons.push(reason);
      if (opts.pick) return opts.pick();
      return opts.creds ?? { token: "tok" };
    },
    forget: (kind) => r.forgotten.push(kind),
    storeToken: (t) => r.tokens.push(t),
    signedIn: () => {},
    unreachable: (n) => r.unreachable.push(n),
    linkChanged: (l) => r.links.push(l),
    phoneApp: opts.phoneApp ?? false,
    now: () => Date.now(),
    log: (m) => r.logs.push(m),
  };
  const client = new BridgeClient(deps);
  client.subscribe((ev) => r.events.push(ev));
  return { ...r, client, last: () => r.sockets[r.sockets.length - 1] };
}

/** Let the microtasks (address lookup, credential choice) run. */
async function flush(): Promise<void> {
  for (let i = 0; i < 5; i++) await Promise.resolve();
}

async function signIn(r: Rig): Promise<FakeSocket> {
  await flush();
  const s = r.last();
  s.accept();
  s.frame({ auth: "ok", local: true });
  return s;
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("bridge requests", () => {
  it("matches answers to requests by id, in any order", async () => {
    const r = rig();
    const s = await signIn(r);
    const a = r.client.request({ op: "snapshot" });
    const b = r.client.request({ op: "say", agent_id: null, text: "hi" });
    await flush();
    expect(s.requests().map((f) => [f.id, f.req.op])).toEqual([
      [1, "snapshot"],
      [2, "say"],
    ]);
    s.frame({ id: 2, ok: null });
    s.frame({ id: 1, ok: { agents: [] } });
    s.frame({ id: 99, ok: "nobody asked" });
    await expect(a).resolves.toEqual({ agents: [] });
    await expect(b).resolves.toBeNull();
  });

  it("fails with the operation's error text and does not send it again", async () => {
    const r = rig();
    const s = await signIn(r);
    const p = r.client.request({ op: "snapshot" });
    await flush();
    s.frame({ id: 1, err: "the database is locked" });
    await expect(p).rejects.toThrow("the database is locked");
    expect(s.requests()).toHaveLength(1);
  });

  it("closes the socket when an answer is 12 s late and sends a read once more after the reconnect", async () => {
    const r = rig();
    const first = await signIn(r);
    const p = r.client.request({ op: "snapshot" });
    await flush();
    await vi.advanceTimersByTimeAsync(12_000);
    expect(first.readyState).toBe(3);
    await vi.advanceTimersByTimeAsync(1_500);
    const second = await signIn(r);
    expect(second).not.toBe(first);
    await flush();
    expect(second.requests().map((f) => f.req.op)).toEqual(["snapshot"]);
    expect(r.events).toContainEqual({ type: "reloaded" });
    second.frame({ id: second.requests()[0].id, ok: "snap" });
    await expect(p).resolves.toBe("snap");
  });

  it("never repeats a late say: it fails with the unreachable text", async () => {
    const r = rig();
    await signIn(r);
    const p = r.client.request({ op: "say", agent_id: null, text: "build a mill" });
    p.catch(() => {});
    await flush();
    await vi.advanceTimersByTimeAsync(12_000);
    await expect(p).rejects.toThrow(UNREACHABLE);
    await vi.advanceTimersByTimeAsync(1_500);
    const second = await signIn(r);
    await flush();
    expect(second.requests()).toEqual([]);
  });

  it.each([
    ["snapshot", true],
    ["chat", true],
    ["whoami", true],
    ["devices", true],
    ["notes", true],
    ["library", true],
    ["say", false],
    ["answer", false],
    ["save_settings", false],
    ["stop_all", false],
    ["create_agent", false],
  ])("a request for %s pending when the socket closes is sent again: %s", async (op, again) => {
    const r = rig();
    const first = await signIn(r);
    const p = r.client.request({ op });
    p.catch(() => {});
    await flush();
    first.hangUp();
    await vi.advanceTimersByTimeAsync(1_500);
    const second = await signIn(r);
    await flush();
    if (again) {
      expect(second.requests().map((f) => f.req.op)).toEqual([op]);
    } else {
      await expect(p).rejects.toThrow(BRIDGE_CLOSED);
      expect(second.requests()).toEqual([]);
    }
  });

  it("fails a request when no connection signs in within 15 s", async () => {
    const r = rig();
    const p = r.client.request({ op: "snapshot" });
    p.catch(() => {});
    await flush();
    r.last().accept(); // open, but the bridge never says "auth"
    await vi.advanceTimersByTimeAsync(15_000);
    await expect(p).rejects.toThrow(UNREACHABLE);
  });

  it("closes a socket that has been silent for more than 35 s before sending on it", async () => {
    const r = rig();
    const first = await signIn(r);
    await vi.advanceTimersByTimeAsync(36_000);
    const p = r.client.request({ op: "devices" });
    await flush();
    expect(first.readyState).toBe(3);
    expect(first.requests()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1_500);
    const second = await signIn(r);
    await flush();
    expect(second.requests().map((f) => f.req.op)).toEqual(["devices"]);
    second.frame({ id: second.requests()[0].id, ok: [] });
    await expect(p).resolves.toEqual([]);
  });
});

describe("a request kept to one sign-in", () => {
  // Every data folder serves the page at the same address: the program that
  // signs the page in next may serve another village.
  it("goes on the socket of its sign-in, and never on a later one", async () => {
    const r = rig();
    const first = await signIn(r);
    const on = r.client.link().signIn;
    const p = r.client.request({ op: "say", agent_id: 1, text: "here", key: "k" }, on);
    await flush();
    expect(first.requests().map((f) => f.req.op)).toEqual(["say"]);
    first.frame({ id: first.requests()[0].id, ok: { agent_id: 1 } });
    await expect(p).resolves.toEqual({ agent_id: 1 });

    // That socket has gone: at once, and after the next sign-in, the request fails on the way.
    first.hangUp();
    const between = r.client.request({ op: "say", agent_id: 1, text: "kept", key: "k2" }, on);
    await expect(between).rejects.toThrow(UNREACHABLE);
    await vi.advanceTimersByTimeAsync(1_500);
    const second = await signIn(r);
    const after = r.client.request({ op: "say", agent_id: 1, text: "kept", key: "k2" }, on);
    await expect(after).rejects.toSatisfy(failedOnTheWay);
    await flush();
    expect(second.requests()).toEqual([]);
  });

  it("fails when the socket of its sign-in is closed for silence before sending", async () => {
    const r = rig();
    const first = await signIn(r);
    const on = r.client.link().signIn;
    await vi.advanceTimersByTimeAsync(36_000);
    const p = r.client.request({ op: "say", agent_id: 1, text: "kept", key: "k" }, on);
    await expect(p).rejects.toSatisfy(failedOnTheWay);
    expect(first.readyState).toBe(3);
    await vi.advanceTimersByTimeAsync(1_500);
    const second = await signIn(r);
    await flush();
    expect(second.requests()).toEqual([]);
  });
});

describe("bridge connection", () => {
  it("closes a socket still connecting after 8 s and tries again", async () => {
    const r = rig();
    await flush();
    const first = r.last();
    await vi.advanceTimersByTimeAsync(8_000);
    expect(first.readyState).toBe(3);
    await vi.advanceTimersByTimeAsync(1_500);
    expect(r.sockets).toHaveLength(2);
  });

  it("hands event frames to listeners and ignores pings and junk", async () => {
    const r = rig();
    const s = await signIn(r);
    s.frame({ ping: 1 });
    s.onmessage?.({ data: "not json" });
    s.frame({ event: { type: "devices" } });
    expect(r.events).toEqual([{ type: "devices" }]);
  });

  it("stores the token of a pairing", async () => {
    const r = rig({ creds: { pair: "ABCD2345", name: "Browser" } });
    await flush();
    const s = r.last();
    s.accept();
    s.frame({ auth: "required", passcode: false });
    await flush();
    expect(s.sent).toEqual([{ auth: { pair: "ABCD2345", name: "Browser" } }]);
    s.frame({ auth: "ok", local: false, device: { id: 3, name: "Browser" }, token: "new-token" });
    expect(r.tokens).toEqual(["new-token"]);
  });

  it.each([
    [{ token: "old" }, "this phone isn't paired any more", "token", "this phone isn't paired any more"],
    [{ passcode: "hunter2" }, undefined, "passcode", DEFAULT_DENIAL],
    [{ pair: "ABCD2345", name: "Browser" }, "that pairing code is unknown, used or expired", null, "that pairing code is unknown, used or expired"],
  ] as const)("a denial of %j forgets what failed and shows the reason at once", async (creds, reason, forgotten, shown) => {
    const r = rig({ creds: creds as Credentials });
    await flush();
    const s = r.last();
    s.accept();
    s.frame({ auth: "required", passcode: true });
    await flush();
    s.frame(reason === undefined ? { auth: "denied" } : { auth: "denied", reason });
    expect(r.forgotten).toEqual(forgotten ? [forgotten] : []);
    s.hangUp();
    await vi.advanceTimersByTimeAsync(0);
    expect(r.sockets).toHaveLength(2);
    const next = r.last();
    next.accept();
    next.frame({ auth: "required", passcode: true });
    await flush();
    expect(r.reasons).toEqual([null, shown]);
  });

  it("closes an open socket that has heard nothing for more than 60 s", async () => {
    const r = rig();
    r.client.startLiveness();
    const s = await signIn(r);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(s.readyState).toBe(1);
    await vi.advanceTimersByTimeAsync(15_000);
    expect(s.readyState).toBe(3);
    r.client.stopLiveness();
  });

  it("on becoming visible asks whoami and closes the socket when it stays unanswered for 4 s", async () => {
    const r = rig();
    const s = await signIn(r);
    r.client.visible();
    expect(s.requests().map((f) => f.req.op)).toEqual(["whoami"]);
    await vi.advanceTimersByTimeAsync(3_999);
    expect(s.readyState).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(s.readyState).toBe(3);
  });

  it("keeps an answering socket when the page becomes visible", async () => {
    const r = rig();
    const s = await signIn(r);
    r.client.visible();
    s.frame({ id: s.requests()[0].id, ok: { local: true, device: null } });
    await vi.advanceTimersByTimeAsync(5_000);
    expect(s.readyState).toBe(1);
  });
});

describe("the link the page shows", () => {
  const shown = (l: Link) => (l.connected ? "connected" : l.unreachable ? "unreachable" : "between");

  it("is connected only while signed in, and unreachable from the first attempt that fails until the next sign-in", async () => {
    const r = rig();
    const s = await signIn(r);
    expect(r.client.link()).toEqual({ connected: true, unreachable: false, failures: 0, signIn: 1 });
    // The program stops: the socket closes, and the first reconnect finds nobody.
    s.hangUp();
    expect(shown(r.client.link())).toBe("between");
    await vi.advanceTimersByTimeAsync(1_500);
    r.last().hangUp();
    expect(shown(r.client.link())).toBe("unreachable");
    await vi.advanceTimersByTimeAsync(1_500);
    r.last().hangUp();
    // Started again: the next attempt signs in.
    await vi.advanceTimersByTimeAsync(1_500);
    await signIn(r);
    expect(r.links.map(shown)).toEqual(["connected", "between", "unreachable", "unreachable", "connected"]);
    expect(r.client.link().failures).toBe(0);
    // Each sign-in has a number of its own; none while no socket is open.
    expect(r.links.map((l) => l.signIn)).toEqual([1, 0, 0, 0, 2]);
  });

  it("a first attempt that fails is unreachable at once; one still opening is not yet", async () => {
    const r = rig();
    await flush();
    expect(shown(r.client.link())).toBe("between");
    r.last().hangUp();
    expect(shown(r.client.link())).toBe("unreachable");
  });

  it.each([
    [new RequestError(BRIDGE_CLOSED, true), true],
    [new RequestError(UNREACHABLE, true), true],
    [new RequestError(UNREACHABLE, false), true],
    [new RequestError("nobody called @ghost lives here", false), false],
    [new Error(UNREACHABLE), false],
  ])("%s failed on the way: %s", (err, want) => {
    expect(failedOnTheWay(err)).toBe(want);
  });
});

describe("phone app offline handling", () => {
  it("counts sockets that close without a frame and then fails requests at once", async () => {
    const r = rig({ phoneApp: true });
    const s = await signIn(r);
    s.hangUp();
    for (let i = 0; i < 3; i++) {
      await vi.advanceTimersByTimeAsync(1_500);
      r.last().hangUp();
    }
    expect(r.unreachable).toEqual([1, 2, 3]);
    await expect(r.client.request({ op: "snapshot" })).rejects.toThrow(UNREACHABLE);
  });
});

describe("the answer limit counts only the computer's silence", () => {
  /** The page's own bytes leave at `perSecond` until none are left, a second at a time. */
  async function drain(s: FakeSocket, perSecond: number): Promise<number> {
    let seconds = 0;
    while (s.bufferedAmount > 0) {
      await vi.advanceTimersByTimeAsync(1_000);
      s.bufferedAmount = Math.max(0, s.bufferedAmount - perSecond);
      seconds += 1;
    }
    return seconds;
  }

  it("waits for a large request to leave the page on a slow link, then for the answer", async () => {
    const r = rig();
    const s = await signIn(r);
    const p = r.client.request({ op: "attach", agent_id: 1, name: "IMG.jpg", data: "…" } as never);
    await flush();
    // 1.34 MB of base64 going out at 400 kbit/s: half a minute in the page's buffer.
    s.bufferedAmount = 1_340_000;
    expect(await drain(s, 50_000)).toBeGreaterThan(ANSWER_LIMIT_MS / 1_000 * 2);
    // The computer stores it and answers 11 s after the last byte left.
    await vi.advanceTimersByTimeAsync(11_000);
    expect(s.readyState).toBe(1);
    s.frame({ id: s.requests()[0].id, ok: { id: 7 } });
    await expect(p).resolves.toEqual({ id: 7 });
    expect(r.sockets).toHaveLength(1);
  });

  it("waits behind answers to earlier requests that are still coming in", async () => {
    const r = rig();
    const s = await signIn(r);
    const asked = [r.client.request({ op: "chat", agent_id: 1 }), r.client.request({ op: "snapshot" }), r.client.request({ op: "chat", agent_id: 2 })];
    await flush();
    // Each answer takes 9 s to come down the link: the last comes 27 s after it was asked.
    for (const f of s.requests()) {
      await vi.advanceTimersByTimeAsync(9_000);
      s.frame({ id: f.id, ok: f.req.op });
    }
    await expect(Promise.all(asked)).resolves.toEqual(["chat", "snapshot", "chat"]);
    expect(s.readyState).toBe(1);
    expect(r.sockets).toHaveLength(1);
  });

  it.each([
    ["after the request left", async () => {}],
    ["after the last answer to an earlier request", async (s: FakeSocket, earlier: number) => {
      await vi.advanceTimersByTimeAsync(9_000);
      s.frame({ id: earlier, ok: null });
    }],
    ["after the last of the page's bytes left, when the rest stops leaving", async (s: FakeSocket) => {
      s.bufferedAmount = 400_000;
      for (let i = 0; i < 5; i++) {
        await vi.advanceTimersByTimeAsync(1_000);
        s.bufferedAmount -= 50_000;
      }
    }],
  ])("gives up a silent computer 12 s %s", async (_when, before) => {
    const r = rig();
    const s = await signIn(r);
    const earlier = r.client.request({ op: "snapshot" });
    earlier.catch(() => {});
    const p = r.client.request({ op: "say", agent_id: 1, text: "anyone?", key: "k" });
    p.catch(() => {});
    await flush();
    await before(s, s.requests()[0].id);
    await vi.advanceTimersByTimeAsync(ANSWER_LIMIT_MS - 500);
    expect(s.readyState).toBe(1);
    // Bytes leaving are seen a look later at most.
    await vi.advanceTimersByTimeAsync(500 + OUTPUT_CHECK_MS);
    expect(s.readyState).toBe(3);
    await expect(p).rejects.toSatisfy(failedOnTheWay);
  });

  it("starts a visible page's probe once it has left, behind an upload", async () => {
    const r = rig();
    const s = await signIn(r);
    const upload = r.client.request({ op: "attach" } as never);
    upload.catch(() => {});
    await flush();
    s.bufferedAmount = 500_000;
    r.client.visible();
    await drain(s, 50_000);
    expect(s.readyState).toBe(1);
    s.frame({ id: s.requests()[1].id, ok: { local: false, device: null } });
    s.frame({ id: s.requests()[0].id, ok: { id: 1 } });
    await expect(upload).resolves.toEqual({ id: 1 });
    // Probed again, it still closes a socket that stays silent for 4 s.
    r.client.visible();
    await vi.advanceTimersByTimeAsync(PROBE_LIMIT_MS);
    expect(s.readyState).toBe(3);
  });

  it("does not call a socket silent before sending while the page's bytes are still leaving", async () => {
    const r = rig();
    const s = await signIn(r);
    const upload = r.client.request({ op: "attach" } as never);
    await flush();
    s.bufferedAmount = 2_000_000;
    await drain(s, 50_000);
    const next = r.client.request({ op: "devices" });
    await flush();
    expect(s.readyState).toBe(1);
    expect(s.requests().map((f) => f.req.op)).toEqual(["attach", "devices"]);
    s.frame({ id: 1, ok: null });
    s.frame({ id: 2, ok: [] });
    await expect(Promise.all([upload, next])).resolves.toEqual([null, []]);
  });
});

describe("a long answer comes in pieces, each heard as the computer", () => {
  /** A chat of `messages` stored messages, as its answer looks. */
  function longChat(messages: number): unknown {
    const items = [];
    for (let i = 1; i <= messages; i++) {
      items.push({ id: i, kind: i % 2 ? "user" : "agent", text: `message ${i}: ${"déjà vu 😀 ".repeat(6)}`, at: "2026-12-16T03:00:00Z" });
    }
    return { agent_id: 1, items };
  }

  /** Plays the pieces of `answer` down a link of `kbit` kbit/s: each comes when its bytes would have crossed. */
  async function crawl(s: FakeSocket, answer: unknown, kbit: number, pieceBytes = 8192, between?: (n: number) => void): Promise<number> {
    const pieces = piecesOf(answer, pieceBytes);
    const bytesPerMs = kbit / 8;
    let ms = 0;
    for (const [n, p] of pieces.entries()) {
      const took = Math.ceil(p.length / bytesPerMs);
      await vi.advanceTimersByTimeAsync(took);
      ms += took;
      if (s.readyState !== 1) throw new Error(`the socket was given up ${ms} ms into the answer, at piece ${n} of ${pieces.length}`);
      s.text(p);
      between?.(n);
    }
    return ms;
  }

  it("asks for pieces with every request, and a page that gets whole answers reads them as before", async () => {
    const r = rig();
    const s = await signIn(r);
    const p = r.client.request({ op: "snapshot" });
    await flush();
    expect(s.sent[s.sent.length - 1]).toEqual({ id: 1, req: { op: "snapshot" }, pieces: true });
    s.frame({ id: 1, ok: { agents: [] } });
    await expect(p).resolves.toEqual({ agents: [] });
  });

  it.each([
    ["a chat of 2,000 messages (200 KB) at 64 kbit/s", { op: "chat", agent_id: 1 }, () => longChat(2_000), 64, 200_000],
    ["a chat of 1,800 messages at 40 kbit/s", { op: "chat", agent_id: 1 }, () => longChat(1_800), 40, 180_000],
    ["a snapshot of a crowded village (150 KB) at 40 kbit/s", { op: "snapshot" }, () => ({ agents: Array.from({ length: 300 }, (_, i) => ({ id: i, name: `agent ${i}`, role: "x".repeat(500) })) }), 40, 150_000],
    ["a 1 MiB file piece, asked while the link was fast, at 40 kbit/s", { op: "attachment_file", id: 3, offset: 0, length: 1 << 20 }, () => ({ name: "IMG.jpg", size: 5 << 20, data: "QUJD".repeat((1 << 20) / 3) }), 40, 1_000_000],
  ] as [string, Req, () => unknown, number, number][])("keeps the one socket while %s crawls in", async (_what, req, make, kbit, least) => {
    const r = rig();
    const s = await signIn(r);
    const answer = make();
    expect(JSON.stringify(answer).length).toBeGreaterThan(least);
    const p = r.client.request(req);
    await flush();
    const took = await crawl(s, { id: s.requests()[0].id, ok: answer }, kbit);
    expect(took).toBeGreaterThan(ANSWER_LIMIT_MS * 2);
    await expect(p).resolves.toEqual(answer);
    expect(s.readyState).toBe(1);
    expect(r.sockets).toHaveLength(1);
    expect(r.logs).toEqual([]);
  });

  it("takes pings, events and other answers between the pieces, and events in pieces too", async () => {
    const r = rig();
    const s = await signIn(r);
    const chat = r.client.request({ op: "chat", agent_id: 1 });
    const who = r.client.request({ op: "whoami" });
    await flush();
    const [chatId, whoId] = s.requests().map((f) => f.id);
    const answer = longChat(300);
    await crawl(s, { id: chatId, ok: answer }, 64, 8192, (n) => {
      if (n === 1) s.frame({ ping: 3 });
      if (n === 2) s.frame({ event: { type: "devices" } });
      if (n === 3) s.frame({ id: whoId, ok: { local: false, device: null } });
    });
    await expect(who).resolves.toEqual({ local: false, device: null });
    await expect(chat).resolves.toEqual(answer);
    const long = { type: "notice", text: "ü".repeat(20_000) };
    for (const p of piecesOf({ event: long }, 8192, 2)) s.text(p);
    expect(r.events).toEqual([{ type: "devices" }, long]);
  });

  it("still gives up a computer that goes silent in the middle of an answer, 12 s after its last piece", async () => {
    const r = rig();
    const s = await signIn(r);
    const p = r.client.request({ op: "chat", agent_id: 1 });
    p.catch(() => {});
    await flush();
    const pieces = piecesOf({ id: s.requests()[0].id, ok: longChat(500) }, 8192);
    for (const piece of pieces.slice(0, 5)) {
      await vi.advanceTimersByTimeAsync(1_000);
      s.text(piece);
    }
    await vi.advanceTimersByTimeAsync(ANSWER_LIMIT_MS - 500);
    expect(s.readyState).toBe(1);
    await vi.advanceTimersByTimeAsync(500 + OUTPUT_CHECK_MS);
    expect(s.readyState).toBe(3);
    // A read is asked again on the next socket, and comes whole there.
    await vi.advanceTimersByTimeAsync(1_500);
    const next = await signIn(r);
    await flush();
    for (const piece of piecesOf({ id: next.requests()[0].id, ok: { agent_id: 1, items: [] } }, 16)) next.text(piece);
    await expect(p).resolves.toEqual({ agent_id: 1, items: [] });
  });

  it("gives a socket up when a message's pieces stop while the computer pings on", async () => {
    const r = rig();
    const s = await signIn(r);
    for (const piece of piecesOf({ event: { type: "notice", text: "x".repeat(50_000) } }, 8192).slice(0, 3)) s.text(piece);
    for (let t = 0; t < PIECE_GAP_LIMIT_MS; t += 5_000) {
      expect(s.readyState).toBe(1);
      await vi.advanceTimersByTimeAsync(5_000);
      s.frame({ ping: t });
    }
    expect(s.readyState).toBe(3);
    expect(r.logs).toEqual(["bridge: a broken piece stream: message 1's pieces stopped coming"]);
    expect(r.events).toEqual([]);
  });

  const head = (piece: number, n: number, size: number, last: boolean) => JSON.stringify({ piece, n, size, last }) + "\n";
  it.each([
    ["a piece without its line", [`{"piece":1,"n":0,"size":3,"last":true}abc`], "a piece without its line"],
    ["a line that is not JSON", [`{"piece":1,"n":0,"size":3,"last":tru}\nabc`], "a piece whose line is not JSON"],
    ["a line with a count that is not one", [head(1, 0.5, 3, true) + "abc"], "a piece whose line is wrong"],
    ["a line without its end mark", [`{"piece":1,"n":0,"size":3}\nabc`], "a piece whose line is wrong"],
    ["an empty piece", [head(1, 0, 3, false)], "an empty piece"],
    ["a message over the bound", [head(1, 0, JOINED_MAX_BYTES + 1, false) + "a"], "over"],
    ["a piece skipped", [head(1, 0, 6, false) + "ab", head(1, 2, 6, true) + "cd"], "piece 2 of message 1 out of its place"],
    ["a piece of another message", [head(1, 0, 6, false) + "ab", head(2, 1, 6, true) + "cd"], "out of its place"],
    ["a new message before the last is whole", [head(1, 0, 6, false) + "ab", head(2, 0, 2, true) + "{}"], "message 2 began before message 1 was whole"],
    ["a size that changes", [head(1, 0, 6, false) + "ab", head(1, 1, 8, true) + "cdef"], "out of its place"],
    ["pieces longer than the size", [head(1, 0, 3, false) + "ab", head(1, 1, 3, true) + "cd"], "longer than its 3 bytes"],
    ["pieces longer in bytes than in characters", [head(1, 0, 4, true) + "éé€"], "longer than its 4 bytes"],
    ["a last piece short of the size", [head(1, 0, 9, false) + "ab", head(1, 1, 9, true) + "cd"], "message 1 ended at 4 of its 9 bytes"],
    ["a piece inside a piece", [head(1, 0, 10, true) + '{"piece":1'], "a piece inside a piece"],
  ])("refuses %s: the socket goes and the read is asked again", async (_what, frames, why) => {
    const r = rig();
    const s = await signIn(r);
    const p = r.client.request({ op: "snapshot" });
    await flush();
    for (const f of frames) s.text(f);
    expect(s.readyState).toBe(3);
    expect(r.logs).toHaveLength(1);
    expect(r.logs[0]).toContain("bridge: a broken piece stream: ");
    expect(r.logs[0]).toContain(why);
    await vi.advanceTimersByTimeAsync(1_500);
    const next = await signIn(r);
    await flush();
    next.frame({ id: next.requests()[0].id, ok: { agents: [] } });
    await expect(p).resolves.toEqual({ agents: [] });
  });

  it("counts the pieces of one message", async () => {
    const r = rig();
    const s = await signIn(r);
    const size = JOINED_MAX_PIECES + 1;
    for (let n = 0; n < JOINED_MAX_PIECES; n++) s.text(head(1, n, size, false) + "a");
    expect(s.readyState).toBe(1);
    s.text(head(1, JOINED_MAX_PIECES, size, true) + "a");
    expect(s.readyState).toBe(3);
    expect(r.logs).toEqual([`bridge: a broken piece stream: message 1 has more than ${JOINED_MAX_PIECES} pieces`]);
  });
});

describe("a pairing screen across a reconnect", () => {
  function deferred<T>(): { promise: Promise<T>; resolve(v: T): void } {
    let resolve!: (v: T) => void;
    const promise = new Promise<T>((res) => (resolve = res));
    return { promise, resolve };
  }

  async function asked(s: FakeSocket): Promise<void> {
    s.accept();
    s.frame({ auth: "required", passcode: false });
    await flush();
  }

  it("stays up while the socket behind it is replaced, and its code goes on the socket open at the submit", async () => {
    const typed = deferred<Credentials>();
    const r = rig({ pick: () => typed.promise });
    await flush();
    const first = r.last();
    await asked(first);
    // The bridge lets the waiting socket go while the person types.
    first.hangUp();
    await vi.advanceTimersByTimeAsync(1_500);
    const second = r.last();
    expect(second).not.toBe(first);
    await asked(second);
    expect(r.reasons).toHaveLength(1);
    typed.resolve({ pair: "YT6SS57C", name: "Browser" });
    await flush();
    expect(first.sent).toEqual([]);
    expect(second.sent).toEqual([{ auth: { pair: "YT6SS57C", name: "Browser" } }]);
    second.frame({ auth: "ok", local: false, token: "t" });
    expect(r.client.link().connected).toBe(true);
  });

  it("keeps a code submitted between sockets, or sent on one that closed unanswered, for the next", async () => {
    const typed = deferred<Credentials>();
    const r = rig({ pick: () => typed.promise });
    await flush();
    const first = r.last();
    await asked(first);
    first.hangUp();
    typed.resolve({ pair: "YT6SS57C", name: "Browser" });
    await flush();
    await vi.advanceTimersByTimeAsync(1_500);
    const second = r.last();
    await asked(second);
    expect(second.sent).toEqual([{ auth: { pair: "YT6SS57C", name: "Browser" } }]);
    second.hangUp();
    await vi.advanceTimersByTimeAsync(1_500);
    const third = r.last();
    await asked(third);
    expect(third.sent).toEqual([{ auth: { pair: "YT6SS57C", name: "Browser" } }]);
    expect(r.reasons).toHaveLength(1);
  });
});
