// The files of the messages kept as not sent (unsent.ts), kept in the
// browser's IndexedDB beside their words from Enter, so that a reload or a
// closed tab while a photo goes up on a slow phone loses no photo: the page
// opened again holds the message whole and "Send again" sends it as it was.
// Each file keeps the upload keys its sends used, so an upload the computer
// holds part of goes on from there instead of from the start.
//
// A message's files go when the message is let go (the program has it, or
// the person cancels it), and follow the field while it is taken back to
// edit. Where the browser refuses (no IndexedDB, storage full), the files
// stay in the page's memory alone, as before: the words, kept in local
// storage first, are never touched by that. A file over what the composer
// sends is not kept: it could never go.
//
// One operation at a time, in the order asked: a message's files written
// at Enter are there before its upload keys are noted or it is let go.

import { MAX_UPLOAD_BYTES } from "./upload";

export const FILES_DB = "dunmir-unsent-files";
const STORE = "files";

/** Upload keys by the agent they were made for, as `SendKeys` holds them. */
type UploadKeyList = [string, string][];

interface StoredFile {
  id: string;
  name: string;
  type: string;
  lastModified: number;
  bytes: ArrayBuffer;
  uploads: UploadKeyList;
}

/** Where a file's upload keys are held while the page lives. */
export interface UploadKeys {
  adopt(file: object, keys: readonly (readonly [string, string])[]): void;
  keysOf(file: object): [string, string][];
}

function asked<T>(req: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error ?? new Error("the browser's storage refused"));
  });
}

function finished(tx: IDBTransaction): Promise<void> {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error ?? new Error("the browser's storage refused"));
    tx.onabort = () => reject(tx.error ?? new Error("the browser's storage refused"));
  });
}

const isKeyPair = (p: unknown): p is [string, string] => Array.isArray(p) && p.length === 2 && typeof p[0] === "string" && typeof p[1] === "string";

