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
