// The person's messages from Enter until the program has them, and those
// whose send failed, kept for the person with their own words and files:
// shown above the composer, marked not sent, until they are sent again,
// taken back into the field to be edited, or cancelled. What was typed or
// chosen after one is never touched by it, and its files never go with
// other words.
//
// A message is kept from the moment it leaves the field, before anything
// of it goes, under a key of its own: the key its `say` carries, which the
// program keeps with the message and delivers once. Only the program's
// answer that it has the message of that key lets it go: the answer to its
// `say`, or to a check by its key (`say` with `check`), which the page asks
// for a message whose `say` went out and whose answer never came back (lost
// on the way, or the page left while it went). Its words never decide it:
// another message of the same words, from here or elsewhere, is another
// message.
//
// Their words, where they were going, the names of their files and the
// `say` as it went are kept in the browser's local storage for the village
// they were typed in, as held messages are (kit/held.ts), so a reload or a
// closed tab loses none of them. The files themselves are handed to a
// keeper (keptFiles.ts, the browser's IndexedDB) and given back after a
// reload; a file it could not keep is chosen again. Where the storage
// refuses (full, or forbidden), a message is kept in the page's memory
// alone.
//
// A message taken back into the field with Edit stays kept, marked as being
// edited, until it is sent again or cancelled: the field's words and the
// names of its files follow the field as the person changes it (sender.ts),
// so a reload or a closed tab before Enter loses nothing of it. Each kept
// message also names the chat it was typed into, so that it never goes into
// another by itself.

import { HeldItems, storedVillage, type Lock, type OfVillage, type TextStorage } from "../kit/held";

export const UNSENT_KEY = "dunmir-unsent";

/** A `say` as it went under a kept message's key: the program keeps that key for this agent, text and files alone. */
export interface Said {
  agent_id: number | null;
  text: string;
  attachments: number[];
}

export interface Unsent extends OfVillage {
  /** Its own: the key its `say` carries, and which kept message an action is for. */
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
  /**
   * Why it wasn't sent: the program's refusal, or the page's failure to
   * reach it; "" while it is on its way (or was, when the page that sent it
   * was left).
   */
  reason: string;
  /** Its `say`, once one went: the program may have it since. */
  said?: Said;
  /** The chat (session) of `shownAt` it was typed into, when the page knew it. */
  session?: number;
  /** Taken back into a composer's field to be edited: `text` and `files` are the field's. */
  editing?: true;
}

/**
 * Whether the program's answer to a check by key lets a kept message go: it
 * has the message (`kept`), or the message went into a temporary chat that
 * has closed since and went with it (`gone`), which keeps nothing of it.
 */
export function letsGo(answer: unknown): boolean {
  if (!answer || typeof answer !== "object") return false;
  const a = answer as { kept?: unknown; gone?: unknown };
  return a.kept === true || a.gone === true;
}

/** What a message left on its way says, where its page is gone. */
export const LEFT_ON_ITS_WAY = "It was on its way when the page it was sent from was closed or reloaded";

const isId = (x: unknown) => x === null || (typeof x === "number" && Number.isSafeInteger(x));

function readSaid(v: unknown): Said | undefined {
  if (!v || typeof v !== "object") return undefined;
  const o = v as Record<string, unknown>;
  if (!isId(o.agent_id) || typeof o.text !== "string") return undefined;
  if (!Array.isArray(o.attachments) || !o.attachments.every((a) => typeof a === "number" && Number.isSafeInteger(a))) return undefined;
  return { agent_id: o.agent_id as number | null, text: o.text, attachments: o.attachments as number[] };
}

