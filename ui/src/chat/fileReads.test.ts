import { describe, expect, it } from "vitest";
import type { Req } from "../types";
import { FileReads, NOT_WANTED, type FileData } from "./fileReads";

// A program whose answers the test gives one by one: each read waits until
// answered (or failed), in any order.
function program() {
  const asked: { req: Req; answer(data?: string): void; fail(text: string): void }[] = [];
  const read = (req: Req) =>
    new Promise<FileData>((resolve, reject) => {
      asked.push({ req, answer: (data = `data of ${req.id ?? req.path}`) => resolve({ name: String(req.id ?? req.path), data }), fail: (t) => reject(new Error(t)) });
    });
  const settled = () => new Promise((r) => setTimeout(r, 0));
  const last = () => asked[asked.length - 1];
  return { asked, read, settled, last, ids: () => asked.map((a) => a.req.id ?? a.req.path) };
}
const file = (id: number): Req => ({ op: "attachment_file", id });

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
    expect((await down).data).toBe("data of report.pdf");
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
    expect((await Promise.all([preview, ...taps])).map((f) => f.data)).toEqual(["the picture", "the picture", "the picture"]);
    // The pane opened again, and the picture tapped: nothing read.
    expect((await reads.preview("a1", file(1)).result).data).toBe("the picture");
    expect((await reads.download("a1", file(1))).data).toBe("the picture");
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
    await come("a4", 4, "4444"); // a2 goes: 10 characters
    await come("a5", 5, "x".repeat(11)); // too big to keep
    const before = p.asked.length;
    for (const key of ["a3", "a4"]) void reads.preview(key, file(0));
    expect(p.asked.length).toBe(before);
    for (const key of ["a1", "a2", "a5"]) reads.preview(key, file(0)).release();
    void reads.preview("a1", file(1));
    expect(p.asked.length).toBe(before + 1);
  });
});
