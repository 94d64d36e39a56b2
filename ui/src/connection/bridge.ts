// The bridge client: one WebSocket to the program's phone bridge, shared by
// every request and listener of the page.
//
// States: none -> connecting (8 s to open) -> waiting for "auth" -> signed in
// -> closed -> (1.5 s, or at once after a denial) connecting again, forever.
// Every sign-in that follows a closed socket delivers {"type":"reloaded"} to
// the listeners so that the store reads everything again.
//
// Requests are matched to answers by id only. A request whose answer does
// not come closes the socket, but only the computer's silence counts toward
// that limit, never the link's slowness: its time starts once the request has
// left the page (the socket's own buffer has drained) and starts again with
// every frame that arrives, since answers to earlier requests still coming in
// are not silence. Bytes of the page's that leave meanwhile (a large upload
// going out) are the computer taking them, so they count as heard from it
// too; a socket whose bytes stop leaving is as silent as one that sends
// nothing. Only reads are sent a second time after a failure: repeating
// `say`, `answer` or any change could do it twice.
//
// A browser hands a message over only once all of it has come, so a long
// answer (a chat of two thousand messages, a file piece that grew large
// while the link was fast) would be silence for as long as it crosses a
// slow link. Every request therefore says the page joins pieces: the bridge
// sends whatever is larger than a piece as several messages, each led by a
// line {"piece","n","size","last"}, and the page hears from the computer
// with each. The pieces of one message come in order, one message at a
// time, with pings and whole messages free to come between; a stream that
// breaks that, or goes past the bounds below, closes the socket as a
// failure of the connection.
//
// The credentials of a sign-in are chosen once however many sockets come and
// go meanwhile: a pairing screen stays up with what the person typed while
// the socket behind it is replaced, and its code goes on whichever socket is
// waiting for it when they submit.
//
// Everything outside the socket (where it is, which credentials to offer,
// where tokens are kept, the pairing screens) comes in through BridgeDeps, so
// the client runs unchanged in a browser, in the phone app and in tests.

import type { DeviceView, Req, VorlenEvent } from "../types";

export const UNREACHABLE = "Couldn't reach your computer. Check that it's awake and online, then try again.";
export const BRIDGE_CLOSED = "bridge closed";
export const DEFAULT_DENIAL = "That code wasn't accepted.";

export const OPEN_LIMIT_MS = 8_000;
export const WAIT_FOR_CONNECTION_MS = 15_000;
export const ANSWER_LIMIT_MS = 12_000;
export const STALE_BEFORE_SEND_MS = 35_000;
export const LIVENESS_EVERY_MS = 15_000;
export const SILENT_LIMIT_MS = 60_000;
export const PROBE_LIMIT_MS = 4_000;
export const RECONNECT_AFTER_MS = 1_500;
/** How often a socket with requests still in its own buffer is looked at. */
export const OUTPUT_CHECK_MS = 250;

/** The most a message that comes in pieces may be (the bridge's own bound on a message), and its pieces. */
export const JOINED_MAX_BYTES = 64 << 20;
export const JOINED_MAX_PIECES = 16_384;
/** A message whose next piece does not come for this long, while the socket stays open, is given up. */
export const PIECE_GAP_LIMIT_MS = SILENT_LIMIT_MS;
/** How a frame that is a piece begins, and the most its line may be. */
const PIECE_MARK = '{"piece":';
const PIECE_LINE_MAX = 200;

/** Reads that may safely be sent once more after a lost connection. */
export const RETRIED_OPS: ReadonlySet<string> = new Set(["snapshot", "chat", "whoami", "devices", "notes", "library"]);

/**
 * What the page knows of its way to the program: `connected` while a socket
 * is signed in (only then is anything the page shows about the program's
 * state current), `unreachable` once a connection attempt after the last
 * signed-in socket (or the first attempt) has failed without a single frame.
 */
export interface Link {
  connected: boolean;
  unreachable: boolean;
  /** Attempts in a row that closed without a frame. */
  failures: number;
  /** Which sign-in of the page's life the open socket is (counted from 1); 0 while none is open. */
  signIn: number;
}

/** A failed request; `retryable` marks failures of the connection, not of the operation. */
export class RequestError extends Error {
  constructor(message: string, readonly retryable: boolean) {
    super(message);
    this.name = "RequestError";
  }
}

