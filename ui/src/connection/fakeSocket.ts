// A socket for the tests of the bridge client and of what rides on it: the
// test plays the program's side (accepting, frames, hanging up) and reads
// what the page sent.

import type { SocketLike } from "./bridge";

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