/** One stored file as written here; anything else (another version's, damaged) is passed over. */
function readFile(v: unknown): StoredFile | null {
  if (!v || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  if (typeof o.id !== "string" || typeof o.name !== "string" || typeof o.type !== "string") return null;
  if (!(o.bytes instanceof ArrayBuffer) || o.bytes.byteLength > MAX_UPLOAD_BYTES) return null;
  const uploads = Array.isArray(o.uploads) ? o.uploads.filter(isKeyPair) : [];
  const lastModified = typeof o.lastModified === "number" && Number.isFinite(o.lastModified) ? o.lastModified : 0;
  return { id: o.id, name: o.name, type: o.type, lastModified, bytes: o.bytes, uploads };
}

export class KeptFiles {
  private db: Promise<IDBDatabase> | null = null;
  private queue: Promise<unknown> = Promise.resolve();
  /** What was last written (or found) for each message: the same files are not written again. */
  private readonly shelved = new Map<string, readonly File[]>();
  /** Which kept message, and which of its files, a file is. */
  private readonly owners = new WeakMap<object, { message: string; id: string }>();

  constructor(
    private readonly factory: IDBFactory | undefined,
    private readonly keys: UploadKeys,
    private readonly newId: () => string,
  ) {}

  private open(): Promise<IDBDatabase> {
    if (!this.db) {
      const factory = this.factory;
      const opened = (version?: number) =>
        new Promise<IDBDatabase>((resolve, reject) => {
          if (!factory) return reject(new Error("this browser keeps no files"));
          const req = version === undefined ? factory.open(FILES_DB) : factory.open(FILES_DB, version);
          req.onupgradeneeded = () => {
            if (!req.result.objectStoreNames.contains(STORE)) req.result.createObjectStore(STORE, { keyPath: "key" });
          };
          req.onsuccess = () => resolve(req.result);
          req.onerror = () => reject(req.error ?? new Error("the browser's storage refused"));
        });
      // At whatever version it stands (new, it is made at the first).
      this.db = opened().then((db) => {
        if (db.objectStoreNames.contains(STORE)) return db;
        // Made without its store (opened elsewhere first): made whole in a version after.
        db.close();
        return opened(db.version + 1);
      });
      // A refusal is asked again next time (a storage freed meanwhile).
      this.db.catch(() => (this.db = null));
    }
    return this.db;
  }

  private run<T>(work: (db: IDBDatabase) => Promise<T>): Promise<T> {
    const next = this.queue.then(async () => work(await this.open()));
    this.queue = next.catch(() => undefined);
    return next;
  }

  private async entry(db: IDBDatabase, key: string): Promise<StoredFile[] | null> {
    const tx = db.transaction(STORE, "readonly");
    const v = (await asked(tx.objectStore(STORE).get(key))) as { files?: unknown } | undefined;
    return Array.isArray(v?.files) ? v.files.map(readFile).filter((f): f is StoredFile => f !== null) : null;
  }

  private async write(db: IDBDatabase, key: string, files: StoredFile[]): Promise<void> {
    const tx = db.transaction(STORE, "readwrite");
    tx.objectStore(STORE).put({ key, files });
    await finished(tx);
  }

  /**
   * Keeps `files` as message `key`'s, in place of what it had: true once
   * written, false where the browser refused (they live in the page alone).
   */
  keep(key: string, files: readonly File[]): Promise<boolean> {
    const was = this.shelved.get(key);
    if (was && was.length === files.length && was.every((f, i) => f === files[i])) return Promise.resolve(true);
    this.shelved.set(key, files);
    if (files.length === 0) return this.forget(key).then(() => true);
    const ids = files.map((f) => {
      const id = this.owners.get(f)?.id ?? this.newId();
      this.owners.set(f, { message: key, id });
      return id;
    });
    return this.run(async (db) => {
      const stored: StoredFile[] = [];
      for (const [i, f] of files.entries()) {
        if (f.size > MAX_UPLOAD_BYTES) continue;
        stored.push({ id: ids[i], name: f.name, type: f.type, lastModified: f.lastModified, bytes: await f.arrayBuffer(), uploads: this.keys.keysOf(f) });
      }
      await this.write(db, key, stored);
      return true;
    }).catch(() => {
      if (this.shelved.get(key) === files) this.shelved.delete(key);
      return false;
    });
  }

  /** Lets message `key`'s files go. */
  drop(key: string): Promise<void> {
    this.shelved.delete(key);
    return this.forget(key);
  }

  private forget(key: string): Promise<void> {
    return this.run(async (db) => {
      const tx = db.transaction(STORE, "readwrite");
      tx.objectStore(STORE).delete(key);
      await finished(tx);
    }).catch(() => undefined);
  }

  /** An upload key was made for `file`: kept with it, when it is a kept message's. */
  noteUpload(file: object, agent: string, uploadKey: string): Promise<void> {
    const owner = this.owners.get(file);
    if (!owner) return Promise.resolve();
    return this.run(async (db) => {
      const files = await this.entry(db, owner.message);
      const f = files?.find((x) => x.id === owner.id);
      if (!files || !f) return;
      f.uploads = [...f.uploads.filter(([a]) => a !== agent), [agent, uploadKey]];
      await this.write(db, owner.message, files);
    }).catch(() => undefined);
  }

  /**
   * The files kept for each message, as files again, their upload keys
   * handed back to the page's keys; nothing where the browser refuses.
   */
  load(): Promise<Map<string, File[]>> {
    return this.run(async (db) => {
      const tx = db.transaction(STORE, "readonly");
      const all = (await asked(tx.objectStore(STORE).getAll())) as unknown[];
      const found = new Map<string, File[]>();
      for (const v of all) {
        const o = v as { key?: unknown; files?: unknown };
        if (typeof o?.key !== "string" || !Array.isArray(o.files)) continue;
        const files: File[] = [];
        for (const s of o.files.map(readFile)) {
          if (!s) continue;
          const file = new File([s.bytes], s.name, { type: s.type, lastModified: s.lastModified });
          this.owners.set(file, { message: o.key, id: s.id });
          this.keys.adopt(file, s.uploads);
          files.push(file);
        }
        found.set(o.key, files);
        if (!this.shelved.has(o.key)) this.shelved.set(o.key, files);
      }
      return found;
    }).catch(() => new Map<string, File[]>());
  }
}