/**
 * The request failed on the way, not in the program: it may or may not
 * have arrived (a socket that closed after it was sent, an answer that never
 * came), or it never left (no connection within the limit).
 */
export function failedOnTheWay(err: unknown): boolean {
  return err instanceof RequestError && (err.retryable || err.message === UNREACHABLE);
}

/** What the client needs of a WebSocket (the browser's fits). */
export interface SocketLike {
  readonly readyState: number; // 0 connecting, 1 open, 2 closing, 3 closed
  /** Bytes handed to `send` that have not left the page yet. */
  readonly bufferedAmount: number;
  send(data: string): void;
  close(): void;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
}

export type Credentials = { token: string } | { pair: string; name: string } | { passcode: string };

export interface SignedIn {
  local: boolean;
  device: DeviceView | null;
  token: string | null;
}

export interface BridgeDeps {
  openSocket(url: string): SocketLike;
  /** The socket's address; the phone app may first need its keychain or a pairing. */
  address(): Promise<string>;
  /** Credentials for the "auth" frame; may show a pairing screen with the held reason. */
  pickCredentials(passcodeAllowed: boolean, reason: string | null): Promise<Credentials>;
  /** Forget credentials the bridge refused. */
  forget(kind: "token" | "passcode"): void;
  storeToken(token: string): void;
  signedIn(info: SignedIn): void;
  /** A socket closed without a single frame; `failures` counts them in a row. */
  unreachable?(failures: number, signedInOnce: boolean): void;
  /** The link changed (signed in, closed, an attempt failed). */
  linkChanged?(link: Link): void;
  phoneApp: boolean;
  now(): number;
  log?(message: string): void;
}

type Listener = (ev: VorlenEvent) => void;

interface Conn {
  ws: SocketLike;
  /** Its sign-in's number (Link.signIn), once signed in. */
  signIn: number;
  received: boolean;
  closed: boolean;
  creds: Credentials | null;
  /** The bridge asked this socket to sign in and no credentials went yet. */
  wantsAuth: boolean;
  /** Passcodes allowed, as the bridge said when it asked. */
  passcodeAllowed: boolean;
  /** The bridge refused this socket's credentials. */
  denied: boolean;
  openTimer: ReturnType<typeof setTimeout> | null;
  /** The last time the computer was heard: a frame came, or bytes of the page's left. */
  heardAt: number;
  /** The socket's buffer when last looked at: less since then is bytes that left. */
  buffered: number;
  watchTimer: ReturnType<typeof setTimeout> | null;
  /** The message whose pieces are coming, joined so far. */
  joining: Joining | null;
  /** Gives the socket up when the joining message's next piece does not come. */
  joinTimer: ReturnType<typeof setTimeout> | null;
}

/** A message coming in pieces: which one, the piece expected next, and what came. */
interface Joining {
  message: number;
  next: number;
  size: number;
  bytes: number;
  parts: string[];
}

/** A piece stream the page refuses: the socket goes, as if it had failed. */
class BrokenPieces extends Error {}

interface Pending {
  conn: Conn;
  /** When it was handed to the socket. */
  sentAt: number;
  /** How long the computer may stay silent before the socket is given up. */
  limit: number;
  /** What to tell its caller when that happens. */
  expired(): void;
  resolve(value: unknown): void;
  reject(err: Error): void;
}

interface Waiter {
  resolve(conn: Conn): void;
  reject(err: Error): void;
  timer: ReturnType<typeof setTimeout>;
}

export class BridgeClient {
  private open: Conn | null = null;
  private current: Conn | null = null;
  private connecting = false;
  private reconnectTimer: ReturnType<typeof setTimeout> | null = null;
  private reloadOnSignIn = false;
  private pending = new Map<number, Pending>();
  private waiters: Waiter[] = [];
  private nextId = 1;
  private signIns = 0;
  /** Credentials being chosen (a pairing screen may be up), shared by every socket that asks meanwhile. */
  private choosing: Promise<void> | null = null;
  /** Credentials chosen while no socket was waiting for them: the next that asks takes them. */
  private chosen: Credentials | null = null;
  private listeners = new Set<Listener>();
  private livenessTimer: ReturnType<typeof setInterval> | null = null;

  /** The last denial reason, shown on the next pairing screen. */
  reason: string | null = null;
  /** Sockets in a row that closed without a single frame. */
  failures = 0;
  /** This page has been signed in at least once. */
  signedInOnce = false;

