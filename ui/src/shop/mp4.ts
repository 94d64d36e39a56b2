// A small MP4 writer for the shop's clip: one H.264 video track whose
// samples, already encoded, come with their times. The file is written
// whole once the recording has ended: the movie's boxes first, then the
// samples in one chunk, so that a player needs nothing past the start to
// know how long the clip lasts.

/** One encoded frame: its bytes, its time in microseconds, whether it starts a group. */
export interface Mp4Sample {
  data: Uint8Array;
  us: number;
  key: boolean;
}

export interface Mp4Track {
  width: number;
  height: number;
  /** The decoder's configuration record (avcC) as the encoder gave it. */
  avcc: Uint8Array;
  /** The frames in decoding order. */
  samples: Mp4Sample[];
  /** How long the clip lasts, in microseconds: the last frame shows until then. */
  durationUs: number;
}

const TIMESCALE = 90_000; // the track's ticks per second
const MOVIE_TIMESCALE = 1_000;

class Bytes {
  private parts: Uint8Array[] = [];
  size = 0;
  add(b: Uint8Array): this {
    this.parts.push(b);
    this.size += b.length;
    return this;
  }
  u8(n: number): this {
    return this.add(Uint8Array.of(n & 0xff));
  }
  u16(n: number): this {
    return this.add(Uint8Array.of((n >>> 8) & 0xff, n & 0xff));
  }
  u32(n: number): this {
    const b = new Uint8Array(4);
    new DataView(b.buffer).setUint32(0, n >>> 0);
    return this.add(b);
  }
  i32(n: number): this {
    const b = new Uint8Array(4);
    new DataView(b.buffer).setInt32(0, n | 0);
    return this.add(b);
  }
  text(s: string): this {
    return this.add(new TextEncoder().encode(s));
  }
  zeros(n: number): this {
    return this.add(new Uint8Array(n));
  }
  join(): Uint8Array<ArrayBuffer> {
    const out = new Uint8Array(this.size);
    let at = 0;
    for (const p of this.parts) {
      out.set(p, at);
      at += p.length;
    }
    return out;
  }
}

function box(type: string, ...content: Uint8Array[]): Uint8Array {
  const b = new Bytes();
  b.u32(8 + content.reduce((n, c) => n + c.length, 0)).text(type);
  for (const c of content) b.add(c);
  return b.join();
}

/** A box with a version and flags before its content. */
function fullBox(type: string, version: number, flags: number, content: Bytes): Uint8Array {
  const head = new Bytes().u8(version).u8(flags >>> 16).u16(flags & 0xffff);
  return box(type, head.join(), content.join());
}

const UNITY = [0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000];
const matrix = (b: Bytes) => UNITY.forEach((v) => b.u32(v));

const ticks = (us: number) => Math.round((us * TIMESCALE) / 1_000_000);

/**
 * The MP4 file of `t`. A frame's duration runs to the next frame's time (in
 * decoding order, the times sorted: an encoder that reorders frames gets
 * composition offsets), the last one's to `durationUs`.
 */
export function writeMp4(t: Mp4Track): Uint8Array<ArrayBuffer> {
  const n = t.samples.length;
  if (n === 0) throw new Error("a clip without frames");
  const start = Math.min(...t.samples.map((s) => s.us));
  const pts = t.samples.map((s) => ticks(s.us - start));
  const dts = [...pts].sort((a, b) => a - b);
  const end = Math.max(ticks(t.durationUs), dts[n - 1] + 1);
  const durations = dts.map((d, i) => (i + 1 < n ? dts[i + 1] : end) - d);
  const reordered = pts.some((p, i) => p !== dts[i]);
  const movieDuration = Math.round((end * MOVIE_TIMESCALE) / TIMESCALE);

  // Runs of equal durations, as the time-to-sample table holds them.
  const stts = new Bytes();
  const runs: [number, number][] = [];
  for (const d of durations) {
    const last = runs[runs.length - 1];
    if (last && last[1] === d) last[0]++;
    else runs.push([1, d]);
  }
  stts.u32(runs.length);
  for (const [count, d] of runs) stts.u32(count).u32(d);

  const ctts = new Bytes().u32(n);
  pts.forEach((p, i) => ctts.u32(1).i32(p - dts[i]));

  const keys = t.samples.flatMap((s, i) => (s.key ? [i + 1] : []));
  const stss = new Bytes().u32(keys.length);
  keys.forEach((k) => stss.u32(k));

  const stsz = new Bytes().u32(0).u32(n);
  t.samples.forEach((s) => stsz.u32(s.data.length));

  const sampleEntry = new Bytes()
    .zeros(6)
    .u16(1) // data reference index
    .zeros(16)
    .u16(t.width)
    .u16(t.height)
    .u32(0x00480000) // 72 dpi
    .u32(0x00480000)
    .u32(0)
    .u16(1) // frames per sample
    .zeros(32) // compressor name
    .u16(0x18) // depth
    .u16(0xffff)
    .add(box("avcC", t.avcc));

  // The chunk offset depends on the movie box's size, which does not depend
  // on the offset's value: written once with 0 to be measured.
  const moov = (offset: number) => {
    const stbl = box(
      "stbl",
      fullBox("stsd", 0, 0, new Bytes().u32(1).add(box("avc1", sampleEntry.join()))),
      fullBox("stts", 0, 0, stts),
      ...(reordered ? [fullBox("ctts", 1, 0, ctts)] : []),
      fullBox("stss", 0, 0, stss),
      fullBox("stsc", 0, 0, new Bytes().u32(1).u32(1).u32(n).u32(1)),
      fullBox("stsz", 0, 0, stsz),
      fullBox("stco", 0, 0, new Bytes().u32(1).u32(offset)),
    );
    const dinf = box("dinf", fullBox("dref", 0, 0, new Bytes().u32(1).add(fullBox("url ", 0, 1, new Bytes()))));
    const minf = box("minf", fullBox("vmhd", 0, 1, new Bytes().zeros(8)), dinf, stbl);
    const mdhd = fullBox("mdhd", 0, 0, new Bytes().u32(0).u32(0).u32(TIMESCALE).u32(end).u16(0x55c4).u16(0));
    const hdlr = fullBox("hdlr", 0, 0, new Bytes().u32(0).text("vide").zeros(12).text("VideoHandler").u8(0));
    const tkhd = new Bytes().u32(0).u32(0).u32(1).u32(0).u32(movieDuration).zeros(8).u16(0).u16(0).u16(0).u16(0);
    matrix(tkhd);
    tkhd.u32(t.width * 0x10000).u32(t.height * 0x10000);
    const mvhd = new Bytes().u32(0).u32(0).u32(MOVIE_TIMESCALE).u32(movieDuration).u32(0x10000).u16(0x100).zeros(10);
    matrix(mvhd);
    mvhd.zeros(24).u32(2);
    return box("moov", fullBox("mvhd", 0, 0, mvhd), box("trak", fullBox("tkhd", 0, 3, tkhd), box("mdia", mdhd, hdlr, minf)));
  };
  const ftyp = box("ftyp", new Bytes().text("isom").u32(0x200).text("isomiso2avc1mp41").join());
  const size = ftyp.length + moov(0).length;
  const payload = new Bytes();
  t.samples.forEach((s) => payload.add(s.data));
  const mdatHead = new Bytes().u32(8 + payload.size).text("mdat");
  return new Bytes()
    .add(ftyp)
    .add(moov(size + 8))
    .add(mdatHead.join())
    .add(payload.join())
    .join();
}
