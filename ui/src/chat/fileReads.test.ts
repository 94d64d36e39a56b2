import { afterEach, describe, expect, it, vi } from "vitest";
import { BRIDGE_CLOSED, RequestError } from "../connection/bridge";
import type { Req } from "../types";
import { CHANGE_RESTARTS, CHANGED, FileReads, NOT_WANTED, PIECE_FIRST, PIECE_LARGEST, PIECE_SMALLEST, TOO_BIG, UNFINISHED_KEPT, type FileData, type FilePiece } from "./fileReads";

const text = (f: FileData) => new TextDecoder().decode(f.bytes);
const bytesOf = (s: string) => new TextEncoder().encode(s);
const base64 = (b: Uint8Array) => Buffer.from(b).toString("base64");
/** Whether two files hold the same bytes (toEqual goes byte by byte, slowly). */
const same = (a: Uint8Array, b: Uint8Array) => a.length === b.length && Buffer.from(a).equals(Buffer.from(b));

/** The answer to a request for a piece of `file`, as the program gives it. */
function pieceOf(req: Req, name: string, file: Uint8Array): FilePiece {
  const offset = Number(req.offset ?? 0);
  const length = Number(req.length);
  return { data: base64(file.subarray(offset, offset + length)), name, size: file.length };
}

// A program whose answers the test gives one by one: each read waits until
// answered (or failed), in any order. A file is "data of <id>" unless the
// test says what it holds, of no version unless the test names one.
function program() {
  const asked: { req: Req; answer(content?: string | Uint8Array, version?: string): void; fail(text: string | Error): void }[] = [];
  const read = (req: Req) =>
    new Promise<FilePiece>((resolve, reject) => {
      const id = String(req.id ?? req.path);
      asked.push({
        req,
        answer: (content = `data of ${id}`, version) =>
          resolve({ ...pieceOf(req, id, typeof content === "string" ? bytesOf(content) : content), ...(version !== undefined ? { version } : {}) }),
        fail: (t) => reject(typeof t === "string" ? new Error(t) : t),
      });
    });
  const settled = () => new Promise((r) => setTimeout(r, 0));
  const last = () => asked[asked.length - 1];
  return { asked, read, settled, last, ids: () => asked.map((a) => a.req.id ?? a.req.path) };
}
const file = (id: number): Req => ({ op: "attachment_file", id });

/** `n` bytes that differ from place to place. */
function someBytes(n: number, seed = 1): Uint8Array {
  const out = new Uint8Array(n);
  let x = seed;
  for (let i = 0; i < n; i++) {
    x = (x * 1103515245 + 12345) >>> 0;
    out[i] = x >>> 24;
  }
  return out;
}

// A link of `bytesPerSecond` on a fake clock: every piece answers at once
// from `files`, and the clock moves on by the time its base64 would take.
function link(files: Record<string, Uint8Array>, bytesPerSecond: () => number) {
  let clock = 0;
  const asked: Req[] = [];
  const read = async (req: Req) => {
    asked.push(req);
    const key = String(req.id ?? req.path);
    const answer = pieceOf(req, key, files[key]);
    clock += 200 + (answer.data.length * 1000) / bytesPerSecond();
    return answer;
  };
  return { read, now: () => clock, asked, lengths: () => asked.map((r) => r.length) };
}