  constructor(private readonly deps: BridgeDeps) {}

  /** Listen to events; makes sure a connection is being made. */
  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    this.ensureConnecting();
    return () => {
      this.listeners.delete(listener);
    };
  }

  /** One operation; reads are sent once more after a connection failure. */
  async request(req: Req, onSignIn?: number): Promise<unknown> {
    try {
      return await this.send(req, onSignIn);
    } catch (err) {
      if (err instanceof RequestError && err.retryable && RETRIED_OPS.has(req.op)) return this.send(req, onSignIn);
      throw err;
    }
  }

  /**
   * One bridge request, without a second try. With `onSignIn` it goes only
   * on the socket of that sign-in (Link.signIn): once that socket has gone,
   * it fails as unreachable instead of going to whatever program signs the
   * page in next, which may serve another village at the same address.
   */
  async send(req: Req, onSignIn?: number): Promise<unknown> {
    if (this.deps.phoneApp && this.signedInOnce && !this.open && this.failures > 0) {
      throw new RequestError(UNREACHABLE, false);
    }
    if (this.open && this.silentFor(this.open) > STALE_BEFORE_SEND_MS) this.drop(this.open);
    if (onSignIn !== undefined && this.open?.signIn !== onSignIn) throw new RequestError(UNREACHABLE, false);
    const conn = await this.waitForOpen(WAIT_FOR_CONNECTION_MS);
    return new Promise((resolve, reject) => {
      this.post(conn, req, ANSWER_LIMIT_MS, {
        expired: () => reject(new RequestError(UNREACHABLE, true)),
        resolve,
        reject,
      });
    });
  }

  /**
   * Sends one request on `conn` and watches it: when the computer stays
   * silent for `limit` after it left, the socket is given up.
   */
  private post(conn: Conn, req: Req, limit: number, to: Pick<Pending, "expired" | "resolve" | "reject">): void {
    const id = this.nextId++;
    const sentAt = this.deps.now();
    this.pending.set(id, { conn, sentAt, limit, ...to });
    this.noteOutput(conn);
    try {
      conn.ws.send(JSON.stringify({ id, req, pieces: true }));
    } catch {
      this.settle(id, new RequestError(BRIDGE_CLOSED, true));
      return;
    }
    // The request's own bytes are not progress; only what leaves from now is.
    conn.buffered = this.buffered(conn);
    this.watch(conn, 0);
  }

  /** The socket's buffer, 0 for one that does not say. */
  private buffered(conn: Conn): number {
    const b = conn.ws.bufferedAmount;
    return typeof b === "number" && b > 0 ? b : 0;
  }

  /** Notes the page's bytes that left since the last look: the computer is taking them. */
  private noteOutput(conn: Conn): void {
    const now = this.buffered(conn);
    if (now < conn.buffered) conn.heardAt = Math.max(conn.heardAt, this.deps.now());
    conn.buffered = now;
  }

  /** How long the computer has been silent on `conn`: nothing came and none of the page's bytes left. */
  private silentFor(conn: Conn): number {
    this.noteOutput(conn);
    return this.deps.now() - conn.heardAt;
  }

  /**
   * Gives up the socket when a request on it has waited its limit in the
   * computer's silence, counted from when it left the page or the computer
   * was last heard, whichever is later. Looked at again when the next
   * request could run out, or soon while the page's bytes are still leaving.
   */
  private check(conn: Conn): void {
    if (conn.closed) return;
    this.noteOutput(conn);
    const now = this.deps.now();
    // While the page's bytes are leaving, the requests behind them have not
    // left yet; each byte that leaves is the computer heard (noteOutput).
    const sending = conn.buffered > 0;
    let next = Infinity;
    for (const [id, p] of this.pending) {
      if (p.conn !== conn) continue;
      const since = Math.max(p.sentAt, conn.heardAt);
      if (now - since >= p.limit) {
        this.pending.delete(id);
        this.drop(conn);
        p.expired();
        return;
      }
      next = Math.min(next, sending ? OUTPUT_CHECK_MS : since + p.limit - now);
    }
    if (next !== Infinity) this.watch(conn, next);
  }

  private watch(conn: Conn, ms: number): void {
    if (conn.watchTimer) clearTimeout(conn.watchTimer);
    conn.watchTimer = setTimeout(() => {
      conn.watchTimer = null;
      this.check(conn);
    }, ms);
  }

  /** Start the 15-second check for sockets that went silent. */
  startLiveness(): void {
    if (this.livenessTimer) return;
    this.livenessTimer = setInterval(() => {
      if (this.open && this.silentFor(this.open) > SILENT_LIMIT_MS) this.drop(this.open);
    }, LIVENESS_EVERY_MS);
  }

  stopLiveness(): void {
    if (this.livenessTimer) clearInterval(this.livenessTimer);
    this.livenessTimer = null;
  }

  /** The page became visible again: reconnect, or check the socket still answers. */
  visible(): void {
    const conn = this.open;
    if (!conn) {
      this.connect();
      return;
    }
    // A probe behind a large upload waits for it to leave like any request.
    this.post(conn, { op: "whoami" }, PROBE_LIMIT_MS, {
      expired: () => {},
      resolve: () => {},
      reject: (err) => {
        if (err instanceof RequestError && err.message === BRIDGE_CLOSED && !conn.closed) this.drop(conn);
      },
    });
  }

  /** Close the socket now, connected or not (a reconnect follows). */
  closeCurrent(): void {
    const conn = this.open ?? this.current;
    if (conn) this.drop(conn);
  }

  /** Connect now unless a socket is open or an attempt is under way. */
  connect(): void {
    if (this.open || this.connecting) return;
    if (this.reconnectTimer) clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    this.connecting = true;
    this.deps.address().then(
      (url) => this.openSocket(url),
      (err) => {
        this.connecting = false;
        this.deps.log?.(`bridge address: ${errorText(err)}`);
        this.scheduleReconnect(RECONNECT_AFTER_MS);
      },
    );
  }

  private ensureConnecting(): void {
    if (!this.open && !this.connecting && !this.reconnectTimer) this.connect();
  }

  private openSocket(url: string): void {
    let ws: SocketLike;
    try {
      ws = this.deps.openSocket(url);
    } catch (err) {
      this.connecting = false;
      this.failures += 1;
      this.deps.log?.(`bridge socket: ${errorText(err)}`);
      this.deps.unreachable?.(this.failures, this.signedInOnce);
      this.reloadOnSignIn = true;
      this.tellLink();
      this.scheduleReconnect(RECONNECT_AFTER_MS);
      return;
    }
    const conn: Conn = {
      ws,
      signIn: 0,
      received: false,
      closed: false,
      creds: null,
      wantsAuth: false,
      passcodeAllowed: false,
      denied: false,
      openTimer: null,
      heardAt: this.deps.now(),
      buffered: 0,
      watchTimer: null,
      joining: null,
      joinTimer: null,
    };
    this.current = conn;
    conn.openTimer = setTimeout(() => {
      if (ws.readyState === 0) this.drop(conn);
    }, OPEN_LIMIT_MS);
    ws.onmessage = (ev) => this.onFrame(conn, ev.data);
    ws.onclose = () => this.onClosed(conn);
    ws.onerror = () => {};
  }

  private onFrame(conn: Conn, data: unknown): void {
    if (conn.closed) return;
    conn.heardAt = this.deps.now();
    conn.received = true;
    let text = String(data);
    if (text.startsWith(PIECE_MARK)) {
      let joined: string | null;
      try {
        joined = this.onPiece(conn, text);
      } catch (err) {
        if (!(err instanceof BrokenPieces)) throw err;
        this.deps.log?.(`bridge: a broken piece stream: ${err.message}`);
        this.drop(conn);
        return;
      }
      if (joined === null) return;
      if (joined.startsWith(PIECE_MARK)) {
        this.deps.log?.("bridge: a broken piece stream: a piece inside a piece");
        this.drop(conn);
        return;
      }
      text = joined;
    }
    this.onMessage(conn, text);
  }

  /**
   * Takes one piece: the whole message once its last piece has come, else
   * null. Throws BrokenPieces for a piece out of its place or past a bound.
   */
  private onPiece(conn: Conn, data: string): string | null {
    const nl = data.indexOf("\n");
    if (nl < 0 || nl > PIECE_LINE_MAX) throw new BrokenPieces("a piece without its line");
    let head: Record<string, unknown>;
    try {
      head = JSON.parse(data.slice(0, nl)) as Record<string, unknown>;
    } catch {
      throw new BrokenPieces("a piece whose line is not JSON");
    }
    const { piece, n, size, last } = head ?? {};
    if (!isCount(piece) || !isCount(n) || !isCount(size) || typeof last !== "boolean") {
      throw new BrokenPieces(`a piece whose line is wrong: ${data.slice(0, nl)}`);
    }
    const text = data.slice(nl + 1);
    if (text === "") throw new BrokenPieces("an empty piece");
    let j = conn.joining;
    if (n === 0) {
      if (j) throw new BrokenPieces(`message ${piece} began before message ${j.message} was whole`);
      if (size > JOINED_MAX_BYTES) throw new BrokenPieces(`a message of ${size} bytes, over ${JOINED_MAX_BYTES}`);
      j = conn.joining = { message: piece, next: 0, size, bytes: 0, parts: [] };
    } else if (!j || piece !== j.message || n !== j.next || size !== j.size) {
      throw new BrokenPieces(`piece ${n} of message ${piece} out of its place`);
    }
    j.bytes += utf8Length(text);
    if (j.bytes > j.size) throw new BrokenPieces(`message ${piece}'s pieces are longer than its ${j.size} bytes`);
    if (j.next >= JOINED_MAX_PIECES) throw new BrokenPieces(`message ${piece} has more than ${JOINED_MAX_PIECES} pieces`);
    j.parts.push(text);
    j.next += 1;
    if (conn.joinTimer) clearTimeout(conn.joinTimer);
    conn.joinTimer = null;
    if (!last) {
      conn.joinTimer = setTimeout(() => {
        conn.joinTimer = null;
        this.deps.log?.(`bridge: a broken piece stream: message ${piece}'s pieces stopped coming`);
        this.drop(conn);
      }, PIECE_GAP_LIMIT_MS);
      return null;
    }
    conn.joining = null;
    if (j.bytes !== j.size) throw new BrokenPieces(`message ${piece} ended at ${j.bytes} of its ${j.size} bytes`);
    return j.parts.join("");
  }

  /** One whole message from the bridge. */
  private onMessage(conn: Conn, data: string): void {
    let frame: Record<string, unknown>;
    try {
      const parsed: unknown = JSON.parse(data);
      if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return;
      frame = parsed as Record<string, unknown>;
    } catch {
      return;
    }
    if ("ping" in frame) return;
    if (frame.auth === "required") {
      conn.wantsAuth = true;
      conn.passcodeAllowed = frame.passcode === true;
      this.offerCredentials();
      return;
    }
    if (frame.auth === "denied") {
      conn.denied = true;
      this.reason = typeof frame.reason === "string" && frame.reason !== "" ? frame.reason : DEFAULT_DENIAL;
      if (conn.creds && "token" in conn.creds) this.deps.forget("token");
      else if (conn.creds && "passcode" in conn.creds) this.deps.forget("passcode");
      return;
    }
    if (frame.auth === "ok") {
      this.signedIn(conn, frame);
      return;
    }
    if ("event" in frame) {
      const ev = frame.event;
      if (ev && typeof ev === "object") this.emit(ev as VorlenEvent);
      return;
    }
    if ("id" in frame) {
      const id = frame.id as number;
      const p = this.pending.get(id);
      if (!p) return;
      this.pending.delete(id);
      if ("err" in frame) p.reject(new RequestError(String(frame.err), false));
      else p.resolve(frame.ok);
    }
  }

  private signedIn(conn: Conn, frame: Record<string, unknown>): void {
    this.reason = null;
    this.failures = 0;
    this.signedInOnce = true;
    conn.signIn = ++this.signIns;
    const token = typeof frame.token === "string" ? frame.token : null;
    if (token) this.deps.storeToken(token);
    this.deps.signedIn({
      local: frame.local === true,
      device: (frame.device as DeviceView | null | undefined) ?? null,
      token,
    });
    this.open = conn;
    this.connecting = false;
    if (conn.openTimer) clearTimeout(conn.openTimer);
    this.tellLink();
    const waiters = this.waiters;
    this.waiters = [];
    for (const w of waiters) {
      clearTimeout(w.timer);
      w.resolve(conn);
    }
    if (this.reloadOnSignIn) {
      this.reloadOnSignIn = false;
      this.emit({ type: "reloaded" });
    }
  }

  /**
   * Sends credentials on the socket waiting for them, choosing them first
   * when none are at hand. While they are being chosen (the person typing on
   * a pairing screen) a socket that closes is replaced without asking again:
   * the choice goes to whichever socket waits when it is made, or is kept
   * for the next one.
   */
  private offerCredentials(): void {
    const conn = this.current;
    if (!conn || conn.closed || !conn.wantsAuth) return;
    if (this.chosen) {
      const creds = this.chosen;
      this.chosen = null;
      conn.wantsAuth = false;
      conn.creds = creds;
      try {
        conn.ws.send(JSON.stringify({ auth: creds }));
      } catch {
        this.drop(conn);
      }
      return;
    }
    if (this.choosing) return;
    this.choosing = this.deps.pickCredentials(conn.passcodeAllowed, this.reason).then(
      (creds) => {
        this.choosing = null;
        this.chosen = creds;
        this.offerCredentials();
      },
      (err) => {
        this.choosing = null;
        this.deps.log?.(`sign-in: ${errorText(err)}`);
      },
    );
  }

  private onClosed(conn: Conn): void {
    if (conn.closed) return;
    conn.closed = true;
    if (conn.openTimer) clearTimeout(conn.openTimer);
    if (conn.watchTimer) clearTimeout(conn.watchTimer);
    if (conn.joinTimer) clearTimeout(conn.joinTimer);
    conn.joining = null;
    // Credentials sent on a socket that closed before the bridge answered
    // them go on the next one: the person is not asked again for what they
    // typed. Refused ones are dropped (forget, above).
    // (A token is offered again anyway, and may be the old computer's.)
    if (conn.creds && !("token" in conn.creds) && conn.signIn === 0 && !conn.denied && !this.chosen) this.chosen = conn.creds;
    if (!conn.received) {
      this.failures += 1;
      this.deps.unreachable?.(this.failures, this.signedInOnce);
    }
    if (this.open === conn) this.open = null;
    if (this.current === conn) {
      this.current = null;
      this.connecting = false;
    }
    for (const [id, p] of [...this.pending]) {
      if (p.conn !== conn) continue;
      this.pending.delete(id);
      p.reject(new RequestError(BRIDGE_CLOSED, true));
    }
    this.reloadOnSignIn = true;
    this.tellLink();
    this.scheduleReconnect(this.reason ? 0 : RECONNECT_AFTER_MS);
  }

  /** Where the link stands now. */
  link(): Link {
    return { connected: this.open !== null, unreachable: this.open === null && this.failures > 0, failures: this.failures, signIn: this.open?.signIn ?? 0 };
  }

  private tellLink(): void {
    this.deps.linkChanged?.(this.link());
  }

  /** Close a socket and treat it as closed at once; its own close event is then a no-op. */
  private drop(conn: Conn): void {
    try {
      conn.ws.close();
    } catch {
      // already closed
    }
    this.onClosed(conn);
  }

  private scheduleReconnect(ms: number): void {
    if (this.reconnectTimer || this.open || this.connecting) return;
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = null;
      this.connect();
    }, ms);
  }

  private waitForOpen(ms: number): Promise<Conn> {
    if (this.open) return Promise.resolve(this.open);
    this.ensureConnecting();
    return new Promise((resolve, reject) => {
      const waiter: Waiter = {
        resolve,
        reject,
        timer: setTimeout(() => {
          this.waiters = this.waiters.filter((w) => w !== waiter);
          reject(new RequestError(UNREACHABLE, false));
        }, ms),
      };
      this.waiters.push(waiter);
    });
  }

  private settle(id: number, err: Error): void {
    const p = this.pending.get(id);
    if (!p) return;
    this.pending.delete(id);
    p.reject(err);
  }

  private emit(ev: VorlenEvent): void {
    for (const l of [...this.listeners]) {
      try {
        l(ev);
      } catch (err) {
        this.deps.log?.(`event listener: ${errorText(err)}`);
      }
    }
  }
}

function isCount(v: unknown): v is number {
  return typeof v === "number" && Number.isSafeInteger(v) && v >= 0;
}

/** The bytes `s` takes in UTF-8, as the bridge counts a message. */
export function utf8Length(s: string): number {
  let n = 0;
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (c >= 0xd800 && c < 0xdc00 && i + 1 < s.length && (s.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      n += 4;
      i += 1;
    } else n += 3;
  }
  return n;
}

export function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (typeof err === "string") return err;
  try {
    return JSON.stringify(err);
  } catch {
    return String(err);
  }
}
