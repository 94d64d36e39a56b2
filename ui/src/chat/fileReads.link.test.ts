// Files downloaded over a link that stalls (a train, a lift): the files
// pane's reads on the page's real bridge client, on fake sockets and a fake
// clock. The link carries each socket's bytes at its rate and its delay,
// and nothing either way while it stalls; the computer answers pieces of
// its files as the program does (a version with each, a piece of another
// version refused) and sends a long answer in the bridge's 8 KiB pieces.

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fileOf, Link, linkedClient } from "../composer/slowLink";
import { GIVE_UP_AFTER_MS } from "../composer/upload";
import { UNREACHABLE } from "../connection/bridge";
import { FakeSocket } from "../connection/fakeSocket";
import type { Req } from "../types";
import { CHANGED, FileReads, PIECE_LARGEST, type FileData, type FilePiece } from "./fileReads";

/** The program's side: files by where they are, each save a new version. */
class Computer {
  private files = new Map<string, { name: string; bytes: Buffer; version: number }>();
  private saves = 0;

  static where(req: Req): string {
    return req.op === "attachment_file" ? `attachment ${req.id}` : `workspace ${req.agent_id} ${req.path}`;
  }

  save(req: Req, name: string, bytes: Buffer): void {
    this.files.set(Computer.where(req), { name, bytes, version: ++this.saves });
  }

  handle(req: Req): FilePiece {
    const f = this.files.get(Computer.where(req));
    if (!f) throw new Error("no such attachment");
    if (req.version !== undefined && req.version !== `v${f.version}`) throw new Error(CHANGED);
    const offset = Number(req.offset);
    const piece = f.bytes.subarray(offset, offset + Number(req.length));
    return { data: piece.toString("base64"), name: f.name, size: f.bytes.length, version: `v${f.version}` };
  }
}

/** The bridge's largest message to a page that joins pieces. */
const BRIDGE_PIECE = 8192;

/** `obj` as the bridge sends it: whole, or in pieces of 8 KiB (the answers here are ASCII). */
function messagesOf(obj: unknown, message: number): string[] {
  const whole = JSON.stringify(obj);
  if (whole.length <= BRIDGE_PIECE) return [whole];
  const out: string[] = [];
  for (let at = 0, n = 0; at < whole.length; at += BRIDGE_PIECE, n++) {
    const last = at + BRIDGE_PIECE >= whole.length;
    out.push(`${JSON.stringify({ piece: message, n, size: whole.length, last })}\n${whole.slice(at, at + BRIDGE_PIECE)}`);
  }
  return out;
}

/** A socket on the link: a request reaches the computer once the link has carried it, and its answer comes back the same way. */
class LinkedSocket extends FakeSocket {
  private messages = 0;
  constructor(
    private readonly link: Link,
    private readonly computer: Computer,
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
    super.send(data);
    const frame = JSON.parse(data) as { id?: number; req?: Req };
    if (!frame.req) return;
    const req = frame.req;
    setTimeout(() => {
      // The computer writes no more to a socket that has gone.
      if (this.readyState !== 1) return;
      let answer: unknown;
      try {
        answer = { id: frame.id, ok: this.computer.handle(req) };
      } catch (err) {
        answer = { id: frame.id, err: (err as Error).message };
      }
      for (const text of messagesOf(answer, ++this.messages)) {
        setTimeout(() => this.readyState === 1 && this.text(text), this.link.down.arrival(text.length) - Date.now());
      }
    }, this.link.up.arrival(data.length) - Date.now());
  }
}

function rig(link: Link, phoneApp = false) {
  const computer = new Computer();
  const { client, sockets } = linkedClient(() => new LinkedSocket(link, computer), phoneApp);
  const reads = new FileReads((req) => client.request(req) as Promise<FilePiece>, 24, 12 << 20, () => Date.now());
  /** The pieces the page asked for, in order. */
  const asked = () => sockets.flatMap((s) => s.requests()).map((r) => r.req as Req);
  return { computer, sockets, reads, asked };
}

const same = (a: Uint8Array, b: Uint8Array) => a.length === b.length && Buffer.from(a).equals(Buffer.from(b));

/** Runs the fake clock until `p` settles, at most `limitMs`; its outcome, and when (Date.now()). */
async function settle<T>(p: Promise<T>, limitMs: number): Promise<{ ok?: T; err?: Error; when: number }> {
  const began = Date.now();
  let out: { ok?: T; err?: Error; when: number } | null = null;
  p.then(
    (v) => (out = { ok: v, when: Date.now() }),
    (e: Error) => (out = { err: e, when: Date.now() }),
  );
  while (!out && Date.now() - began < limitMs) await vi.advanceTimersByTimeAsync(250);
  if (!out) throw new Error(`not settled within ${limitMs / 1000} s`);
  return out;
}

/** Bytes of the file that `asked` asked for, each piece as far as the file goes. */
const bytesAsked = (asked: Req[], size: number) => asked.reduce((n, r) => n + Math.max(0, Math.min(Number(r.length), size - Number(r.offset))), 0);

/** Requests that asked again for a place an earlier one had asked for. */
const askedAgain = (asked: Req[]) => asked.filter((r, i) => asked.slice(0, i).some((e) => Number(e.offset) >= Number(r.offset))).length;

// 1 Mbit/s (125 bytes a millisecond) and 80 ms each way.
const RATE = 125;
const DELAY = 80;

