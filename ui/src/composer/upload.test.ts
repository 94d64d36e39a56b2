// Files sent from the composer over a link that stalls and a phone's capped
// messages (slowLink.ts: the page's real bridge client on fake sockets, a
// fake clock, and a computer that gathers pieces as the program does).

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ANSWER_LIMIT_MS, BRIDGE_CLOSED } from "../connection/bridge";
import { sendComposer, type ChosenFile } from "./send";
import { chosen, fileOf, Link, PHONE_MESSAGE_MAX, rig, settle } from "./slowLink";
import { base64Source, MAX_UPLOAD_BYTES, OVER_LIMIT } from "./upload";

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