export function readUnsent(v: unknown): Unsent | null {
  if (!v || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  if (typeof o.key !== "string" || o.key === "" || typeof o.text !== "string" || typeof o.shown !== "string" || typeof o.reason !== "string") return null;
  if (!isId(o.to) || !isId(o.shownAt)) return null;
  if (!Array.isArray(o.files) || !o.files.every((f) => typeof f === "string")) return null;
  const item: Unsent = {
    key: o.key,
    village: storedVillage(o),
    text: o.text,
    to: o.to as number | null,
    shownAt: o.shownAt as number | null,
    shown: o.shown,
    files: o.files as string[],
    reason: o.reason,
  };
  const said = readSaid(o.said);
  if (said) item.said = said;
  if (typeof o.session === "number" && Number.isSafeInteger(o.session)) item.session = o.session;
  if (o.editing === true) item.editing = true;
  return item;
}

/** Keeps the kept messages' files where they outlive the page (told, never waited for). */
export interface FileKeeper<F> {
  keep(key: string, files: readonly F[]): void;
  drop(key: string): void;
}

/** A kept message's files the page holds, and the names of those still to be chosen again. */
export interface HeldFiles<F> {
  files: readonly F[];
  choose: string[];
}

export class UnsentList<F> {
  private readonly stored: HeldItems<Unsent>;
  /** Kept where the storage refused them. */
  private memory: Unsent[] = [];
  /** The files of the messages kept in this page's life, or given back whole by the keeper. */
  private readonly files = new Map<string, readonly F[]>();
  /** Messages whose files the keeper gave back (an earlier page kept them). */
  private readonly restored = new Set<string>();
  /** Messages the keeper gave back only some files of. */
  private readonly partly = new Map<string, HeldFiles<F>>();
  /** The messages this page is sending now. */
  private readonly going = new Set<string>();

  constructor(
    storage: TextStorage,
    lock?: Lock,
    private readonly keeper?: FileKeeper<F>,
  ) {
    this.stored = new HeldItems(storage, UNSENT_KEY, readUnsent, lock);
  }

  /**
   * Files an earlier page kept for message `key` (named `names`), given
   * back: held as its own when they are all of them, else for Edit to put
   * back beside the names to choose again. False when the message is not
   * kept, or this page holds its files already.
   */
  restore(key: string, files: readonly F[], names: readonly string[]): boolean {
    const item = this.list().find((x) => x.key === key);
    if (!item || this.files.has(key) || files.length === 0) return false;
    const choose = [...item.files];
    for (const n of names) {
      const at = choose.indexOf(n);
      if (at >= 0) choose.splice(at, 1);
    }
    if (choose.length === 0 && files.length === item.files.length) {
      this.files.set(key, files);
      this.restored.add(key);
    } else {
      this.partly.set(key, { files, choose });
    }
    return true;
  }

  /** The files of a kept message the page holds, whole or in part, and the names still to choose again. */
  heldFiles(key: string): HeldFiles<F> {
    const whole = this.filesOf(key);
    if (whole) return { files: whole, choose: [] };
    return this.partly.get(key) ?? { files: [], choose: [...(this.list().find((x) => x.key === key)?.files ?? [])] };
  }

  /** The files of the message the field holds to be edited, kept as the field changes. */
  keepFiles(key: string, files: readonly F[]): void {
    this.keeper?.keep(key, files);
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
    return this.files.has(key) && !this.restored.has(key);
  }

  /** Whether this page is sending the message now. */
  isGoing(key: string): boolean {
    return this.going.has(key);
  }

  /** This page sends the message now (true), or no longer (false). */
  setGoing(key: string, going: boolean): void {
    if (going) this.going.add(key);
    else this.going.delete(key);
  }

  /** Keeps a message, or changes the one kept under its key (a message let go meanwhile is kept again). */
  keep(item: Unsent, files: readonly F[]): void {
    this.files.set(item.key, files);
    this.partly.delete(item.key);
    if (this.list().some((x) => x.key === item.key)) {
      this.update(item.key, item);
    } else {
      try {
        this.stored.hold(item);
      } catch {
        this.memory.push(item);
      }
    }
    // The words are kept first: the files' keeper failing never touches them.
    this.keeper?.keep(item.key, files);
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
    this.restored.delete(key);
    this.partly.delete(key);
    this.going.delete(key);
    this.memory = this.memory.filter((x) => x.key !== key);
    try {
      this.stored.update((items) => items.filter((x) => x.key !== key));
    } catch {
      // Left in the storage: shown again after a reload, where it can be
      // cancelled, and sent again with its files.
      return;
    }
    this.keeper?.drop(key);
  }

  /**
   * The kept messages of `village` (and of none known) that the program
   * may have: their `say` went, and no page here is sending them now.
   */
  toCheck(village: string): Unsent[] {
    return this.list().filter((x) => x.said !== undefined && !this.going.has(x.key) && (x.village === village || x.village === ""));
  }
}

/** A kept message as its notice shows it. */
export interface UnsentShown extends Unsent {
  /** The page still holds its files (it wasn't reloaded since), so it can be sent again as it was. */
  filesHeld: boolean;
  /** This page kept it in its life (not an earlier load of it, nor another tab). */
  ownPage: boolean;
  /** This page is sending it from Enter: its chat shows it waiting, and no notice does. */
  going: boolean;
  /** This page's field holds it to be edited: the field shows it, and no notice does. */
  inField: boolean;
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
  const newest = items.filter((x) => !x.going && !x.inField).reverse();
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
