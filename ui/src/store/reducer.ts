// How one back-end event changes the interface's state. A pure function:
// it returns the members to replace and the effects to run (reload a chat,
// schedule a fresh snapshot, show a toast, hand a terminal line on), and the
// store carries them out. Events that change the snapshot are ignored while
// none is held; the first snapshot brings everything anyway.

import type { AgentStatus, ChatItem, Snapshot, TermLine, VorlenEvent } from "../types";

export interface ChatState {
  sessionId: number;
  items: ChatItem[];
  /**
   * When the session has messages older than those held (a long chat is
   * read newest part first): the message to ask for the part before.
   */
  earlier?: number;
  /**
   * The person's messages the program keeps for the agent and has not
   * stored in a chat yet, oldest first, as its last read of the chat said:
   * they show as waiting until the chat shows them stored.
   */
  kept?: KeptSay[];
  /** A temporary chat: closing it takes all of it, so the page says so while it shows. */
  temporary?: true;
}

/** A message of the person's that the program keeps until the agent's turn stores it. */
export interface KeptSay {
  id: number;
  /** As its chat will show it, with the blocks of its files. */
  text: string;
  /** It waits for the ordinary chat while a temporary one is shown. */
  elsewhere?: true;
}

/** A part of a chat as the back end answers it. */
export interface ChatPart {
  session_id: number;
  items: ChatItem[];
  earlier?: number;
  /** With the newest part of the agent's current chat: what waits for the agent. */
  waiting?: KeptSay[];
  /** Only for a temporary chat. */
  temporary?: boolean;
}

/** The kept messages of a chat answer, of the shape the page shows. */
function keptOf(waiting: unknown): KeptSay[] {
  if (!Array.isArray(waiting)) return [];
  const out: KeptSay[] = [];
  for (const w of waiting as unknown[]) {
    if (!w || typeof w !== "object") continue;
    const o = w as Record<string, unknown>;
    if (typeof o.id !== "number" || typeof o.text !== "string") continue;
    out.push(o.elsewhere === true ? { id: o.id, text: o.text, elsewhere: true } : { id: o.id, text: o.text });
  }
  return out;
}

/** The chat held for a freshly read chat answer. */
export function chatOf(part: ChatPart): ChatState {
  const chat: ChatState = { sessionId: part.session_id, items: part.items };
  if (part.earlier !== undefined) chat.earlier = part.earlier;
  if (part.temporary === true) chat.temporary = true;
  const kept = keptOf(part.waiting);
  if (kept.length > 0) chat.kept = kept;
  return chat;
}

/**
 * The kept messages left once the human items among `items` are stored:
 * each takes the oldest kept message of its own text, and a message stored
 * shows as stored alone.
 */
export function takeKept(kept: readonly KeptSay[], items: readonly ChatItem[]): KeptSay[] {
  let left = kept as KeptSay[];
  for (const item of items) {
    if (item.kind !== "human" || left.length === 0) continue;
    const at = left.findIndex((k) => trimmed(k.text) === trimmed(item.text));
    if (at >= 0) left = left.filter((_, i) => i !== at);
  }
  return left;
}

/** The chat with `kept` as its kept messages. */
function withKept(chat: ChatState, kept: KeptSay[]): ChatState {
  if (kept.length > 0) return { ...chat, kept };
  const rest = { ...chat };
  delete rest.kept;
  return rest;
}

/**
 * The chat with the part before its oldest message put in place, or null
 * when the part no longer fits it: the chat was read afresh, moved to another
 * session or had that part put in place already while the part was asked for.
 */
export function withEarlier(chat: ChatState, asked: number, part: ChatPart): ChatState | null {
  if (chat.earlier !== asked || part.session_id !== chat.sessionId) return null;
  const held = new Set(chat.items.map((i) => i.id));
  const older = part.items.filter((i) => !held.has(i.id));
  // The part before knows nothing of what waits: the chat's own stays, and
  // so does what its newest part said of the chat.
  return {
    ...chatOf({ ...part, items: [...older, ...chat.items] }),
    ...(chat.kept ? { kept: chat.kept } : {}),
    ...(chat.temporary ? { temporary: true as const } : {}),
  };
}

export interface StreamState {
  sessionId: number;
  text: string;
}

/** A message of the human's that its agent has not taken yet. */
export interface Waiting {
  key: number;
  /** Its words, as its chat shows them. */
  text: string;
  /** The names of the files sent with it. */
  files?: string[];
  /**
   * The newest stored message the page had seen when it was sent. Its own
   * is stored later, under a larger id: no message up to this one is it.
   */
  after: number;
}

export interface Ribbon {
  key: number;
  from: number;
  to: number;
  kind: string;
  t0: number;
}

/** The part of the store the reducer reads and writes. */
export interface EventState {
  snap: Snapshot | null;
  selected: number | null;
  chats: Record<number, ChatState>;
  streams: Record<number, StreamState>;
  /** Per agent, the human's messages sent but not yet taken, oldest first. */
  waiting: Record<number, Waiting[]>;
  ribbons: Ribbon[];
  notesVersion: Record<number, number>;
  libraryVersion: number;
  devicesVersion: number;
  spendFlash: number;
}

