import { describe, expect, it } from "vitest";
import { type Mp4Sample, writeMp4 } from "./mp4";

/** The boxes of `b` from `at` to `end`: type, content start and end. */
function boxes(b: Uint8Array, at = 0, end = b.length): { type: string; from: number; to: number }[] {
  const v = new DataView(b.buffer, b.byteOffset);
  const out = [];
  while (at < end) {
    const size = v.getUint32(at);
    expect(size).toBeGreaterThanOrEqual(8);
    out.push({ type: new TextDecoder().decode(b.subarray(at + 4, at + 8)), from: at + 8, to: at + size });
    at += size;
  }
  expect(at).toBe(end);
  return out;
}

/** The box at `path` (types joined by "/"), and the file's view. */
function find(b: Uint8Array, path: string) {
  let from = 0;
  let to = b.length;
  let parent = "";
  for (const type of path.split("/")) {
    // What comes before the boxes inside these: a sample entry's fields, a count.
    const skip = parent === "avc1" ? 78 : parent === "stsd" || parent === "dref" ? 8 : 0;
    const found = boxes(b, from + skip, to).find((x) => x.type === type);
    if (!found) throw new Error("no " + type);
    ({ from, to } = found);
    parent = type;
  }
  return { from, to, v: new DataView(b.buffer, b.byteOffset), b };
}

const sample = (us: number, key: boolean, fill: number): Mp4Sample => ({ data: new Uint8Array(5).fill(fill), us, key });
const AVCC = Uint8Array.of(1, 0x64, 0, 0x28, 0xff, 0xe1);

describe("the clip's MP4", () => {
  // Frames taken when a slow view gave them, 8 seconds long.
  const samples = [sample(0, true, 1), sample(40_000, false, 2), sample(2_500_000, false, 3), sample(7_990_000, true, 4)];
  const file = writeMp4({ width: 640, height: 360, avcc: AVCC, samples, durationUs: 8_000_000 });

  it("lasts its seconds however far apart its frames were taken", () => {
    expect(boxes(file).map((x) => x.type)).toEqual(["ftyp", "moov", "mdat"]);
    const mvhd = find(file, "moov/mvhd");
    expect(mvhd.v.getUint32(mvhd.from + 12)).toBe(1000);
    expect(mvhd.v.getUint32(mvhd.from + 16)).toBe(8000);
    const mdhd = find(file, "moov/trak/mdia/mdhd");
    expect(mdhd.v.getUint32(mdhd.from + 16) / mdhd.v.getUint32(mdhd.from + 12)).toBe(8);
    const stts = find(file, "moov/trak/mdia/minf/stbl/stts");
    const runs = stts.v.getUint32(stts.from + 4);
    const deltas = [];
    for (let i = 0; i < runs; i++) {
      const count = stts.v.getUint32(stts.from + 8 + 8 * i);
      for (let k = 0; k < count; k++) deltas.push(stts.v.getUint32(stts.from + 12 + 8 * i) / 90);
    }
    expect(deltas).toEqual([40, 2460, 5490, 10]);
  });

  it("finds each frame where the tables say, and its key frames", () => {
    const stco = find(file, "moov/trak/mdia/minf/stbl/stco");
    const at = stco.v.getUint32(stco.from + 8);
    const mdat = boxes(file).find((x) => x.type === "mdat")!;
    expect(at).toBe(mdat.from);
    expect(Array.from(file.subarray(at, mdat.to))).toEqual(samples.flatMap((s) => Array.from(s.data)));
    const stss = find(file, "moov/trak/mdia/minf/stbl/stss");
    expect([stss.v.getUint32(stss.from + 8), stss.v.getUint32(stss.from + 12)]).toEqual([1, 4]);
    const avcc = find(file, "moov/trak/mdia/minf/stbl/stsd/avc1/avcC");
    expect(Array.from(file.subarray(avcc.from, avcc.to))).toEqual(Array.from(AVCC));
  });

  it("gives frames decoded out of order their offsets", () => {
    const plain = writeMp4({ width: 2, height: 2, avcc: AVCC, samples, durationUs: 8_000_000 });
    expect(() => find(plain, "moov/trak/mdia/minf/stbl/ctts")).toThrow("no ctts");
    const reordered = [sample(0, true, 1), sample(66_666, false, 2), sample(33_333, false, 3)];
    const f = writeMp4({ width: 2, height: 2, avcc: AVCC, samples: reordered, durationUs: 100_000 });
    const ctts = find(f, "moov/trak/mdia/minf/stbl/ctts");
    const offsets = [0, 1, 2].map((i) => ctts.v.getInt32(ctts.from + 12 + 8 * i));
    expect(offsets).toEqual([0, 3000, -3000]);
  });

  it("refuses a clip without frames", () => {
    expect(() => writeMp4({ width: 2, height: 2, avcc: AVCC, samples: [], durationUs: 1 })).toThrow();
  });
});
