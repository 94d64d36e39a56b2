// Whole files read for the files pane: pictures' previews and downloads.
// Each read brings the whole file back in one answer (a 25 MB file is 33 MB
// of base64), and on a phone's slow link the answers come one after another
// over the one socket. So the pane reads one file at a time; a download the
// person asked for goes ahead of every preview still waiting; a preview is
// read only while its picture is wanted, and kept once it came; and a file
// asked for again while it is on its way (a second tap, a download of a
// picture whose preview is coming) shares that one read. A read that fails
// fails only those waiting for it: the next one goes on.

import type { Req } from "../types";

export interface FileData {
  name: string;
  data: string;
}

/** How many previews are kept, and how much of their text in all; the oldest go first. */
export const PREVIEWS_KEPT = 24;
export const PREVIEW_CHARS_KEPT = 16 << 20;

/** The error a preview's waiter gets when nobody wants it any more before its read began. */
export const NOT_WANTED = "no longer shown";

interface Waiter {
  resolve(f: FileData): void;
  reject(err: unknown): void;
}

interface Job {
  key: string;
  req: Req;
  download: boolean;
  /** The previews that still want it (a download is wanted until it is read). */
  wanted: number;
  waiters: Waiter[];
}

export class FileReads {
  private readonly waiting: Job[] = [];
  private running: Job | null = null;
  private readonly previews = new Map<string, FileData>();
  private previewChars = 0;

  constructor(
    private readonly read: (req: Req) => Promise<FileData>,
    private readonly kept = PREVIEWS_KEPT,
    private readonly charsKept = PREVIEW_CHARS_KEPT,
  ) {}

  /** The file the person asked to download: read ahead of the previews still waiting. */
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
   * again. `release` says it is no longer shown: a read that has not begun,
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
    const job: Job = { key, req, download, wanted: 0, waiters: [] };
    this.enqueue(job);
    return job;
  }

  private enqueue(job: Job): void {
    if (!job.download) {
      this.waiting.push(job);
      return;
    }
    const firstPreview = this.waiting.findIndex((j) => !j.download);
    this.waiting.splice(firstPreview < 0 ? this.waiting.length : firstPreview, 0, job);
  }

  /** Drops a preview nobody wants any more, when its read has not begun. */
  private drop(job: Job): void {
    if (job.download || job.wanted > 0 || job === this.running) return;
    const at = this.waiting.indexOf(job);
    if (at < 0) return;
    this.waiting.splice(at, 1);
    for (const w of job.waiters) w.reject(new Error(NOT_WANTED));
  }

  private next(): void {
    if (this.running) return;
    const job = this.waiting.shift();
    if (!job) return;
    this.running = job;
    const done = (settle: (w: Waiter) => void) => {
      this.running = null;
      for (const w of job.waiters) settle(w);
      this.next();
    };
    let reading: Promise<FileData>;
    try {
      reading = this.read(job.req);
    } catch (err) {
      reading = Promise.reject(err);
    }
    reading.then(
      (file) => {
        if (!job.download || job.wanted > 0) this.keep(job.key, file);
        done((w) => w.resolve(file));
      },
      (err) => done((w) => w.reject(err)),
    );
  }

  private keep(key: string, file: FileData): void {
    const chars = file.data.length;
    if (chars > this.charsKept) return;
    const before = this.previews.get(key);
    if (before) {
      this.previews.delete(key);
      this.previewChars -= before.data.length;
    }
    this.previews.set(key, file);
    this.previewChars += chars;
    for (const [oldest, f] of this.previews) {
      if (this.previews.size <= this.kept && this.previewChars <= this.charsKept) break;
      this.previews.delete(oldest);
      this.previewChars -= f.data.length;
    }
  }
}
