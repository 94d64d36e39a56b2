// The messages a page connected through the bridge has typed and not yet
// handed to the program. Each is kept in local storage before it is sent
// (kit/held.ts, as the phone app keeps its texts for the Message Queue),
// so a page left, reloaded or cut off from its program loses none, and is
// sent in order once the page is signed in again.
//
// Sent exactly once: every message carries a key of its own, made when it
// was typed, and the program delivers a key only once (a `say` with a key
// it has seen answers as before). So a send whose answer was lost, a reload
// in the middle of a send, or a second tab sending what the first held,
// delivers nothing twice. A message leaves the storage only once the
// program has answered it.
//
// A message goes only into the village it was typed in (kit/held.ts): the
// page sends it while the snapshot of its sign-in names that village, and
// on that sign-in's connection alone; while another village is served at
// this address the message stays, shown with "Cancel", until its own is
// back.
//
// While a message waits here its chat shows it as waiting on this device,
// with "Cancel"; one the program refused (its agent gone, say) stays in
// sight, with the reason and "Cancel", whichever chat is open, until it is
// cancelled. Messages with files are not kept: their files are not stored
// in the page, and such a send fails as before.
//
// A message goes only into the chat it was typed into: every send of it
// names that chat. One the program refuses because that chat has ended (a
// temporary chat closed, a new chat begun while the page was away) is never
// sent into the chat open now by itself: it is handed back to the person,
// kept as not sent with its words (`ended`), to send again, edit or cancel.

import { failedOnTheWay, errorText } from "../connection/bridge";
import { HeldItems, storedVillage, type Lock, type OfVillage, type TextStorage } from "../kit/held";
import type { Req } from "../types";

export const OUTBOX_KEY = "dunmir-offline-says";

export interface HeldSay extends OfVillage {
  /** The message's own key: the program delivers it once. */
  key: string;
  agent_id: number | null;
  text: string;
  /** The chat (session) it was typed into; absent when the page knew none, or an earlier version held it. */
  session_id?: number;
  /** The agent whose chat shows it, and the text it shows there. */
  shownAt: number | null;
  shown: string;
  /** The program's refusal, once it refused it. */
  refused?: string;
  /**
   * A send of it went out and its fate is unknown to the page: the answer
   * was lost, or the page was left before it came.
   */
  tried?: true;
}

