// Files sent from the composer over a link that stalls and a phone's capped
// messages: the page's real bridge client on fake sockets, a fake clock, a
// link that carries each socket's bytes at its rate and carries nothing
// while it stalls, and a computer that gathers pieces as the program does.

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ANSWER_LIMIT_MS, BRIDGE_CLOSED, BridgeClient } from "../connection/bridge";
import { FakeSocket } from "../connection/fakeSocket";
import { agent, snapshot } from "../store/fixtures";
import type { Req } from "../types";
import type { CommandDeps } from "./commands";
import { SendKeys } from "./keys";
import { sendComposer, type ChosenFile } from "./send";
import { base64Source, MAX_UPLOAD_BYTES, OVER_LIMIT } from "./upload";

/** What a phone's socket may carry in one message. */
const PHONE_MESSAGE_MAX = 16 * 1024 * 1024;

interface Stall {
  from: number;
  to: number;
}

/** One direction of the link: bytes go out in turn at its rate and arrive its delay later; nothing moves while it stalls. */
class Lane {
  private freeAt = 0;
  constructor(
    readonly bytesPerMs: number,
    readonly delayMs: number,
    readonly stalls: Stall[],
  ) {}
  stalled(at: number): Stall | undefined {
    return this.stalls.find((s) => at >= s.from && at < s.to);
  }
  /** When `bytes` handed to the lane now arrive. */
  arrival(bytes: number): number {
    let at = Math.max(Date.now(), this.freeAt);
    let left = bytes / this.bytesPerMs;
    for (;;) {
      const stall = this.stalled(at);
      if (stall) {
        at = stall.to;
        continue;
      }
      const next = this.stalls.filter((s) => s.from > at).sort((a, b) => a.from - b.from)[0];
      if (!next || at + left <= next.from) break;
      left -= next.from - at;
      at = next.to;
    }
    this.freeAt = at + left;
    let due = this.freeAt + this.delayMs;
    for (let s = this.stalled(due); s; s = this.stalled(due)) due = s.to + this.delayMs;
    return due;
  }
}

/** The link: a rate and a delay each way, and the spells it carries nothing either way. */
class Link {
  readonly up: Lane;
  readonly down: Lane;
  constructor(
    bytesPerMs: number,
    readonly delayMs: number,
    stalls: Stall[],
  ) {
    this.up = new Lane(bytesPerMs, delayMs, stalls);
    this.down = new Lane(bytesPerMs, delayMs, stalls);
  }
}

interface Stored {
  id: number;
  name: string;
  bytes: Buffer;
  key: string;
}

/** The program's side: pieces gathered under their key, files stored once per key, keyed messages delivered once. */
class Computer {
  gathering = new Map<string, { what: string; bytes: Buffer[]; held: number }>();
  stored: Stored[] = [];
  said: { text: string; attachments: number[] }[] = [];
  private sayKeys = new Set<string>();
  private nextId = 40;

  handle(req: Req & Record<string, unknown>): unknown {
    if (req.op === "say") {
      const key = String(req.key ?? "");
      if (!key || !this.sayKeys.has(key)) this.said.push({ text: String(req.text), attachments: req.attachments as number[] });
      if (key) this.sayKeys.add(key);
      return {};
    }
    if (req.op !== "attach") return {};
    const key = String(req.key ?? "");
    const store = (bytes: Buffer) => {
      const earlier = key ? this.stored.find((s) => s.key === key) : undefined;
      if (earlier) return { id: earlier.id };
      const s = { id: ++this.nextId, name: String(req.name), bytes, key };
      this.stored.push(s);
      return { id: s.id };
    };
    if (req.total === undefined) return store(Buffer.from(String(req.data), "base64"));
    const total = Number(req.total);
    if (total > MAX_UPLOAD_BYTES) throw new Error(OVER_LIMIT);
    const offset = Number(req.offset);
    const piece = Buffer.from(String(req.data), "base64");
    const what = JSON.stringify([req.agent_id, req.name, total]);
    let g = this.gathering.get(key);
    if (!g) {
      if (offset > 0 || piece.length === 0) return { received: 0 };
      g = { what, bytes: [], held: 0 };
      this.gathering.set(key, g);
    }
    if (g.what !== what) throw new Error("that key was already used for another file");
    if (offset <= g.held && g.held < offset + piece.length) {
      g.bytes.push(piece.subarray(g.held - offset));
      g.held = offset + piece.length;
    }
    if (g.held === total) return store(Buffer.concat(g.bytes));
    return { received: g.held };
  }
}

