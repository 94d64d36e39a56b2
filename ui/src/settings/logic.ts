// The settings panel's decisions and texts as plain functions: what a field
// sends, how a queue item moves, the hours and models as shown, and the
// phone app's queue of messages held while the computer cannot be reached.

import { newKey as randomKey } from "../composer/outbox";
import { HeldItems, storedVillage, type Lock, type OfVillage, type TextStorage } from "../kit/held";
import type { AgentStatus, ModelChoice } from "../types";

/**
 * A daily budget as typed: a number of dollars, a "$" allowed before it.
 * Only a finite amount of zero or more is one; anything else (text, "1e999",
 * which is infinite and would travel as null) is not, and nothing is sent.
 */
export function parseBudget(text: string): number | null {
  const t = text.trim().replace(/^\$\s*/, "");
  if (!/^(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?$/.test(t)) return null;
  const n = Number(t);
  return Number.isFinite(n) ? n : null;
}

export const budgetSaved = (n: number) => `The dunmir may spend $${n.toFixed(2)} a day.`;

/** The 24 choices of the budget's reset hour. */
export function hourLabel(h: number): string {
  if (h === 0) return "Midnight";
  if (h === 12) return "Noon";
  return h < 12 ? `${h}am` : `${h - 12}pm`;
}

export const quietHoursSaved = (text: string) => (text.trim() ? `Dunmir stays quiet from ${text.trim()}.` : "Phone quiet hours cleared.");

/** A model choice as the lists show it: its id and prices per million tokens. */
export function modelLabel(m: ModelChoice): string {
  const { input, output } = m.price;
  if (input === null || output === null) return m.id;
  return `${m.id} — $${input}/$${output} per M`;
}

export const SANDBOX_MODES: [string, string][] = [
  ["seatbelt", "Ask first: agents work anywhere, asking before they leave their folder"],
  ["restricted", "Ask first, in the bubblewrap sandbox: workspace only, no network"],
  ["off", "Full access: agents act anywhere without asking"],
];

export const THEMES: [string, string][] = [
  ["ledger", "Ledger by lamplight"],
  ["parchment", "Parchment pages"],
];

export const TIMES_OF_DAY: [string, string][] = [
  ["clock", "Follow the clock"],
  ["day", "Always day"],
  ["night", "Always night"],
  ["quick", "Quick days (four minutes)"],
];

/**
 * Where a waiting queue item goes when moved within its agent's list
 * (`group`, its waiting items in order; all of `waiting` when not given):
 * up, before the item above it there; down, right after the item below it
 * there (before whatever follows that one in the whole queue, or last when
 * nothing does). Null when it cannot move that way (or is not waiting).
 * The lists are shown by agent: a move counted in the whole queue could
 * pass another agent's item and change nothing the person sees.
 */
export function queueMove(
  waiting: readonly number[],
  id: number,
  dir: "up" | "down",
  group: readonly number[] = waiting,
): { before: number } | { last: true } | null {
  const i = group.indexOf(id);
  if (i < 0) return null;
  if (dir === "up") return i > 0 ? { before: group[i - 1] } : null;
  if (i >= group.length - 1) return null;
  const after = waiting.indexOf(group[i + 1]);
  return after >= 0 && after + 1 < waiting.length ? { before: waiting[after + 1] } : { last: true };
}

/**
 * Whose heading a queue item stands under: the Mayor's, an agent's own, or,
 * for an agent the village no longer lists (removed while its items
 * waited), one that says so, since such an item never reaches the Mayor.
 * The queue holds the items of every dunmir: an agent of another than the
 * one shown is named with its dunmir.
 */
export function queueGroup(
  agentId: number | null,
  agents: readonly Pick<AgentStatus, "id" | "slug" | "is_mayor" | "vorlen_id">[],
  shown: { current: number; names: ReadonlyMap<number, string> } | null = null,
): string {
  if (agentId === null) return "Mayor";
  const a = agents.find((x) => x.id === agentId);
  if (!a) return QUEUE_AGENT_GONE;
  const name = a.is_mayor ? "Mayor" : "@" + a.slug;
  if (!shown || a.vorlen_id === shown.current) return name;
  return `${name} of ${shown.names.get(a.vorlen_id) ?? "another dunmir"}`;
}

export const QUEUE_AGENT_GONE = "An agent who has left";

/** A queue item's answer as shown: 90 characters at most, then "…". */
export function shortAnswer(text: string): string {
  return text.length > 90 ? text.slice(0, 90) + "…" : text;
}

/** An invite code can be sent once it holds at least 8 letters and digits. */
export function inviteReady(code: string): boolean {
  return (code.match(/[A-Za-z0-9]/g) ?? []).length >= 8;
}

/** The address a pairing link asks the phone to open: its `u` fragment parameter, else what comes before "/#". */
export function pairAddress(url: string): string {
  const hash = url.indexOf("#");
  if (hash >= 0) {
    const u = new URLSearchParams(url.slice(hash + 1)).get("u");
    if (u) return u;
  }
  const cut = url.indexOf("/#");
  return cut >= 0 ? url.slice(0, cut) : url;
}

/** "Works once, for m:ss more." counting down, then "This code has expired.". */
export function pairCountdown(expiresAtMs: number, nowMs: number): string {
  const left = Math.floor((expiresAtMs - nowMs) / 1000);
  if (left <= 0) return "This code has expired.";
  return `Works once, for ${Math.floor(left / 60)}:${String(left % 60).padStart(2, "0")} more.`;
}

// ---- The phone app's offline queue ----

export const OFFLINE_KEY = "dunmir-offline-queue";
export const OFFLINE_RETRY_MS = 20_000;

export type { TextStorage } from "../kit/held";

/** A text held for the Message Queue, with the key that makes the program queue it once, and its village. */
export interface QueuedText extends OfVillage {
  text: string;
  key: string;
}

/** Which village the queue's texts are for (connection/index.ts, VillageNow). */
export interface QueueVillage {
  /** The village the page talks to now, or null until the snapshot of its sign-in says. */
  now(): string | null;
  /** The village a text held now is for: the one the page talked to last. */
  last(): string | null;
}

/**
 * Texts for the Message Queue held on the phone while the computer cannot be
 * reached (kept as the composer keeps its messages, kit/held.ts). One send at
 * a time carries every held text of the village the page talks to; a text
 * leaves the storage only once the send that carried it has succeeded, so a
 * retry by the timer, the page becoming visible, the browser coming online
 * and Add together still send each text once. Texts of another village stay
 * until the page talks to theirs again.
 *
 * Each text is kept with a key, and the program queues a key once: a send
 * whose answer was lost, or a reload in the middle of one, sends the same
 * keys again and queues nothing twice. A text an older version kept bare
 * gets its key, stored, before it is first sent.
 */
export class OfflineQueue {
  private readonly items: HeldItems<QueuedText>;

  constructor(
    storage: TextStorage,
    private readonly send: (items: QueuedText[]) => Promise<unknown>,
    private readonly village: QueueVillage,
    lock?: Lock,
    private readonly newKey: () => string = () => randomKey(),
  ) {
    this.items = new HeldItems(
      storage,
      OFFLINE_KEY,
      (v) => {
        if (typeof v === "string") return { text: v, key: "", village: "" };
        if (typeof v !== "object" || v === null) return null;
        const o = v as Record<string, unknown>;
        return typeof o.text === "string" ? { text: o.text, key: typeof o.key === "string" ? o.key : "", village: storedVillage(o) } : null;
      },
      lock,
    );
  }

  /** Every held text, of every village, in order. */
  held(): QueuedText[] {
    return this.items.held();
  }

  /** Holds `text` for the village the page talked to last, with the key it was already sent with when it has one. */
  hold(text: string, key: string = this.newKey()): void {
    const village = this.village.last() ?? "";
    this.items.update((now) => [...this.keyed(now), { text, key, village }]);
  }

  /** Takes back the held text at `index` of `held()` (its "Cancel"). */
  cancel(index: number): void {
    this.items.update((now) => this.keyed(now).filter((_, i) => i !== index));
  }

  /**
   * Sends every held text of the village the page talks to in one go; true
   * when something was sent. While a send is out, another call waits for it
   * instead of sending again.
   */
  flush(): Promise<boolean> {
    return this.items.alone(async () => {
      const village = this.village.now();
      if (village === null) return false;
      let items: QueuedText[];
      try {
        this.items.claim(village);
        const read = this.items.held();
        const keyed = this.keyed(read);
        // Keys given now are stored before the send, so a reload sends the same ones.
        if (keyed.some((x, i) => x.key !== read[i].key)) this.items.write(keyed);
        items = keyed.filter((x) => x.village === village);
      } catch {
        return false;
      }
      if (items.length === 0) return false;
      try {
        await this.send(items);
      } catch {
        return false;
      }
      // Only what was carried leaves: texts held meanwhile stay for the next send.
      const sent = new Set(items.map((x) => x.key));
      this.items.update((now) => now.filter((x) => !sent.has(x.key)));
      return true;
    });
  }

  private keyed(items: QueuedText[]): QueuedText[] {
    return items.map((x) => (x.key ? x : { ...x, key: this.newKey() }));
  }
}
