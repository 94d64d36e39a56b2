// A socket for the tests of the bridge client and of what rides on it: the
// test plays the program's side (accepting, frames, hanging up) and reads
// what the page sent.

import { BridgeClient, type SocketLike } from "./bridge";

export interface SentFrame {
  id?: number;
  req?: { op: string; [field: string]: unknown };
  [key: string]: unknown;
}

export type SentRequest = SentFrame & { id: number; req: { op: string; [field: string]: unknown } };

export class FakeSocket implements SocketLike {
  readyState = 0;
  bufferedAmount = 0;
  sent: SentFrame[] = [];
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  constructor(readonly url: string = "") {}
  send(data: string): void {
    if (this.readyState !== 1) throw new Error("not open");
    this.sent.push(JSON.parse(data));
  }
  close(): void {
    this.readyState = 3;
  }
  // The program's side.
  accept(): void {
    this.readyState = 1;
  }
  frame(obj: unknown): void {
    this.onmessage?.({ data: JSON.stringify(obj) });
  }
  /** One message as it stands, JSON or not (a piece). */
  text(data: string): void {
    this.onmessage?.({ data });
  }
  hangUp(): void {
    this.readyState = 3;
    this.onclose?.({});
  }
  requests(): SentRequest[] {
    return this.sent.filter((f): f is SentRequest => !!f && typeof f === "object" && "req" in f);
  }
}

/**
 * A bridge client on fake sockets, signed in with a kept token: each socket
 * it opens is made by `make` and put in `sockets`, for the test to play the
 * program's side of.
 */
export function clientOnFakeSockets<S extends FakeSocket>(make: () => S): { client: BridgeClient; sockets: S[] } {
  const sockets: S[] = [];
  const client = new BridgeClient({
    openSocket: () => {
      const s = make();
      sockets.push(s);
      return s;
    },
    address: async () => "ws://127.0.0.1:7777/ws",
    pickCredentials: async () => ({ token: "tok" }),
    forget: () => {},
    storeToken: () => {},
    signedIn: () => {},
    phoneApp: false,
    now: () => Date.now(),
  });
  return { client, sockets };
}

/**
 * `obj` as the bridge sends a large message to a page that joins pieces:
 * message number `message`, pieces of at most `pieceBytes` bytes of UTF-8,
 * never cut inside a character.
 */
export function piecesOf(obj: unknown, pieceBytes: number, message = 1): string[] {
  const whole = JSON.stringify(obj);
  const size = new TextEncoder().encode(whole).length;
  const texts: string[] = [];
  let piece = "";
  let bytes = 0;
  for (const ch of whole) {
    const cp = ch.codePointAt(0)!;
    const b = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    if (bytes + b > pieceBytes) {
      texts.push(piece);
      piece = "";
      bytes = 0;
    }
    piece += ch;
    bytes += b;
  }
  texts.push(piece);
  return texts.map((t, n) => `${JSON.stringify({ piece: message, n, size, last: n === texts.length - 1 })}\n${t}`);
}
