// Whole files read for the files pane: pictures' previews and downloads.
//
// A file comes in pieces, each its own answer: the page tells a silent
// computer by an answer that does not come, and on a phone's slow link one
// answer with a whole picture (a 1 MB file is 1.34 MB of base64, half a
// minute on 3G) would look like one. The first piece says the file's size;
// the rest follow one by one, their bytes joined into one array. The pieces'
// size follows the link: larger while they come quickly, smaller when one
// is slow, so that each arrives well within the limit even on the poorest
// link a phone is on.
//
// Over the one socket the pane reads one file at a time; a download the
// person asked for goes ahead of every preview still waiting, and of a
// preview being read, which goes on where it stopped once the download is
// done; a preview is read only while its picture is wanted, and kept once
// it came; and a file asked for again while it is on its way (a second tap,
// a download of a picture whose preview is coming) shares that one read. A
// read that fails (one of its pieces) fails only those waiting for it: the
// next one goes on.
//
// A link that stalls (a train, a lift) costs a piece, not the read: a piece
// that failed on the way is asked for again once the link is back, on
// whichever socket is open then, for as long as an upload keeps trying
// after the computer was last heard. A read the link fails all the same,
// or a preview let go of, leaves what came of it with the page: the next
// read of that file goes on from there, asking for the version those bytes
// are of. A few such files are kept, within the largest file's size in all;
// a read the program refuses keeps nothing.
//
// A file may be saved again while its pieces come (an agent rewrites the
// report being downloaded). Every piece names the version it is of, and
// each piece after the first asks for that version: the program refuses a
// piece of another version, and the read starts again from the first piece,
// a few times at most, so a file is handed over whole as one version, never
// joined from two. Bytes kept from an earlier read, of a version the file
// no longer is, start the read over at once, without counting as a change
// under the read.

import { GIVE_UP_AFTER_MS, RETRY_AFTER_MS } from "../composer/upload";
import { failedOnTheWay } from "../connection/bridge";
import type { Req } from "../types";

/** A piece of a file as the program answers it: base64 bytes, the name, the whole file's size and the version the piece is of. */
export interface FilePiece {
  data: string;
  name: string;
  size?: number;
  version?: string;
}

/** A file read whole. */
export interface FileData {
  name: string;
  bytes: Uint8Array<ArrayBuffer>;
}

/** How many previews are kept, and how many bytes of them in all; the oldest go first. */
export const PREVIEWS_KEPT = 24;
export const PREVIEW_BYTES_KEPT = 12 << 20;

/** The error a preview's waiter gets when nobody wants it any more before its read is done. */
export const NOT_WANTED = "no longer shown";

/** The largest file the program hands back (25 MiB); a larger size is not believed. */
export const FILE_LIMIT = 25 << 20;

/** How many unfinished reads are kept for the next read of their file, and how many bytes they may take in all; the oldest go first. */
export const UNFINISHED_KEPT = 4;
export const UNFINISHED_BYTES_KEPT = FILE_LIMIT;

/**
 * The pieces' size: the first asked for, the bounds, and the times that
 * change it. At 64 kbit/s a piece of 16 KiB (22 KB of base64) takes about
 * 3 s; a piece that came in under 2 s may double, and the next then takes
 * under 4 s plus the link's delay.
 */
export const PIECE_FIRST = 32 << 10;
export const PIECE_SMALLEST = 16 << 10;
export const PIECE_LARGEST = 1 << 20;
export const GROW_UNDER_MS = 2_000;
export const SHRINK_OVER_MS = 5_000;

/** The program's refusal of a piece of another version than the first's, and the page's own word for a file that changed. */
export const CHANGED = "the file changed while it was read; try again";
/** How many times a read starts again when the file changed under it, before the person is told. */
export const CHANGE_RESTARTS = 2;
export const TOO_BIG = "that file is too big to fetch here";

/** The size of the next piece, learnt from how long the last ones took. */
export class PieceSize {
  bytes = PIECE_FIRST;

  /** A piece of `bytes` (the size asked, `full` when it came whole) took `ms`. */
  took(ms: number, full: boolean): void {
    // A short last piece that came quickly says little about the link.
    if (ms < GROW_UNDER_MS && full) this.bytes = Math.min(PIECE_LARGEST, this.bytes * 2);
    else if (ms > SHRINK_OVER_MS) this.bytes = Math.max(PIECE_SMALLEST, Math.floor(this.bytes / 2));
  }

  /** A piece failed: it may have been too big for the link. */
  failed(): void {
    this.bytes = Math.max(PIECE_SMALLEST, Math.floor(this.bytes / 2));
  }
}