export type Effect =
  // `shared`: what a sign-in reads, which a read already under way serves.
  | { kind: "refresh"; shared?: true }
  | { kind: "loadChat"; agentId: number; shared?: true }
  | { kind: "toast"; text: string }
  | { kind: "terminal"; line: TermLine };

export interface Reduced {
  patch: Partial<EventState>;
  effects: Effect[];
}

export interface ReduceContext {
  now: number;
  /** The next ribbon key: 1, 2, 3, … for the page's life. */
  nextRibbonKey(): number;
}

/** The kind of the item that keeps a reply whose turn ended while it was being written. */
export const STOPPED_KIND = "stopped";

/** Ribbons older than this are dropped when the next one comes. */
export const RIBBON_LIFE_MS = 4_000;

const nothing: Reduced = { patch: {}, effects: [] };

function withAgent(snap: Snapshot, agentId: number, change: (a: AgentStatus) => AgentStatus): Snapshot {
  return { ...snap, agents: snap.agents.map((a) => (a.id === agentId ? change(a) : a)) };
}

/**
 * A reply being written whose turn has ended without its end (stopped, or
 * the worker gone): the stream goes, and what was written stays in the chat
 * as an item marked stopped. The back end ends such a stream itself and
 * stores the stopped reply; this placeholder covers the end that never
 * arrived (events missed), until the stored item replaces it.
 */
function endStream(state: EventState, agentId: number): Partial<EventState> {
  const stream = state.streams[agentId];
  if (!stream) return {};
  const streams = { ...state.streams };
  delete streams[agentId];
  const chat = state.chats[agentId];
  if (!chat || chat.sessionId !== stream.sessionId || stream.text.trim() === "") return { streams };
  const kept: ChatItem = { id: `${STOPPED_KIND}:${chat.items.length}`, at: "", kind: STOPPED_KIND, peer: null, text: stream.text, is_error: false };
  return { streams, chats: { ...state.chats, [agentId]: { ...chat, items: [...chat.items, kept] } } };
}

/** The id of the stored message a chat item comes from ("<id>:<n>"), or null for an item of none. */
export function messageOf(item: ChatItem): number | null {
  const m = /^(\d+):/.exec(item.id);
  return m ? Number(m[1]) : null;
}

/** Text without the white space the program trims from a message's ends. */
const trimmed = (s: string) => s.replace(/^[\s\u0085]+|[\s\u0085]+$/g, "");

/**
 * Whether the human item is the message whose words are `words`: the
 * program keeps a message's words trimmed, followed by a block for each
 * file sent with it.
 */
export function saysWords(item: ChatItem, words: string): boolean {
  const w = trimmed(words);
  return trimmed(item.text) === w || item.text.startsWith(w + "\n\n[Attached ");
}

/**
 * The marks left once the human items among `items` are taken: each takes
 * the oldest mark of its own words that was made before it was stored, and
 * never another message's. An item seen again (an event, then a read of the
 * chat) takes nothing the second time: the marks left of the same words are
 * of messages stored after it.
 */
export function takeMarks(marks: readonly Waiting[], items: readonly ChatItem[]): Waiting[] {
  let left = marks as Waiting[];
  for (const item of items) {
    if (item.kind !== "human" || left.length === 0) continue;
    const id = messageOf(item);
    if (id === null) continue;
    const at = left.findIndex((w) => id > w.after && saysWords(item, w.text));
    if (at < 0) continue;
    const words = trimmed(left[at].text);
    left = left.filter((_, i) => i !== at).map((w) => (w.after < id && trimmed(w.text) === words ? { ...w, after: id } : w));
  }
  return left;
}

/** The stand-in kept by `endStream`, as opposed to a stored stopped reply. */
function isPlaceholder(item: ChatItem): boolean {
  return item.kind === STOPPED_KIND && item.id.startsWith(STOPPED_KIND + ":");
}