export function readHeldSay(v: unknown): HeldSay | null {
  if (!v || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  const id = (x: unknown) => x === null || (typeof x === "number" && Number.isSafeInteger(x));
  if (typeof o.key !== "string" || o.key === "" || typeof o.text !== "string" || typeof o.shown !== "string") return null;
  if (!id(o.agent_id) || !id(o.shownAt)) return null;
  const held: HeldSay = { key: o.key, village: storedVillage(o), agent_id: o.agent_id as number | null, text: o.text, shownAt: o.shownAt as number | null, shown: o.shown };
  if (typeof o.session_id === "number" && Number.isSafeInteger(o.session_id)) held.session_id = o.session_id;
  if (typeof o.refused === "string") held.refused = o.refused;
  if (o.tried === true) held.tried = true;
  return held;
}

/**
 * What the page shows of its held messages beside the open chat: those the
 * program refused, and those kept for another village (none while the page
 * doesn't know which village it talks to).
 */
export function heldNotices(items: readonly HeldSay[], village: string | null): { refused: HeldSay[]; elsewhere: HeldSay[] } {
  return {
    refused: items.filter((x) => x.refused !== undefined),
    elsewhere: village === null ? [] : items.filter((x) => x.refused === undefined && x.village !== "" && x.village !== village),
  };
}

/**
 * How many characters of a held message its notice quotes: enough to name
 * it, few enough that a long one leaves the notices after it, and their
 * "Cancel", in sight in the notices' small box on a phone's width.
 */
export const NOTICE_CHARS = 60;

/** The part of a held message's text its notice quotes, its spaces folded, cut with "…" past NOTICE_CHARS characters. */
export function noticeQuote(shown: string): string {
  const chars = Array.from(shown.replace(/\s+/g, " ").trim());
  return chars.length > NOTICE_CHARS ? chars.slice(0, NOTICE_CHARS).join("").trimEnd() + "…" : chars.join("");
}

/** A message's key: 128 random bits in hexadecimal. */
export function newKey(random: (bytes: Uint8Array) => Uint8Array = (b) => crypto.getRandomValues(b)): string {
  return Array.from(random(new Uint8Array(16)), (b) => b.toString(16).padStart(2, "0")).join("");
}

export interface OutboxDeps {
  storage: TextStorage;
  lock?: Lock;
  /** The page is signed in to the program now. */
  connected(): boolean;
  /**
   * The identity of the village the page talks to now, or null until the
   * snapshot after its latest sign-in (or the latest "reloaded") told it.
   */
  village(): string | null;
  /** The village a message typed now is for: the one the page talked to last, or null when it never knew one. */
  typedIn(): string | null;
  /** Sends one request, on the connection whose village `village()` named, or fails on the way. */
  request(req: Req): Promise<unknown>;
  /** Shows the message in its agent's chat as waiting to be taken; the result takes it back. */
  waiting(agentId: number, text: string): () => void;
  /** What is held, or which message is being sent, changed. */
  changed(): void;
  newKey(): string;
  /**
   * Takes a held message the program refused because the chat it was typed
   * into has ended, to keep it for the person with `reason`: true once it is
   * kept there. Otherwise such a message stays here as refused.
   */
  ended?(item: HeldSay, reason: string): boolean;
}

/** The program's refusal of a message whose chat ended before it arrived. */
export const CHAT_ENDED = "the chat this message was written in has ended";

/** Whether a refusal is that of a message whose chat has ended (the program may name the operation before it). */
export function chatEnded(reason: string): boolean {
  return reason.includes(CHAT_ENDED);
}

export type SayOutcome = "sent" | "held";

export class Outbox {
  readonly items: HeldItems<HeldSay>;
  /** The key of the message being sent now, shown as waiting to be taken rather than held. */
  sending: string | null = null;
  /** Messages handed back because their chat ended, by key, with the reason: a `say` awaiting one throws it. */
  private readonly handedBack = new Map<string, string>();

  constructor(private readonly deps: OutboxDeps) {
    this.items = new HeldItems(deps.storage, OUTBOX_KEY, readHeldSay, deps.lock);
  }

  held(): HeldSay[] {
    return this.items.held();
  }

  /**
   * Sends a message typed now: kept first, then sent behind any held
   * before it. "held" when it waits for the page to sign in again; the
   * program's refusal is thrown (and the message dropped), as a send
   * without the outbox would. `key` is the message's own when the composer
   * kept it under one already; `held` is told once the outbox holds it.
   */
  async say(req: { agent_id: number | null; text: string; session_id?: number }, shownAt: number | null, shown: string, key?: string, held?: () => void): Promise<SayOutcome> {
    const item: HeldSay = { key: key ?? this.deps.newKey(), village: this.deps.typedIn() ?? "", agent_id: req.agent_id, text: req.text, shownAt, shown };
    if (req.session_id !== undefined) item.session_id = req.session_id;
    try {
      this.items.hold(item);
    } catch {
      // Storage refused (full, or forbidden): sent as it stands, kept nowhere.
      await this.send(item, false);
      return "sent";
    }
    held?.();
    this.deps.changed();
    // A send already under way may have read the list before this message
    // joined it: it is tried again, a few times at most.
    for (let i = 0; i < 3; i++) {
      await this.flush();
      const now = this.held().find((x) => x.key === item.key);
      const ended = this.handedBack.get(item.key);
      if (ended !== undefined) {
        this.handedBack.delete(item.key);
        throw new Error(ended);
      }
      if (!now) return "sent";
      if (now.refused !== undefined) {
        this.cancel(item.key);
        throw new Error(now.refused);
      }
      if (!this.deps.connected() || this.deps.village() === null) return "held";
    }
    return "held";
  }

  /** Takes a held message back (its "Cancel"). */
  cancel(key: string): void {
    this.items.update((items) => items.filter((x) => x.key !== key));
    this.deps.changed();
  }

  /**
   * Sends the held messages of the village the page talks to, in order,
   * while the page is connected, one at a time; stops at the first that
   * fails on the way (it is sent again on the next sign-in). Messages held
   * meanwhile go in the same run; those of other villages stay.
   */
  flush(): Promise<void> {
    return this.items.alone(async () => {
      const tried = new Set<string>();
      for (;;) {
        const village = this.deps.village();
        if (!this.deps.connected() || village === null) return;
        this.items.claim(village);
        const next = this.held().find((x) => x.village === village && x.refused === undefined && !tried.has(x.key));
        if (!next) return;
        tried.add(next.key);
        this.sending = next.key;
        this.deps.changed();
        try {
          // Noted before it goes, so that a reload in the middle of the send
          // knows too.
          if (next.tried !== true) this.markTried(next.key);
          await this.send(next, next.tried === true);
          this.items.update((items) => items.filter((x) => x.key !== next.key));
        } catch (err) {
          if (failedOnTheWay(err)) return;
          const reason = errorText(err);
          // Kept for the person before it leaves here: a reload between the two finds it in one of them.
          if (chatEnded(reason) && this.deps.ended?.(next, reason)) {
            this.handedBack.set(next.key, reason);
            this.items.update((items) => items.filter((x) => x.key !== next.key));
            continue;
          }
          this.items.update((items) => items.map((x) => (x.key === next.key ? { ...x, refused: reason } : x)));
        } finally {
          this.sending = null;
          this.deps.changed();
        }
      }
    });
  }

  private markTried(key: string): void {
    try {
      this.items.update((items) => items.map((x) => (x.key === key ? { ...x, tried: true } : x)));
    } catch {
      // Storage refused: the send goes on as a first one.
    }
  }

  /**
   * One `say` with the message's key, shown as waiting to be taken meanwhile
   * and taken back when it fails. A message sent `again` may have been with
   * the program since an earlier send, and taken while the page was cut off:
   * its chat event went to a socket that is gone, and the program answers
   * the key without another, so nothing would ever take its mark. Its mark
   * goes with the answer: the program has it, and the chat the page reads
   * again at its sign-in shows it once it is taken.
   */
  private async send(item: HeldSay, again: boolean): Promise<void> {
    const takeBack = item.shownAt !== null ? this.deps.waiting(item.shownAt, item.shown) : undefined;
    try {
      const inChat = item.session_id !== undefined ? { session_id: item.session_id } : {};
      await this.deps.request({ op: "say", agent_id: item.agent_id, text: item.text, ...inChat, key: item.key });
    } catch (err) {
      takeBack?.();
      throw err;
    }
    if (again) takeBack?.();
  }
}
