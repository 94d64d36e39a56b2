// What the page keeps in the browser's local storage while it waits to
// reach the program: the phone app's texts for the Message Queue and the
// messages typed in the composer. Stored at once, so a reload, a closed tab
// or a crash of the browser loses none of them; an item leaves the storage
// only once its send has succeeded.
//
// Every item belongs to the village it was made for. Every data folder
// serves the page at the same address, so the storage is shared by every
// village that has been served there: an item is sent only while the page
// talks to its own village (the identity each snapshot gives), and waits,
// shown, while another is there.
//
// Sending is done alone: one send at a time in the page (a second call
// while one is out waits for it and answers its result) and, where the
// browser can lock across its tabs, one at a time across the tabs of this
// origin, so a second tab finds what the first sent gone from the storage
// instead of sending it again.

export interface TextStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

/** Runs `work` while holding the lock `name`, across the page's tabs where the browser can. */
export type Lock = <R>(name: string, work: () => Promise<R>) => Promise<R>;

interface LockManager {
  request<R>(name: string, work: () => Promise<R>): Promise<R>;
}

/** The browser's Web Locks where it has them (secure pages), else the page alone. */
export const browserLock: Lock = (name, work) => {
  const locks = (globalThis as { navigator?: { locks?: LockManager } }).navigator?.locks;
  return locks ? locks.request(name, work) : work();
};

/** What every held item carries. */
export interface OfVillage {
  /**
   * The identity of the village the page talked to when the item was made;
   * "" when it knew none yet (or an earlier version kept the item): such an
   * item is given to the first village the page learns of after it.
   */
  village: string;
}

/** The village of a stored entry: its `village` when that is a text, else "". */
export function storedVillage(entry: Record<string, unknown>): string {
  return typeof entry.village === "string" ? entry.village : "";
}

export class HeldItems<T extends OfVillage> {
  private inFlight: Promise<unknown> | null = null;

  /**
   * `read` takes one stored entry to an item, or null for an entry that is
   * not one (written by another version, or damaged): it is passed over.
   */
  constructor(
    private readonly storage: TextStorage,
    readonly key: string,
    private readonly read: (entry: unknown) => T | null,
    private readonly lock: Lock = browserLock,
  ) {}

  held(): T[] {
    try {
      const v: unknown = JSON.parse(this.storage.getItem(this.key) ?? "[]");
      if (!Array.isArray(v)) return [];
      return v.map(this.read).filter((t): t is T => t !== null);
    } catch {
      return [];
    }
  }

  /** Replaces what is held; a storage that refuses (full, or forbidden) throws. */
  write(items: T[]): void {
    this.storage.setItem(this.key, JSON.stringify(items));
  }

  hold(item: T): void {
    this.write([...this.held(), item]);
  }

  /** Changes what is held now, as read at this moment (another tab may have changed it). */
  update(change: (items: T[]) => T[]): void {
    this.write(change(this.held()));
  }

  /**
   * Gives the items held without a village to `village` (see OfVillage).
   * A storage that refuses leaves them as they are: they go on waiting.
   */
  claim(village: string): void {
    if (!this.held().some((x) => x.village === "")) return;
    try {
      this.update((items) => items.map((x) => (x.village === "" ? { ...x, village } : x)));
    } catch {
      // kept as they were
    }
  }

  /** Runs `work` alone (see above); a call while one runs in this page answers that one's result. */
  alone<R>(work: () => Promise<R>): Promise<R> {
    if (this.inFlight) return this.inFlight as Promise<R>;
    const run = this.lock(this.key, work).finally(() => {
      this.inFlight = null;
    });
    this.inFlight = run;
    return run;
  }
}
