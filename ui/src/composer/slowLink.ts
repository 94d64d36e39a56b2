// For the tests of what the composer sends over a phone's link: the page's
// real bridge client on fake sockets, a fake clock, a link that carries each
// socket's bytes at its rate and carries nothing while it stalls, and a
// computer that gathers pieces, stores files and delivers keyed messages
// once, as the program does, and tells of what its agent takes in chat
// events on the sockets it holds.

import { vi } from "vitest";
import { BridgeClient } from "../connection/bridge";
import { FakeSocket } from "../connection/fakeSocket";
import { agent, snapshot } from "../store/fixtures";
import type { ChatItem, Req, VorlenEvent } from "../types";
import type { CommandDeps } from "./commands";
import { SendKeys } from "./keys";
import { CHAT_ENDED } from "./outbox";
import type { ChosenFile } from "./send";
import { MAX_UPLOAD_BYTES, OVER_LIMIT } from "./upload";

/** What a phone's socket may carry in one message. */
export const PHONE_MESSAGE_MAX = 16 * 1024 * 1024;

export interface Stall {
  from: number;
  to: number;
}

/** One direction of the link: bytes go out in turn at its rate and arrive its delay later; nothing moves while it stalls. */
export class Lane {
  private freeAt = 0;
  constructor(
    readonly bytesPerMs: number,
    readonly delayMs: number,
    readonly stalls: Stall[],
  ) {}
  stalled(at: number): Stall | undefined {
    return this.stalls.find((s) => at >= s.from && at < s.to);
  }
  /** When a signal sent now (a close) arrives: it takes no room on the lane. */
  signal(): number {
    let due = Date.now() + this.delayMs;
    for (let s = this.stalled(due); s; s = this.stalled(due)) due = s.to + this.delayMs;
    return due;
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
export class Link {
  readonly up: Lane;
  readonly down: Lane;
  private readonly stalls: Stall[];
  constructor(
    bytesPerMs: number,
    readonly delayMs: number,
    stalls: Stall[],
  ) {
    this.stalls = stalls;
    this.up = new Lane(bytesPerMs, delayMs, this.stalls);
    this.down = new Lane(bytesPerMs, delayMs, this.stalls);
  }
  /** The link goes down now for `ms`. */
  cut(ms: number): void {
    this.stalls.push({ from: Date.now(), to: Date.now() + ms });
  }
}

export interface Stored {
  id: number;
  name: string;
  bytes: Buffer;
  key: string;
}

/**
 * The program's side: pieces gathered under their key, files stored once
 * per key, keyed messages delivered once, and checked for by their key. Its Mayor (agent 1) takes each
 * message at once and answers it; both are told in chat events to the
 * sockets the computer holds, and read back with `chat`.
 */
export class Computer {
  gathering = new Map<string, { what: string; bytes: Buffer[]; held: number }>();
  stored: Stored[] = [];
  said: { text: string; attachments: number[] }[] = [];
  /** The Mayor's chat. */
  chat: ChatItem[] = [];
  /** The sockets it holds: a socket the page gave up is held until the link tells it so. */
  readonly sockets = new Set<LinkedSocket>();
  /** A refusal of every `say`, when set. */
  refuseSay: string | null = null;
  /** Called as each `say` arrives, before it is answered. */
  onSay: (() => void) | null = null;
  /** The checks by key it answered. */
  checks = 0;
  /** The Mayor's open chat: a `say` naming another is refused and stores nothing, as the program's. */
  session = 1;
  /** The chat each delivered message was stored in. */
  storedIn: number[] = [];
  private sayKeys = new Set<string>();
  private goneKeys = new Set<string>();

  /** The Mayor's chat was a temporary one and closed: everything in it goes, the message of `key` with it, and a new chat opens. */
  closeTemporary(key: string): void {
    this.sayKeys.delete(key);
    this.goneKeys.add(key);
    this.said = [];
    this.storedIn = [];
    this.chat = [];
    this.session += 1;
  }
  private nextId = 40;
  private nextMessage = 100;

  handle(req: Req & Record<string, unknown>): unknown {
    if (req.op === "snapshot") return snapshot({ agents: [agent(1, 1, "mayor")] });
    if (req.op === "chat") return { session_id: this.session, items: this.chat };
    if (req.op === "say" && req.check === true) {
      // A check stores nothing: whether the message of its key arrived.
      this.checks += 1;
      if (this.goneKeys.has(String(req.key))) return { gone: true, kept: false };
      return this.sayKeys.has(String(req.key)) ? { agent_id: 1, kept: true } : { kept: false };
    }
    if (req.op === "say") {
      this.onSay?.();
      if (this.refuseSay !== null) throw new Error(this.refuseSay);
      if (req.session_id !== undefined && req.session_id !== this.session) throw new Error(CHAT_ENDED);
      const key = String(req.key ?? "");
      if (!key || !this.sayKeys.has(key)) this.deliver(String(req.text), (req.attachments as number[] | undefined) ?? []);
      if (key) this.sayKeys.add(key);
      return { agent_id: 1 };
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

  /** The message is stored as the program keeps one (its words, then a block for each file), taken and answered. */
  private deliver(text: string, attachments: number[]): void {
    this.said.push({ text, attachments });
    this.storedIn.push(this.session);
    const blocks = attachments.map((id) => `\n\n[Attached picture: ${this.stored.find((s) => s.id === id)?.name ?? "?"} (attachment #${id})]`);
    const id = ++this.nextMessage;
    const human: ChatItem = { id: `${id}:0`, at: "", kind: "human", peer: null, text: text.trim() + blocks.join(""), is_error: false };
    const reply: ChatItem = { id: `${++this.nextMessage}:0`, at: "", kind: "text", peer: null, text: `Seen: ${text}`, is_error: false };
    this.chat.push(human, reply);
    for (const item of [human, reply]) this.tell({ type: "chat", agent_id: 1, session_id: this.session, items: [item] });
  }

  private tell(event: VorlenEvent): void {
    for (const s of this.sockets) s.push({ event });
  }
}

/** A socket on the link: what the page sends reaches the computer when the link has carried it, and the answer comes back the same way. */
export class LinkedSocket extends FakeSocket {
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
      computer.sockets.add(this);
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
      setTimeout(() => this.push({ ping: 1 }, 12), at - sentAt);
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
  /** A frame of the computer's own (an event, a ping), down the link; lost when the page has let the socket go. */
  push(frame: unknown, bytes = JSON.stringify(frame).length): void {
    const due = this.link.down.arrival(bytes);
    setTimeout(() => {
      if (this.readyState === 1) this.frame(frame);
    }, due - Date.now());
  }
  override close(): void {
    if (this.closedAt === null) {
      this.closedAt = Date.now();
      this.unansweredAtClose = this.unanswered;
    }
    super.close();
    // The computer learns of it once the link carries the close.
    setTimeout(() => this.computer.sockets.delete(this), this.link.up.signal() - Date.now());
  }
}

export function fileOf(size: number, seed = 7): Buffer {
  const b = Buffer.alloc(size);
  let x = seed;
  for (let i = 0; i < size; i++) {
    x = (x * 1103515245 + 12345) & 0x7fffffff;
    b[i] = x >> 16;
  }
  return b;
}

/** A chosen file the page reads in pieces, as the composer's are. */
export function chosen(name: string, bytes: Buffer, reads: number[] = []): ChosenFile {
  const file: ChosenFile = {
    name,
    size: bytes.length,
    read: async () => bytes.toString("base64"),
    readPiece: async (offset, length) => {
      reads.push(length);
      return bytes.subarray(offset, offset + length).toString("base64");
    },
  };
  file.source = file;
  return file;
}

/** The page's real bridge client, signed in as a phone, on the sockets
 *  `openSocket` makes (each kept in `sockets`). */
export function linkedClient<S extends FakeSocket>(openSocket: () => S, phoneApp = false) {
  const sockets: S[] = [];
  const client = new BridgeClient({
    openSocket: () => {
      const s = openSocket();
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
  return { client, sockets };
}

export function rig(link: Link, messageMax = PHONE_MESSAGE_MAX, phoneApp = false) {
  const computer = new Computer();
  const { client, sockets } = linkedClient(() => new LinkedSocket(link, computer, messageMax), phoneApp);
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
  return { computer, sockets, client, d };
}

/** Runs the fake clock until `p` settles, at most `limitMs`; its outcome. */
export async function settle<T>(p: Promise<T>, limitMs: number): Promise<{ ok?: T; err?: Error; at: number }> {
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