describe("the files pane's reads of whole files", () => {
  it("reads one file at a time, a download ahead of the previews still waiting", async () => {
    const p = program();
    const reads = new FileReads(p.read);
    const previews = [1, 2, 3].map((id) => reads.preview(`a${id}`, file(id)).result);
    const down = reads.download("w", { op: "workspace_file", agent_id: 1, path: "report.pdf" });
    expect(p.ids()).toEqual([1]);
    p.asked[0].answer();
    await p.settled();
    expect(p.ids()).toEqual([1, "report.pdf"]);
    p.asked[1].answer();
    expect(text(await down)).toBe("data of report.pdf");
    await p.settled();
    p.asked[2].answer();
    await p.settled();
    p.asked[3].answer();
    expect((await Promise.all(previews)).map((f) => f.name)).toEqual(["1", "2", "3"]);
    expect(p.ids()).toEqual([1, "report.pdf", 2, 3]);
  });

  it("reads a file asked for again while it comes once, and a preview that came never again", async () => {
    const p = program();
    const reads = new FileReads(p.read);
    reads.preview("a0", file(0));
    const preview = reads.preview("a1", file(1)).result;
    // Tapped twice while its preview waits: the preview's read, moved ahead.
    const taps = [reads.download("a1", file(1)), reads.download("a1", file(1))];
    p.asked[0].answer();
    await p.settled();
    expect(p.ids()).toEqual([0, 1]);
    p.asked[1].answer("the picture");
    expect((await Promise.all([preview, ...taps])).map(text)).toEqual(["the picture", "the picture", "the picture"]);
    // The pane opened again, and the picture tapped: nothing read.
    expect(text(await reads.preview("a1", file(1)).result)).toBe("the picture");
    expect(text(await reads.download("a1", file(1)))).toBe("the picture");
    // A download alone is not kept: tapped again, it is read again.
    const first = reads.download("w", { op: "workspace_file", agent_id: 1, path: "big.bin" });
    await p.settled();
    p.asked[2].answer();
    await first;
    void reads.download("w", { op: "workspace_file", agent_id: 1, path: "big.bin" });
    expect(p.ids()).toEqual([0, 1, "big.bin", "big.bin"]);
  });

  it("drops a preview no longer shown before its read began, and still reads it for a download", async () => {
    const p = program();
    const reads = new FileReads(p.read);
    const going = reads.preview("a1", file(1));
    const gone = reads.preview("a2", file(2));
    const twice = [reads.preview("a3", file(3)), reads.preview("a3", file(3))];
    const tapped = reads.preview("a4", file(4));
    const tap = reads.download("a4", file(4));
    going.release(); // already being read: it comes, and is kept
    gone.release();
    twice[0].release(); // still wanted by the other
    tapped.release(); // the person asked for it
    await expect(gone.result).rejects.toThrow(NOT_WANTED);
    for (const id of [1, 4, 3]) {
      expect(p.last().req.id).toBe(id);
      p.last().answer();
      await p.settled();
    }
    expect(p.ids()).toEqual([1, 4, 3]);
    expect((await tap).name).toBe("4");
    expect((await twice[1].result).name).toBe("3");
    expect((await reads.preview("a1", file(1)).result).name).toBe("1");
    expect(p.asked).toHaveLength(3);
  });

  it("fails only the read that failed: the next goes on, and a failed preview is read again when asked", async () => {
    const p = program();
    const reads = new FileReads(p.read);
    const preview = reads.preview("a1", file(1)).result;
    const tap = reads.download("a1", file(1));
    const other = reads.download("a2", file(2));
    p.asked[0].fail("Couldn't reach your computer.");
    await expect(preview).rejects.toThrow("Couldn't reach");
    await expect(tap).rejects.toThrow("Couldn't reach");
    await p.settled();
    p.asked[1].answer();
    expect((await other).name).toBe("2");
    const again = reads.download("a1", file(1));
    p.asked[2].answer();
    expect((await again).name).toBe("1");

    // A read that throws at once is a failure like any other.
    const throwing = new FileReads(() => {
      throw new Error("bridge closed");
    });
    await expect(throwing.preview("a1", file(1)).result).rejects.toThrow("bridge closed");
    await expect(throwing.download("a2", file(2))).rejects.toThrow("bridge closed");
  });

  it("keeps the latest previews within their bounds", async () => {
    const p = program();
    const reads = new FileReads(p.read, 2, 10);
    const come = async (key: string, id: number, data: string) => {
      const r = reads.preview(key, file(id)).result;
      p.last().answer(data);
      await r;
    };
    await come("a1", 1, "1111");
    await come("a2", 2, "2222");
    await come("a3", 3, "33"); // a1 goes: three previews
    await come("a4", 4, "4444"); // a2 goes: 10 bytes
    await come("a5", 5, "x".repeat(11)); // too big to keep
    const before = p.asked.length;
    for (const key of ["a3", "a4"]) void reads.preview(key, file(0));
    expect(p.asked.length).toBe(before);
    for (const key of ["a1", "a2", "a5"]) reads.preview(key, file(0)).release();
    void reads.preview("a1", file(1));
    expect(p.asked.length).toBe(before + 1);
  });
});