/** A socket on the link: what the page sends reaches the computer when the link has carried it, and the answer comes back the same way. */
class LinkedSocket extends FakeSocket {
  /** Sends tried after the page closed it. */
  sendsAfterClose = 0;
  /** Requests still unanswered when it was closed. */
  unansweredAtClose = 0;
  closedAt: number | null = null;
  largestMessage = 0;
  pieceTimes: number[] = [];
  private unanswered = 0;
  constructor(
    private readonly link: Link,
    private readonly computer: Computer,
    private readonly messageMax: number,
  ) {
    super();
    // Opened and signed in one round trip after the link lets it through.
    const opened = link.up.arrival(200) + link.delayMs;
    setTimeout(() => {
      if (this.readyState !== 0) return;
      this.accept();
      this.frame({ auth: "ok", local: false });
    }, opened - Date.now());
  }
  override send(data: string): void {
    if (this.readyState !== 1) {
      this.sendsAfterClose += 1;
      throw new Error("not open");
    }
    super.send(data);
    this.largestMessage = Math.max(this.largestMessage, data.length);
    const frame = JSON.parse(data) as { id?: number; req?: Req & Record<string, unknown> };
    if (!frame.req) return;
    this.unanswered += 1;
    const sentAt = Date.now();
    const arrives = this.link.up.arrival(data.length);
    // While a message is arriving the computer pings every 2 s, as the
    // bridge does.
    for (let at = sentAt + this.link.delayMs + 2_000; at < arrives; at += 2_000) {
      setTimeout(() => {
        const due = this.link.down.arrival(12);
        setTimeout(() => {
          if (this.readyState === 1) this.frame({ ping: 1 });
        }, due - Date.now());
      }, at - sentAt);
    }
    // Bytes already handed over go out even once the page has closed the socket.
    setTimeout(() => {
      if (data.length > this.messageMax) {
        this.hangUp();
        return;
      }
      let answer: Record<string, unknown>;
      try {
        answer = { id: frame.id, ok: this.computer.handle(frame.req!) };
      } catch (err) {
        answer = { id: frame.id, err: (err as Error).message };
      }
      setTimeout(() => {
        this.unanswered -= 1;
        if (this.readyState !== 1) return;
        if (frame.req!.op === "attach") this.pieceTimes.push(Date.now() - sentAt);
        this.frame(answer);
      }, this.link.down.arrival(100) - Date.now());
    }, arrives - Date.now());
  }
  override close(): void {
    if (this.closedAt === null) {
      this.closedAt = Date.now();
      this.unansweredAtClose = this.unanswered;
    }
    super.close();
  }
}

function fileOf(size: number, seed = 7): Buffer {
  const b = Buffer.alloc(size);
  let x = seed;
  for (let i = 0; i < size; i++) {
    x = (x * 1103515245 + 12345) & 0x7fffffff;
    b[i] = x >> 16;
  }
  return b;
}

/** A chosen file the page reads in pieces, as the composer's are. */
function chosen(name: string, bytes: Buffer, reads: number[] = []): ChosenFile {
  return {
    name,
    size: bytes.length,
    read: async () => bytes.toString("base64"),
    readPiece: async (offset, length) => {
      reads.push(length);
      return bytes.subarray(offset, offset + length).toString("base64");
    },
  };
}

