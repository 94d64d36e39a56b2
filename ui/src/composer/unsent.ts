// Messages whose send failed, kept for the person with their own words and
// files: shown above the composer, marked not sent, until they are sent
// again, taken back into the field to be edited, or cancelled. What was
// typed or chosen after one is never touched by it, and its files never go
// with other words.
//
// Their words, where they were going and the names of their files are kept
// in the browser's local storage for the village they were typed in, as
// held messages are (kit/held.ts), so a reload loses none of them. The
// files themselves stay in the page's memory only: after a reload, a
// message's files are chosen again. Where the storage refuses (full, or
// forbidden), a message is kept in the page's memory alone.
//
// A send that failed on the way may have reached the program all the same.
// Once the chat it was going to shows it (its words, stored after it was
// sent), the program has it and it is no longer kept as not sent.

import { HeldItems, storedVillage, type Lock, type OfVillage, type TextStorage } from "../kit/held";
import { messageOf, saysWords } from "../store/reducer";
import type { ChatItem } from "../types";

export const UNSENT_KEY = "dunmir-unsent";

export interface Unsent extends OfVillage {
  /** Its own, for the page: which kept message an action is for. */
  key: string;
  /** What was typed, as it was typed (a mention or a command included). */
  text: string;
  /** The agent selected when it was sent; null for none (the Mayor's). */
  to: number | null;
  /** The agent whose chat shows it once it is stored (null: none the page knew), and the words it shows there. */
  shownAt: number | null;
  shown: string;
  /** The names of its files. */
  files: string[];
  /** Why it wasn't sent: the program's refusal, or the page's failure to reach it. */
  reason: string;
  /** The newest stored message the page had seen when it was sent: its own is stored after. */
  after: number;
}

const isId = (x: unknown) => x === null || (typeof x === "number" && Number.isSafeInteger(x));

export function readUnsent(v: unknown): Unsent | null {
  if (!v || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  if (typeof o.key !== "string" || o.key === "" || typeof o.text !== "string" || typeof o.shown !== "string" || typeof o.reason !== "string") return null;
  if (!isId(o.to) || !isId(o.shownAt)) return null;
  if (!Array.isArray(o.files) || !o.files.every((f) => typeof f === "string")) return null;
  const after = typeof o.after === "number" && Number.isSafeInteger(o.after) && o.after >= 0 ? o.after : 0;
  return {
    key: o.key,
    village: storedVillage(o),
    text: o.text,
    to: o.to as number | null,
    shownAt: o.shownAt as number | null,
    shown: o.shown,
    files: o.files as string[],
    reason: o.reason,
    after,
  };
}

export class UnsentList<F> {
  private readonly stored: HeldItems<Unsent>;
  /** Kept where the storage refused them. */
  private memory: Unsent[] = [];
  /** The files of the messages kept in this page's life. */
  private readonly files = new Map<string, readonly F[]>();

  constructor(storage: TextStorage, lock?: Lock) {
    this.stored = new HeldItems(storage, UNSENT_KEY, readUnsent, lock);
  }

  /** Every kept message, oldest first. */
  list(): Unsent[] {
    const stored = this.stored.held();
    return [...stored, ...this.memory.filter((m) => !stored.some((s) => s.key === m.key))];
  }

  /** The files of a kept message, or null when it had files this page no longer holds (it was reloaded since). */
  filesOf(key: string): readonly F[] | null {
    const item = this.list().find((x) => x.key === key);
    if (!item) return null;
    return this.files.get(key) ?? (item.files.length === 0 ? [] : null);
  }

  /** Whether this page kept the message in its life (rather than an earlier load of it, or another tab). */
  keptByThisPage(key: string): boolean {
    return this.files.has(key);
  }

  keep(item: Unsent, files: readonly F[]): void {
    this.files.set(item.key, files);
    try {
      this.stored.hold(item);
    } catch {
      this.memory.push(item);
    }
  }

  /** Changes a kept message (its reason after another failed send). */
  update(key: string, change: Partial<Omit<Unsent, "key">>): void {
    this.memory = this.memory.map((x) => (x.key === key ? { ...x, ...change } : x));
    try {
      this.stored.update((items) => items.map((x) => (x.key === key ? { ...x, ...change } : x)));
    } catch {
      const item = this.list().find((x) => x.key === key);
      if (item && !this.memory.some((x) => x.key === key)) this.memory.push({ ...item, ...change });
    }
  }

  drop(key: string): void {
    this.files.delete(key);
    this.memory = this.memory.filter((x) => x.key !== key);
    try {
      this.stored.update((items) => items.filter((x) => x.key !== key));
    } catch {
      // Left in the storage: shown again after a reload, where it can be cancelled.
    }
  }

  /**
   * Lets go of the messages of `village` that the chat of `agentId` shows
   * stored (`items`, as read or told): the program has them. Whether any went.
   */
  letGoOfStored(village: string, agentId: number, items: readonly ChatItem[]): boolean {
    const gone = this.list().filter(
      (x) =>
        x.shownAt === agentId &&
        (x.village === village || x.village === "") &&
        items.some((i) => i.kind === "human" && (messageOf(i) ?? 0) > x.after && saysWords(i, x.shown)),
    );
    for (const x of gone) this.drop(x.key);
    return gone.length > 0;
  }
}

/** A kept message as its notice shows it. */
export interface UnsentShown extends Unsent {
  /** The page still holds its files (it wasn't reloaded since), so it can be sent again as it was. */
  filesHeld: boolean;
  /** This page kept it in its life (not an earlier load of it, nor another tab). */
  ownPage: boolean;
}

/**
 * Which kept messages the notices show with their actions (those of the
 * village shown, and of none known), and which only as kept for another
 * village (none while the page doesn't know its village).
 *
 * Newest first, and this page's own before those an earlier load or another
 * tab kept: the first notice is the one shown whole above the composer, so
 * the message the person has just seen fail is never behind older ones.
 */
export function unsentNotices(items: readonly UnsentShown[], village: string | null): { here: UnsentShown[]; elsewhere: UnsentShown[] } {
  const ours = (x: UnsentShown) => village === null || x.village === "" || x.village === village;
  // Kept in the order they were kept: the newest is last.
  const newest = [...items].reverse();
  const here = newest.filter(ours);
  return { here: [...here.filter((x) => x.ownPage), ...here.filter((x) => !x.ownPage)], elsewhere: newest.filter((x) => !ours(x)) };
}

/** How many of a notice's file names it names; the others are counted (all of them on hover). */
export const NOTICE_FILES = 3;

/** A kept message's file names as its notice says them: a message of many photos keeps its notice short. */
export function noticeFiles(names: readonly string[]): string {
  if (names.length <= NOTICE_FILES) return names.join(", ");
  const more = names.length - (NOTICE_FILES - 1);
  return names.slice(0, NOTICE_FILES - 1).join(", ") + ` and ${more} more files`;
}

/**
 * A reason as a sentence, so that what follows it reads as the next: a full
 * stop is added unless it already ends with one (or with "?", "!", "…", or
 * one of these inside a closing quote or bracket).
 */
export function endSentence(reason: string): string {
  const text = reason.trimEnd();
  if (text === "") return text;
  const last = text.replace(/["'”’»)\]]+$/u, "").slice(-1);
  return /[.?!…。？！؟]/u.test(last) ? text : text + ".";
}