function decode(base64: string): Uint8Array<ArrayBuffer> {
  const bin = atob(base64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

interface Waiter {
  resolve(f: FileData): void;
  reject(err: unknown): void;
}

/** A file read so far: the pieces' bytes land in `bytes` up to `at`. */
interface Progress {
  name: string;
  bytes: Uint8Array<ArrayBuffer>;
  at: number;
  /** The version the first piece was of (none from a program that doesn't name one). */
  version?: string;
}

interface Job {
  key: string;
  req: Req;
  download: boolean;
  /** The previews that still want it (a download is wanted until it is read). */
  wanted: number;
  waiters: Waiter[];
  progress: Progress | null;
  /** Times the read started again because the file changed. */
  restarts: number;
  /** Its progress was kept from an earlier read, and no piece of this one has come yet. */
  resumed: boolean;
  /** When the computer last answered a piece of it, or the read began (Date.now()). */
  heard: number;
}

export class FileReads {
  private readonly waiting: Job[] = [];
  private running: Job | null = null;
  private readonly previews = new Map<string, FileData>();
  private previewBytes = 0;
  /** What came of reads that did not finish, by key, for the next read of the file. */
  private readonly unfinished = new Map<string, Progress>();
  readonly pieces = new PieceSize();

  constructor(
    private readonly request: (req: Req) => Promise<FilePiece>,
    private readonly kept = PREVIEWS_KEPT,
    private readonly bytesKept = PREVIEW_BYTES_KEPT,
    private readonly now: () => number = () => performance.now(),
  ) {}

  /** The file the person asked to download: read ahead of the previews. */
  download(key: string, req: Req): Promise<FileData> {
    const kept = this.previews.get(key);
    if (kept) return Promise.resolve(kept);
    return new Promise((resolve, reject) => {
      const job = this.job(key, req, true);
      job.waiters.push({ resolve, reject });
      this.next();
    });
  }

  /**
   * A picture's preview: kept once it came, so asked again it is not read
   * again. `release` says it is no longer shown: a read that is not done,
   * and that nobody else wants, is dropped.
   */
  preview(key: string, req: Req): { result: Promise<FileData>; release(): void } {
    const kept = this.previews.get(key);
    if (kept) return { result: Promise.resolve(kept), release: () => {} };
    let job: Job | null = null;
    let released = false;
    const result = new Promise<FileData>((resolve, reject) => {
      job = this.job(key, req, false);
      job.wanted++;
      job.waiters.push({ resolve, reject });
    });
    // Let go of, a preview's failure is nobody's to handle.
    result.catch(() => {});
    this.next();
    return {
      result,
      release: () => {
        if (released || !job) return;
        released = true;
        job.wanted--;
        this.drop(job);
      },
    };
  }

  /** The job of `key`, going or waiting, made when there is none. */
  private job(key: string, req: Req, download: boolean): Job {
    const same = this.running?.key === key ? this.running : this.waiting.find((j) => j.key === key);
    if (same) {
      if (download && !same.download) {
        same.download = true;
        // Asked for by the person: ahead of the previews.
        const at = this.waiting.indexOf(same);
        if (at >= 0) {
          this.waiting.splice(at, 1);
          this.enqueue(same);
        }
      }
      return same;
    }
    const kept = this.unfinished.get(key) ?? null;
    this.unfinished.delete(key);
    const job: Job = { key, req, download, wanted: 0, waiters: [], progress: kept, restarts: 0, resumed: kept !== null, heard: 0 };
    this.enqueue(job);
    return job;
  }

  /** Downloads in the order asked, ahead of previews; a preview begun ahead of those not begun. */
  private enqueue(job: Job): void {
    if (!job.download && !job.progress) {
      this.waiting.push(job);
      return;
    }
    const firstPreview = this.waiting.findIndex((j) => !j.download);
    this.waiting.splice(firstPreview < 0 ? this.waiting.length : firstPreview, 0, job);
  }

  /** Drops a preview nobody wants any more, when it is not being read. */
  private drop(job: Job): void {
    if (job.download || job.wanted > 0 || job === this.running) return;
    const at = this.waiting.indexOf(job);
    if (at < 0) return;
    this.waiting.splice(at, 1);
    this.keepUnfinished(job);
    for (const w of job.waiters) w.reject(new Error(NOT_WANTED));
  }

  /** Keeps what came of a read that ends unfinished, when its version is known, for the next read of its file. */
  private keepUnfinished(job: Job): void {
    const p = job.progress;
    job.progress = null;
    if (!p || p.version === undefined || p.at <= 0 || p.at >= p.bytes.length || p.bytes.length > UNFINISHED_BYTES_KEPT) return;
    this.unfinished.delete(job.key);
    this.unfinished.set(job.key, p);
    let bytes = 0;
    for (const u of this.unfinished.values()) bytes += u.bytes.length;
    for (const [oldest, u] of this.unfinished) {
      if (this.unfinished.size <= UNFINISHED_KEPT && bytes <= UNFINISHED_BYTES_KEPT) break;
      this.unfinished.delete(oldest);
      bytes -= u.bytes.length;
    }
  }

  private next(): void {
    if (this.running) return;
    const job = this.waiting.shift();
    if (!job) return;
    this.running = job;
    job.heard = Date.now();
    this.step(job);
  }

  /** Reads the job's next piece, and then the next, until the file is whole. */
  private step(job: Job): void {
    this.piece(job).then(
      (file) => {
        job.resumed = false;
        job.heard = Date.now();
        if (file) {
          if (!job.download || job.wanted > 0) this.keep(job.key, file);
          this.finish(job, (w) => w.resolve(file), false);
          return;
        }
        this.onward(job);
      },
      (err) => {
        // Changed under the read: the link is not at fault, and the file
        // is read again whole, as it is now.
        if (err instanceof Error && err.message === CHANGED) {
          if (job.resumed) {
            // Kept from an earlier read of a version that is gone.
            job.resumed = false;
            job.progress = null;
            this.step(job);
            return;
          }
          if (job.restarts < CHANGE_RESTARTS) {
            job.restarts++;
            job.progress = null;
            this.step(job);
            return;
          }
        } else {
          this.pieces.failed();
          // Lost on the way: the same piece again once the link is back.
          if (failedOnTheWay(err) && Date.now() - job.heard <= GIVE_UP_AFTER_MS) {
            setTimeout(() => this.onward(job), RETRY_AFTER_MS);
            return;
          }
        }
        // A refusal of the program's keeps nothing of the read; what came
        // before the link failed is kept for the next tap.
        this.finish(job, (w) => w.reject(err), failedOnTheWay(err));
      },
    );
  }

  /** Between two pieces: the next one, unless a preview gives way. */
  private onward(job: Job): void {
    // A preview gives way to nobody wanting it any more, or to a download
    // the person asked for.
    if (!job.download && job.wanted <= 0) {
      this.finish(job, (w) => w.reject(new Error(NOT_WANTED)), true);
      return;
    }
    if (!job.download && this.waiting.some((j) => j.download)) {
      this.running = null;
      this.enqueue(job);
      this.next();
      return;
    }
    this.step(job);
  }

  /** The job is over: its waiters hear, what came of it is kept when `keep` says so, and the next job goes. */
  private finish(job: Job, settle: (w: Waiter) => void, keep: boolean): void {
    this.running = null;
    if (keep) this.keepUnfinished(job);
    else job.progress = null;
    for (const w of job.waiters) settle(w);
    this.next();
  }

  /** Reads one piece into the job's progress: the file once it is whole, otherwise null. */
  private async piece(job: Job): Promise<FileData | null> {
    const offset = job.progress?.at ?? 0;
    const length = this.pieces.bytes;
    const started = this.now();
    const version = job.progress?.version;
    const got = await this.request({ ...job.req, offset, length, ...(version !== undefined ? { version } : {}) });
    const took = this.now() - started;
    const size = got?.size;
    if (typeof got?.data !== "string" || typeof size !== "number" || !Number.isSafeInteger(size) || size < 0) {
      throw new Error(CHANGED);
    }
    if (size > FILE_LIMIT) throw new Error(TOO_BIG);
    const bytes = decode(got.data);
    const p = job.progress;
    const answered = typeof got.version === "string" ? got.version : undefined;
    // A file that grew or shrank meanwhile, or is another version, would be
    // joined from two files.
    if ((p && (size !== p.bytes.length || answered !== p.version)) || bytes.length !== Math.max(0, Math.min(length, size - offset))) {
      throw new Error(CHANGED);
    }
    this.pieces.took(took, bytes.length === length);
    const name = p?.name ?? String(got.name);
    // A file that fits in one piece is done.
    if (!p && bytes.length === size) return { name, bytes };
    const into = p ?? (job.progress = { name, bytes: new Uint8Array(size), at: 0, ...(answered !== undefined ? { version: answered } : {}) });
    into.bytes.set(bytes, into.at);
    into.at += bytes.length;
    return into.at >= size ? { name, bytes: into.bytes } : null;
  }

  private keep(key: string, file: FileData): void {
    const size = file.bytes.length;
    if (size > this.bytesKept) return;
    const before = this.previews.get(key);
    if (before) {
      this.previews.delete(key);
      this.previewBytes -= before.bytes.length;
    }
    this.previews.set(key, file);
    this.previewBytes += size;
    for (const [oldest, f] of this.previews) {
      if (this.previews.size <= this.kept && this.previewBytes <= this.bytesKept) break;
      this.previews.delete(oldest);
      this.previewBytes -= f.bytes.length;
    }
  }
}