describe("a file read in pieces", () => {
  it("asks for the pieces in order and joins their bytes; a small file is one read", async () => {
    const big = someBytes(3_000_000);
    const l = link({ 1: big, 2: bytesOf("tiny"), 3: new Uint8Array(0) }, () => 1e9);
    const reads = new FileReads(l.read, 24, 12 << 20, l.now);
    const got = await reads.download("a1", file(1));
    expect(got.name).toBe("1");
    expect(same(got.bytes, big)).toBe(true);
    // Each piece starts where the last ended; the first is the size asked first.
    let at = 0;
    for (const r of l.asked) {
      expect(r).toMatchObject({ op: "attachment_file", id: 1, offset: at });
      at += Number(r.length);
    }
    expect(at).toBeGreaterThanOrEqual(big.length);
    expect(l.lengths()[0]).toBe(PIECE_FIRST);

    const asked = l.asked.length;
    expect(text(await reads.download("a2", file(2)))).toBe("tiny");
    expect((await reads.download("a3", file(3))).bytes).toHaveLength(0);
    expect(l.asked.length).toBe(asked + 2);
  });

  it("grows the pieces on a fast link and shrinks them on a slow one, within their bounds", async () => {
    let rate = 10_000_000; // bytes of base64 a second
    const l = link({ 1: someBytes(6_000_000), 2: someBytes(2_200_000, 2) }, () => rate);
    const reads = new FileReads(l.read, 24, 12 << 20, l.now);
    await reads.download("a1", file(1));
    const fast = l.lengths();
    expect(fast.slice(0, 7)).toEqual([32, 64, 128, 256, 512, 1024, 1024].map((k) => k << 10));
    expect(Math.max(...(fast as number[]))).toBe(PIECE_LARGEST);

    // Then the link falls to 64 kbit/s (8 kB/s): each piece takes longer
    // than 5 s until it is as small as a piece gets, which comes in ~3 s.
    rate = 8_000;
    const from = l.asked.length;
    const times: number[] = [];
    const timed = (req: Req) => {
      const before = l.now();
      return l.read(req).finally(() => times.push(l.now() - before));
    };
    const slow = new FileReads(timed, 24, 12 << 20, l.now);
    slow.pieces.bytes = PIECE_LARGEST;
    await slow.download("a2", file(2));
    const lengths = l.lengths().slice(from);
    expect(lengths.slice(0, 7)).toEqual([1024, 512, 256, 128, 64, 32, 16].map((k) => k << 10));
    expect(lengths.slice(6).every((n) => n === PIECE_SMALLEST)).toBe(true);
    // The smallest piece comes well within the page's 12 s of silence.
    expect(Math.max(...times.slice(6))).toBeLessThan(4_000);
  });

  it("a failed piece fails only its read, and the file read again starts afresh", async () => {
    const p = program();
    const reads = new FileReads(p.read);
    const big = someBytes(100_000);
    const tap = reads.download("a1", file(1));
    const other = reads.download("a2", file(2));
    p.asked[0].answer(big);
    await p.settled();
    expect(p.asked[1].req).toMatchObject({ id: 1, offset: PIECE_FIRST });
    p.asked[1].fail("Couldn't reach your computer.");
    await expect(tap).rejects.toThrow("Couldn't reach");
    await p.settled();
    expect(p.last().req.id).toBe(2);
    p.last().answer();
    expect(text(await other)).toBe("data of 2");

    const again = reads.download("a1", file(1));
    for (;;) {
      await p.settled();
      const r = p.last();
      if (r.req.id !== 1) break;
      r.answer(big);
      if (Number(r.req.offset) + Number(r.req.length) >= big.length) break;
    }
    expect(p.asked[3].req).toMatchObject({ id: 1, offset: 0 });
    expect(same((await again).bytes, big)).toBe(true);
  });

  it("a download tapped goes ahead of a preview being read, which goes on where it stopped", async () => {
    const p = program();
    const reads = new FileReads(p.read);
    const picture = someBytes(PIECE_FIRST * 2 + 10);
    const preview = reads.preview("a1", file(1)).result;
    p.asked[0].answer(picture);
    const tap = reads.download("w", { op: "workspace_file", agent_id: 1, path: "minutes.pdf" });
    await p.settled();
    expect(p.last().req.path).toBe("minutes.pdf");
    p.last().answer("%PDF");
    expect(text(await tap)).toBe("%PDF");
    await p.settled();
    expect(p.last().req).toMatchObject({ id: 1, offset: PIECE_FIRST });
    p.last().answer(picture);
    expect(same((await preview).bytes, picture)).toBe(true);
    expect(p.ids()).toEqual([1, "minutes.pdf", 1]);
  });

  it("stops a preview nobody wants any more between its pieces", async () => {
    const p = program();
    const reads = new FileReads(p.read);
    const shown = reads.preview("a1", file(1));
    shown.release();
    p.asked[0].answer(someBytes(100_000));
    await expect(shown.result).rejects.toThrow(NOT_WANTED);
    expect(p.asked).toHaveLength(1);
  });

  it.each<[string, (req: Req) => FilePiece, string]>([
    ["grew between two pieces", (req) => pieceOf(req, "f", someBytes(Number(req.offset) ? 200_000 : 100_000)), CHANGED],
    ["answered short before the end", (req) => ({ ...pieceOf(req, "f", someBytes(100_000)), data: base64(someBytes(10)) }), CHANGED],
    ["answered without a size", (req) => ({ data: pieceOf(req, "f", someBytes(10)).data, name: "f" }), CHANGED],
    ["said to be over 25 MiB", (req) => ({ ...pieceOf(req, "f", someBytes(10)), size: (25 << 20) + 1 }), TOO_BIG],
  ])("a file that %s fails with a clear error", async (_name, answer, error) => {
    // Every piece takes 3 s: they keep their size, so a file read again
    // meets the same answers.
    let clock = 0;
    const reads = new FileReads(async (req) => answer(req), 24, 12 << 20, () => (clock += 3_000));
    await expect(reads.download("f", file(1))).rejects.toThrow(error);
  });
});