const PICTURE: Req = { op: "attachment_file", id: 7 };
const REPORT: Req = { op: "workspace_file", agent_id: 1, path: "reports/march.pdf" };

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("downloads across a stalling link", () => {
  it.each([
    ["in a browser", false],
    ["in the phone app, which fails a request at once while it has no socket", true],
  ])("downloads a 12 MB picture across two 20 s stalls once, whole, asking again only for the pieces the stalls cut (%s)", async (_where, phoneApp) => {
    const t0 = Date.now();
    const link = new Link(RATE, DELAY, [
      { from: t0 + 30_000, to: t0 + 50_000 },
      { from: t0 + 90_000, to: t0 + 110_000 },
    ]);
    const { computer, sockets, reads, asked } = rig(link, phoneApp);
    const photo = fileOf(12_000_000);
    computer.save(PICTURE, "IMG_12MB.jpg", photo);
    let handed = 0;
    const out = await settle(
      reads.download("a7", PICTURE).then((f) => {
        handed++;
        return f;
      }),
      600_000,
    );

    expect(out.err).toBeUndefined();
    expect(handed).toBe(1);
    expect(out.ok!.name).toBe("IMG_12MB.jpg");
    expect(same(out.ok!.bytes, photo)).toBe(true);
    // Each stall cut a socket; after each the read went on from the piece
    // it lacked, of the version it began with.
    const given = sockets.filter((s) => s.readyState === 3 && s.requests().length > 0).length;
    expect(given).toBeGreaterThanOrEqual(2);
    const pieces = asked();
    expect(pieces[0]).toMatchObject({ offset: 0 });
    expect(pieces.slice(1).every((r) => r.version === "v1")).toBe(true);
    for (let i = 1; i < pieces.length; i++) expect(Number(pieces[i].offset)).toBeGreaterThanOrEqual(Number(pieces[i - 1].offset));
    const again = askedAgain(pieces);
    expect(again).toBeGreaterThanOrEqual(1);
    expect(again).toBeLessThanOrEqual(given);
    expect(bytesAsked(pieces, photo.length)).toBeLessThanOrEqual(photo.length + again * PIECE_LARGEST);
  });

  it.each([
    ["a picture in the chat's files", PICTURE],
    ["a workspace file", REPORT],
  ])("after a stall longer than the page keeps trying, a tap goes on from the bytes the page holds (%s)", async (_what, req) => {
    const t0 = Date.now();
    const link = new Link(RATE, DELAY, [{ from: t0 + 20_000, to: t0 + 200_000 }]);
    const { computer, reads, asked } = rig(link);
    const file = fileOf(3_000_000, 3);
    computer.save(req, "the file", file);

    const first = await settle(reads.download("f", req), 300_000);
    expect(first.err?.message).toBe(UNREACHABLE);
    // It kept trying as long as an upload does after the computer was last heard.
    expect(first.when - t0).toBeGreaterThan(20_000 + GIVE_UP_AFTER_MS - 10_000);
    expect(first.when - t0).toBeLessThan(20_000 + GIVE_UP_AFTER_MS + 30_000);
    // The piece it lacked, asked again until it gave up.
    const firstAsked = asked().length;
    const held = Number(asked()[firstAsked - 1].offset);
    expect(held).toBeGreaterThan(1_000_000);

    await vi.advanceTimersByTimeAsync(t0 + 200_000 - Date.now());
    const tap = await settle(reads.download("f", req), 300_000);
    expect(tap.err).toBeUndefined();
    expect(same(tap.ok!.bytes, file)).toBe(true);
    const then = asked().slice(firstAsked);
    expect(then[0]).toMatchObject({ offset: held, version: "v1" });
    expect(bytesAsked(asked(), file.length)).toBeLessThanOrEqual(file.length + 2 * PIECE_LARGEST);
  });

  it.each<[string, Buffer, "between the taps" | "during the stall"]>([
    ["the same size, saved between the taps", fileOf(3_000_000, 4), "between the taps"],
    ["another size, saved between the taps", fileOf(2_000_000, 5), "between the taps"],
    ["saved during a stall the read outlasts", fileOf(3_000_000, 6), "during the stall"],
  ])("a file saved again while its download waits starts over and comes whole as the new version (%s)", async (_name, next, when) => {
    const t0 = Date.now();
    const stallEnds = t0 + (when === "during the stall" ? 60_000 : 200_000);
    const link = new Link(RATE, DELAY, [{ from: t0 + 20_000, to: stallEnds }]);
    const { computer, reads, asked } = rig(link);
    const old = fileOf(3_000_000, 3);
    computer.save(REPORT, "march.pdf", old);
    // During the stall, or once the first tap has failed.
    setTimeout(() => computer.save(REPORT, "march.pdf", next), when === "during the stall" ? 40_000 : 160_000);

    let got: { ok?: FileData; err?: Error };
    let tapped = 0;
    if (when === "during the stall") {
      got = await settle(reads.download("w", REPORT), 300_000);
    } else {
      expect((await settle(reads.download("w", REPORT), 300_000)).err?.message).toBe(UNREACHABLE);
      tapped = asked().length;
      await vi.advanceTimersByTimeAsync(stallEnds - Date.now());
      got = await settle(reads.download("w", REPORT), 300_000);
    }
    expect(got.err).toBeUndefined();
    expect(same(got.ok!.bytes, next)).toBe(true);
    // Once the link is back the read goes on from the bytes held, asking for
    // their version; refused, it starts over: the first piece of the new
    // version is asked for without a version, and nothing of the old one is
    // joined to it.
    const pieces = asked();
    const over = pieces.findIndex((r, i) => i > 0 && Number(r.offset) === 0);
    expect(over).toBeGreaterThan(tapped);
    expect(pieces[over - 1]).toMatchObject({ version: "v1" });
    expect(Number(pieces[over - 1].offset)).toBeGreaterThan(1_000_000);
    if (tapped > 0) expect(over).toBe(tapped + 1);
    expect(pieces[over].version).toBeUndefined();
    expect(pieces.slice(over + 1).every((r) => r.version === "v2")).toBe(true);
  });
});