function rig(link: Link, messageMax = PHONE_MESSAGE_MAX, phoneApp = false) {
  const computer = new Computer();
  const sockets: LinkedSocket[] = [];
  const client = new BridgeClient({
    openSocket: () => {
      const s = new LinkedSocket(link, computer, messageMax);
      sockets.push(s);
      return s;
    },
    address: async () => "wss://phone.example/ws",
    pickCredentials: async () => ({ token: "tok" }),
    forget: () => {},
    storeToken: () => {},
    signedIn: () => {},
    phoneApp,
    now: () => Date.now(),
  });
  client.subscribe(() => {});
  const d: CommandDeps & { keys: SendKeys } = {
    request: <T,>(req: Req) => client.request(req) as Promise<T>,
    snap: snapshot({ agents: [agent(1, 1, "mayor")] }),
    selected: null,
    toast: vi.fn(),
    setCamera: vi.fn(),
    select: vi.fn(),
    refresh: vi.fn(async () => {}),
    openTab: vi.fn(),
    showLibrary: vi.fn(),
    placeCottage: vi.fn(),
    keys: new SendKeys(),
  };
  return { computer, sockets, d };
}

/** Runs the fake clock until `p` settles, at most `limitMs`; its outcome. */
async function settle<T>(p: Promise<T>, limitMs: number): Promise<{ ok?: T; err?: Error; at: number }> {
  const began = Date.now();
  let out: { ok?: T; err?: Error } | null = null;
  p.then(
    (v) => (out = { ok: v }),
    (e: Error) => (out = { err: e }),
  );
  while (!out && Date.now() - began < limitMs) await vi.advanceTimersByTimeAsync(250);
  if (!out) throw new Error(`not settled within ${limitMs / 1000} s`);
  return { ...(out as { ok?: T; err?: Error }), at: Date.now() - began };
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("uploads across a stalling link", () => {
  it.each([
    ["in a browser", false],
    ["in the phone app, which fails a request at once while it has no socket", true],
  ])("goes on where it stopped after each of two 20 s stalls, stores the photo once with its message, and sends nothing on a socket it gave up (%s)", async (_where, phoneApp) => {
    // 3G (400 kbit/s, 150 ms each way); the link stalls 20 s twice.
    const t0 = Date.now();
    const link = new Link(50, 150, [
      { from: t0 + 40_000, to: t0 + 60_000 },
      { from: t0 + 100_000, to: t0 + 120_000 },
    ]);
    const { computer, sockets, d } = rig(link, PHONE_MESSAGE_MAX, phoneApp);
    const photo = fileOf(5_000_000);
    const reads: number[] = [];
    const out = await settle(sendComposer("From the train", [chosen("IMG_5MB.jpg", photo, reads)], d), 600_000);

    expect(out.err).toBeUndefined();
    expect(computer.stored).toHaveLength(1);
    expect(computer.stored[0].bytes.equals(photo)).toBe(true);
    expect(computer.said).toEqual([{ text: "From the train", attachments: [computer.stored[0].id] }]);
    // Both stalls cut a socket, and the upload went on rather than starting
    // again: what was read is the photo and a few pieces more.
    const given = sockets.filter((s) => s.closedAt !== null);
    expect(given.length).toBeGreaterThanOrEqual(2);
    expect(reads.reduce((a, b) => a + b, 0)).toBeLessThan(photo.length + 4 * 200_000);
    for (const s of given) {
      expect(s.sendsAfterClose).toBe(0);
      expect(s.unansweredAtClose).toBeLessThanOrEqual(1);
    }
    // Each piece crossed well inside the page's answer limit.
    const times = sockets.flatMap((s) => s.pieceTimes);
    expect(Math.max(...times)).toBeLessThan(ANSWER_LIMIT_MS / 2);
  });

  it("gives up after a long silence, and the next send goes on from what the computer holds", async () => {
    const t0 = Date.now();
    const link = new Link(50, 150, [{ from: t0 + 30_000, to: t0 + 400_000 }]);
    const { computer, d } = rig(link);
    const photo = fileOf(3_000_000);
    const reads: number[] = [];
    const file = chosen("IMG_3MB.jpg", photo, reads);
    const first = await settle(sendComposer("Through the tunnel", [file], d), 300_000);
    expect(first.err?.message).toMatch(/Couldn't reach your computer/);
    expect(first.at).toBeLessThan(150_000);
    expect(computer.stored).toEqual([]);
    const readBefore = reads.reduce((a, b) => a + b, 0);
    expect(readBefore).toBeGreaterThan(1_000_000);

    await vi.advanceTimersByTimeAsync(t0 + 400_000 - Date.now());
    const again = await settle(sendComposer("Through the tunnel", [file], d), 300_000);
    expect(again.err).toBeUndefined();
    expect(computer.stored).toHaveLength(1);
    expect(computer.stored[0].bytes.equals(photo)).toBe(true);
    expect(computer.said).toHaveLength(1);
    expect(reads.reduce((a, b) => a + b, 0)).toBeLessThan(photo.length + 4 * 200_000);
  });

  it("keeps pieces small on a poor link and grows them on a fast one", async () => {
    const cases: [string, Link, number, number][] = [
      ["64 kbit/s, 400 ms", new Link(8, 400, []), 200_000, 32_768],
      ["open", new Link(5_000, 5, []), 6_000_000, 1_000_000],
    ];
    for (const [name, link, size, largest] of cases) {
      const { computer, sockets, d } = rig(link);
      const reads: number[] = [];
      const out = await settle(sendComposer("", [chosen("f.bin", fileOf(size), reads)], d), 600_000);
      expect(out.err, name).toBeUndefined();
      expect(computer.stored, name).toHaveLength(1);
      if (largest < 100_000) expect(Math.max(...reads), name).toBeLessThanOrEqual(largest);
      else expect(Math.max(...reads), name).toBeGreaterThanOrEqual(largest);
      expect(Math.max(...sockets.flatMap((s) => s.pieceTimes)), name).toBeLessThan(ANSWER_LIMIT_MS / 2);
    }
  });
});

describe("files from a phone up to the largest upload", () => {
  it("stores 13 MB and 25 MB files once each, every message under the phone's limit", async () => {
    for (const size of [13_000_000, MAX_UPLOAD_BYTES]) {
      const link = new Link(20_000, 5, []);
      const { computer, sockets, d } = rig(link);
      const file = fileOf(size, size);
      const out = await settle(sendComposer("the scan", [chosen("scan.jpg", file)], d), 600_000);
      expect(out.err, String(size)).toBeUndefined();
      expect(computer.stored, String(size)).toHaveLength(1);
      expect(computer.stored[0].bytes.equals(file), String(size)).toBe(true);
      expect(computer.said).toHaveLength(1);
      expect(Math.max(...sockets.map((s) => s.largestMessage)), String(size)).toBeLessThan(3_000_000);
    }
  });

  it("refuses a file over 25 MB before any of it is read or sent, with the program's words", async () => {
    const cases: [string, ChosenFile][] = [
      ["its size known", { name: "big.mov", size: MAX_UPLOAD_BYTES + 1, read: async () => "", readPiece: async () => "" }],
      ["read whole", { name: "big.mov", read: async () => Buffer.alloc(MAX_UPLOAD_BYTES + 1).toString("base64") }],
    ];
    for (const [name, file] of cases) {
      const link = new Link(1_000, 5, []);
      const { computer, sockets, d } = rig(link);
      const small = chosen("note.txt", Buffer.from("hello"));
      const out = await settle(sendComposer("both", [small, file], d), 60_000);
      expect(out.err?.message, name).toBe(OVER_LIMIT);
      const sent = sockets.flatMap((s) => s.requests());
      // Measured before anything went when its size was known.
      if (file.size !== undefined) expect(sent, name).toEqual([]);
      expect(sent.filter((r) => r.req.name === "big.mov"), name).toEqual([]);
      expect(computer.said, name).toEqual([]);
    }
  });

  it("a file sent whole past the phone's limit closes the socket, as the bridge does", async () => {
    // Why pieces: the old whole form of a 13 MB file is 17.3 MB of base64.
    const link = new Link(20_000, 5, []);
    const { sockets, d } = rig(link);
    const whole = base64Source(fileOf(13_000_000).toString("base64"));
    const p = d.request({ op: "attach", agent_id: 1, name: "scan.jpg", data: await whole.piece(0, whole.size) });
    const out = await settle(p, 60_000);
    expect(out.err?.message).toBe(BRIDGE_CLOSED);
    expect(sockets[0].readyState).toBe(3);
  });
});