// A program holding one file that is saved again as the test says: every
// answer names the version it is of, and a piece asked of another version is
// refused, as the program refuses it.
function versionedProgram(first: Uint8Array) {
  let file = first;
  let version = 1;
  const asked: Req[] = [];
  let onPiece: (n: number) => void = () => {};
  const read = async (req: Req): Promise<FilePiece> => {
    asked.push(req);
    if (req.version !== undefined && req.version !== String(version)) throw new Error(CHANGED);
    const answer = { ...pieceOf(req, "report.txt", file), version: String(version) };
    onPiece(asked.length);
    return answer;
  };
  return {
    read,
    asked,
    save(bytes: Uint8Array) {
      file = bytes;
      version++;
    },
    afterPiece(f: (n: number) => void) {
      onPiece = f;
    },
  };
}

describe("a file saved again while its pieces come", () => {
  const size = PIECE_FIRST * 3;
  const old = new Uint8Array(size).fill(65); // "A"
  const mixed = (b: Uint8Array) => b.includes(65) && b.some((x) => x !== 65);

  it.each<[string, Uint8Array]>([
    ["renamed over, same size", new Uint8Array(size).fill(66)],
    ["written in place, same size", (() => { const b = new Uint8Array(old); b.fill(68, PIECE_FIRST, PIECE_FIRST * 2); return b; })()],
    ["renamed over, other size", new Uint8Array(size + 5000).fill(67)],
    ["written in place, shorter", new Uint8Array(size / 2).fill(69)],
  ])("%s after the first piece: the download is the new version whole", async (_name, next) => {
    const p = versionedProgram(old);
    p.afterPiece((n) => n === 1 && p.save(next));
    const reads = new FileReads(p.read);
    const got = await reads.download("w", { op: "workspace_file", agent_id: 1, path: "report.txt" });
    expect(mixed(got.bytes) && !mixed(next)).toBe(false);
    expect(same(got.bytes, next)).toBe(true);
    // The second piece named the first's version; the read then began again.
    expect(p.asked[1]).toMatchObject({ offset: PIECE_FIRST, version: "1" });
    expect(p.asked[2]).toMatchObject({ offset: 0 });
    expect(p.asked[2].version).toBeUndefined();
  });

  it("a file left alone is read once, every piece of its version", async () => {
    const p = versionedProgram(old);
    const got = await new FileReads(p.read).download("w", { op: "workspace_file", agent_id: 1, path: "report.txt" });
    expect(same(got.bytes, old)).toBe(true);
    expect(p.asked.map((r) => r.version)).toEqual([undefined, "1"]);
  });

  it("a file saved again under every read is refused with a clear text, and the next read goes on", async () => {
    const p = versionedProgram(old);
    let n = 0;
    p.afterPiece(() => p.save(new Uint8Array(size).fill(70 + (n++ % 10))));
    // Every piece takes 3 s: they keep their size.
    let clock = 0;
    const reads = new FileReads(p.read, 24, 12 << 20, () => (clock += 3_000));
    const down = reads.download("w", { op: "workspace_file", agent_id: 1, path: "report.txt" });
    await expect(down).rejects.toThrow(CHANGED);
    expect(p.asked.filter((r) => Number(r.offset) === 0)).toHaveLength(1 + CHANGE_RESTARTS);
    // The pieces' size is not the link's fault.
    expect(reads.pieces.bytes).toBe(PIECE_FIRST);
    p.afterPiece(() => {});
    const again = await reads.download("w", { op: "workspace_file", agent_id: 1, path: "report.txt" });
    expect(again.bytes).toHaveLength(size);
  });

  it("an answer of another version than the first piece's is never joined", async () => {
    // A program that answers a piece of whatever is there now.
    let version = "1";
    const reads = new FileReads(async (req) => {
      const answer = { ...pieceOf(req, "f", version === "1" ? old : new Uint8Array(size).fill(66)), version };
      version = "2";
      return answer;
    });
    const got = await reads.download("f", file(1));
    expect(same(got.bytes, new Uint8Array(size).fill(66))).toBe(true);
  });
});

