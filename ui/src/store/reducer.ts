// How one back-end event changes the interface's state. A pure function:
// it returns the members to replace and the effects to run (reload a chat,
// schedule a fresh snapshot, show a toast, hand a terminal line on), and the
// store carries them out. Events that change the snapshot are ignored while
// none is held; the first snapshot brings everything anyway.

import type { AgentStatus, ChatItem, Snapshot, TermLine, VorlenEvent } from "../types";

export interface ChatState {
  sessionId: number;
  items: ChatItem[];
}

export interface StreamState {
  sessionId: number;
  text: string;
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
  ribbons: Ribbon[];
  notesVersion: Record<number, number>;
  libraryVersion: number;
  devicesVersion: number;
  spendFlash: number;
}

export type Effect =
  | { kind: "refresh" }
  | { kind: "loadChat"; agentId: number }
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

/** Ribbons older than this are dropped when the next one comes. */
export const RIBBON_LIFE_MS = 4_000;

const nothing: Reduced = { patch: {}, effects: [] };

function withAgent(snap: Snapshot, agentId: number, change: (a: AgentStatus) => AgentStatus): Snapshot {
  return { ...snap, agents: snap.agents.map((a) => (a.id === agentId ? change(a) : a)) };
}

export function reduceEvent(state: EventState, ev: VorlenEvent, ctx: ReduceContext): Reduced {
  const snap = state.snap;
  switch (ev.type) {
    case "agent_state":
      if (!snap) return nothing;
      return {
        patch: {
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

    case "chat": {
      const chat = state.chats[ev.agent_id];
      if (!chat) return nothing;
      if (chat.sessionId !== ev.session_id) return { patch: {}, effects: [{ kind: "loadChat", agentId: ev.agent_id }] };
      const seen = new Set(chat.items.map((i) => i.id));
      const fresh: ChatItem[] = [];
      for (const item of ev.items) {
        if (seen.has(item.id)) continue;
        seen.add(item.id);
        fresh.push(item);
      }
      if (fresh.length === 0) return nothing;
      return { patch: { chats: { ...state.chats, [ev.agent_id]: { sessionId: chat.sessionId, items: [...chat.items, ...fresh] } } }, effects: [] };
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

    case "run":
      if (!snap) return nothing;
      return { patch: { snap: { ...snap, busy: ev.busy, stopped: ev.stopped, halted: ev.halted } }, effects: [] };

    case "budget":
      if (!snap) return nothing;
      return { patch: { snap: { ...snap, today: ev.today, budget: ev.budget, halted: ev.halted } }, effects: [] };

    case "library":
      return { patch: { libraryVersion: state.libraryVersion + 1 }, effects: [{ kind: "refresh" }] };

    case "notes":
      return { patch: { notesVersion: { ...state.notesVersion, [ev.agent_id]: (state.notesVersion[ev.agent_id] ?? 0) + 1 } }, effects: [] };

    case "session":
      return { patch: {}, effects: [{ kind: "loadChat", agentId: ev.agent_id }, { kind: "refresh" }] };

    case "reloaded": {
      const effects: Effect[] = [{ kind: "refresh" }];
      if (state.selected !== null) effects.push({ kind: "loadChat", agentId: state.selected });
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