export function reduceEvent(state: EventState, ev: VorlenEvent, ctx: ReduceContext): Reduced {
  const snap = state.snap;
  switch (ev.type) {
    case "agent_state": {
      // A reply is written only while its agent thinks.
      const ended = ev.state !== "thinking" ? endStream(state, ev.agent_id) : {};
      if (!snap) return { patch: ended, effects: [] };
      return {
        patch: {
          ...ended,
          snap: withAgent(snap, ev.agent_id, (a) => ({
            ...a,
            state: ev.state,
            state_label: ev.label,
            activity: ev.activity,
            task_id: ev.task_id,
          })),
        },
        effects: [],
      };
    }

    case "chat": {
      // Each message of the human's that arrives is one the agent has taken:
      // the mark of its words goes.
      const queue = state.waiting[ev.agent_id] ?? [];
      const left = takeMarks(queue, ev.items);
      const waiting: Partial<EventState> = left !== queue ? { waiting: { ...state.waiting, [ev.agent_id]: left } } : {};
      const held = state.chats[ev.agent_id];
      if (!held) return { patch: waiting, effects: [] };
      // So do the kept messages now stored.
      const keptLeft = held.kept ? takeKept(held.kept, ev.items) : undefined;
      const chat = keptLeft && keptLeft !== held.kept ? withKept(held, keptLeft) : held;
      if (chat !== held) waiting.chats = { ...state.chats, [ev.agent_id]: chat };
      if (chat.sessionId !== ev.session_id) return { patch: waiting, effects: [{ kind: "loadChat", agentId: ev.agent_id }] };
      const seen = new Set(chat.items.map((i) => i.id));
      const fresh: ChatItem[] = [];
      for (const item of ev.items) {
        if (seen.has(item.id)) continue;
        seen.add(item.id);
        fresh.push(item);
      }
      if (fresh.length === 0) return { patch: waiting, effects: [] };
      // A stored stopped reply ends its stream and takes the place of the
      // placeholder kept when the stream's end was missed.
      const stored = fresh.some((i) => i.kind === STOPPED_KIND);
      const kept = stored ? chat.items.filter((i) => !isPlaceholder(i)) : chat.items;
      const streams: Partial<EventState> = {};
      if (stored && ev.agent_id in state.streams) {
        streams.streams = { ...state.streams };
        delete streams.streams[ev.agent_id];
      }
      return { patch: { ...waiting, ...streams, chats: { ...state.chats, [ev.agent_id]: { ...chat, items: [...kept, ...fresh] } } }, effects: [] };
    }

    case "stream":
      // The text is the whole reply so far, so the entry is replaced, never appended to.
      return { patch: { streams: { ...state.streams, [ev.agent_id]: { sessionId: ev.session_id, text: ev.text } } }, effects: [] };

    case "stream_end": {
      if (!(ev.agent_id in state.streams)) return nothing;
      const streams = { ...state.streams };
      delete streams[ev.agent_id];
      return { patch: { streams }, effects: [] };
    }

    case "ribbon": {
      const kept = state.ribbons.filter((r) => ctx.now - r.t0 <= RIBBON_LIFE_MS);
      return { patch: { ribbons: [...kept, { key: ctx.nextRibbonKey(), from: ev.from, to: ev.to, kind: ev.kind, t0: ctx.now }] }, effects: [] };
    }

    case "spend":
      if (!snap) return nothing;
      return {
        patch: {
          snap: { ...withAgent(snap, ev.agent_id, (a) => ({ ...a, spend: ev.spend })), today: ev.today, budget: ev.budget, last_call: ev.call },
          spendFlash: ctx.now,
        },
        effects: [],
      };

    case "petitions":
      if (!snap) return nothing;
      return { patch: { snap: { ...snap, petitions: ev.open } }, effects: [] };

    case "run": {
      // Stopping everything drops the messages still waiting, those the
      // program kept among them.
      const dropped: Partial<EventState> = ev.stopped && Object.keys(state.waiting).length > 0 ? { waiting: {} } : {};
      if (ev.stopped && Object.values(state.chats).some((c) => c.kept)) {
        dropped.chats = Object.fromEntries(Object.entries(state.chats).map(([id, c]) => [id, c.kept ? withKept(c, []) : c]));
      }
      if (!snap) return { patch: dropped, effects: [] };
      return { patch: { ...dropped, snap: { ...snap, busy: ev.busy, stopped: ev.stopped, halted: ev.halted } }, effects: [] };
    }

    case "budget":
      if (!snap) return nothing;
      return { patch: { snap: { ...snap, today: ev.today, budget: ev.budget, halted: ev.halted } }, effects: [] };

    case "library":
      return { patch: { libraryVersion: state.libraryVersion + 1 }, effects: [{ kind: "refresh" }] };

    case "notes":
      return { patch: { notesVersion: { ...state.notesVersion, [ev.agent_id]: (state.notesVersion[ev.agent_id] ?? 0) + 1 } }, effects: [] };

    case "session": {
      const waiting = { ...state.waiting };
      delete waiting[ev.agent_id];
      return { patch: ev.agent_id in state.waiting ? { waiting } : {}, effects: [{ kind: "loadChat", agentId: ev.agent_id }, { kind: "refresh" }] };
    }

    case "reloaded": {
      const effects: Effect[] = [{ kind: "refresh", shared: true }];
      if (state.selected !== null) effects.push({ kind: "loadChat", agentId: state.selected, shared: true });
      return { patch: { chats: {} }, effects };
    }

    case "devices":
      return { patch: { devicesVersion: state.devicesVersion + 1 }, effects: [] };

    case "notice":
      return { patch: {}, effects: [{ kind: "toast", text: ev.text }] };

    case "terminal":
      return { patch: {}, effects: [{ kind: "terminal", line: ev.line }] };

    case "agents":
    case "roads":
    case "settings":
      return { patch: {}, effects: [{ kind: "refresh" }] };

    default:
      return nothing;
  }
}