describe("what a read that did not finish leaves for the next read of its file", () => {
  afterEach(() => {
    vi.useRealTimers();
  });
  const flush = () => vi.advanceTimersByTimeAsync(0);
  // Every piece takes 3 s: they keep their size.
  let clock = 0;
  const threeSeconds = () => (clock += 3_000);

  /** Answers the read's pieces from `bytes` until it settles. */
  async function answerAll(p: ReturnType<typeof program>, read: Promise<FileData>, bytes: Uint8Array): Promise<FileData> {
    let settled = false;
    read.then(
      () => (settled = true),
      () => (settled = true),
    );
    while (!settled) {
      p.last().answer(bytes, "v1");
      await flush();
    }
    return read;
  }

  it("keeps the bytes of a read the link failed or nobody wanted, and nothing of a refusal", async () => {
    vi.useFakeTimers();
    const p = program();
    const reads = new FileReads(p.read, 24, 12 << 20, threeSeconds);
    const big = someBytes(100_000);

    // A preview let go of between its pieces.
    const first = reads.preview("a1", file(1));
    first.release();
    p.asked[0].answer(big, "v1");
    await expect(first.result).rejects.toThrow(NOT_WANTED);

    // A preview let go of while it waits to ask again for a piece lost on the way.
    const second = reads.preview("a2", file(2));
    p.asked[1].answer(big, "v1");
    await flush();
    expect(p.asked[2].req).toMatchObject({ id: 2, offset: PIECE_FIRST, version: "v1" });
    p.asked[2].fail(new RequestError(BRIDGE_CLOSED, true));
    await flush();
    second.release();
    await vi.advanceTimersByTimeAsync(5_000);
    await expect(second.result).rejects.toThrow(NOT_WANTED);
    expect(p.asked).toHaveLength(3);

    // A download the program refused after its first piece.
    const third = reads.download("a3", file(3));
    third.catch(() => {});
    p.asked[3].answer(big, "v1");
    await flush();
    p.asked[4].fail(new RequestError("no such attachment", false));
    await expect(third).rejects.toThrow("no such attachment");

    // Tapped now: the first two go on from what came, of its version; the third starts over.
    for (const [id, from] of [
      [1, PIECE_FIRST],
      [2, PIECE_FIRST],
      [3, 0],
    ]) {
      const tap = reads.download(`a${id}`, file(id));
      await flush();
      expect(p.last().req).toMatchObject({ id, offset: from });
      expect(p.last().req.version).toBe(from > 0 ? "v1" : undefined);
      expect(same((await answerAll(p, tap, big)).bytes, big)).toBe(true);
    }
  });

  it("keeps only the latest few unfinished files, within the largest file's size in all", async () => {
    vi.useFakeTimers();
    const p = program();
    const reads = new FileReads(p.read, 24, 12 << 20, threeSeconds);
    const letGo = async (id: number, bytes: Uint8Array) => {
      const shown = reads.preview(`a${id}`, file(id));
      shown.release();
      p.last().answer(bytes, "v1");
      await expect(shown.result).rejects.toThrow(NOT_WANTED);
    };
    const small = someBytes(100_000);
    const firstAsked = async (id: number) => {
      const tap = reads.download(`a${id}`, file(id));
      tap.catch(() => {});
      await flush();
      const from = p.last().req.offset;
      p.last().fail("enough");
      await flush();
      return from;
    };

    // One more than are kept: the oldest goes.
    for (let id = 1; id <= UNFINISHED_KEPT + 1; id++) await letGo(id, small);
    expect(await firstAsked(1)).toBe(0);
    for (let id = 2; id <= UNFINISHED_KEPT + 1; id++) expect(await firstAsked(id), String(id)).toBe(PIECE_FIRST);

    // Two files of 14 MB are more than the largest file: the older goes.
    const large = new Uint8Array(14_000_000);
    reads.pieces.bytes = PIECE_FIRST;
    await letGo(10, large);
    await letGo(11, large);
    expect(await firstAsked(10)).toBe(0);
    expect(await firstAsked(11)).toBe(PIECE_FIRST);
  });
});
