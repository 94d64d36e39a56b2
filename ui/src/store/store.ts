// The interface's one store: the last snapshot and the state every panel
// shares. Built as a plain zustand store over injected dependencies (how to
// send operations, hear events and read the clock), so that the same code
// runs in the page and in tests; `useVorlen` is the page's React hook.

import { createStore, type StoreApi } from "zustand/vanilla";
import type { AgentStatus, ChatItem, Req, Snapshot, TermLine, VorlenEvent } from "../types";
import { chatOf, messageOf, reduceEvent, takeMarks, type ChatPart, type ChatState, type Effect, type EventState, type Ribbon, type StreamState } from "./reducer";
import { loadEarlierPart } from "./paging";

export type CameraMode = "vorlen" | "follow" | "realm";

/**
 * What the question dialog's answer leads to: nothing (the dialog closes),
 * a text (an error: the dialog stays open and shows it), or a promise of
 * either; a promise that fails shows its error in the dialog too.
 */
export type AskOutcome = void | string | null | Promise<void | string | null | unknown>;

export interface AskDialog {
  /** Tells one question from the next, so that an answer that asks again keeps the new question open. */
  id: number;
  title: string;
  label: string;
  value: string;
  onOk: (text: string) => AskOutcome;
}

export interface VorlenState extends EventState {
  error: string | null;
  camera: CameraMode;
  cameraNonce: number;
  building: Record<number, number>;
  replyText: string;
  pendingLink: string | null;
  tutorialOpen: boolean;
  tutorialShort: boolean;
  rightTab: string;
  modal: AskDialog | null;
  toast: string | null;
  zoomedOut: boolean;

  init(): Promise<void>;
  /**
   * Reads the snapshot. With `shared`, a read already under way serves
   * instead of a second one: for callers that want the snapshot as it is
   * after a sign-in, not after a change they just made or heard of.
   */
  refresh(shared?: boolean): Promise<void>;
  scheduleRefresh(): void;
  select(agentId: number | null): void;
  setCamera(mode: CameraMode): void;
  /** Reads the agent's chat; with `shared`, a read of it already under way serves (see refresh). */
  loadChat(agentId: number, shared?: boolean): Promise<void>;
  /**
   * Puts the part of the agent's chat before the oldest message held in
   * place; whether anything came in above what was held.
   */
  loadEarlier(agentId: number): Promise<boolean>;
  mayor(): AgentStatus | null;
  agent(agentId: number): AgentStatus | null;
  say(text: string): Promise<unknown>;
  /**
   * Shows a message of the human's in `agentId`'s chat as waiting, with the
   * names of its files, until its chat shows it; the result takes it back.
   */
  addWaiting(agentId: number, text: string, files?: readonly string[]): () => void;
  setToast(text: string): void;
  ask(title: string, label: string, value: string, onOk: (text: string) => AskOutcome): void;
  /** Closes the question dialog; with an id, only while that question is the one open. */
  closeAsk(id?: number): void;
  set(patch: Partial<VorlenState>): void;
  onTerminal(listener: (line: TermLine) => void): () => void;
  apply(ev: VorlenEvent): void;
}

export interface StoreDeps {
  request<T = unknown>(req: Req): Promise<T>;
  subscribe(listener: (ev: VorlenEvent) => void): () => void;
  /** The page's monotonic clock in milliseconds. */
  now(): number;
  /** Put the theme on the page root (`data-theme`). */
  setTheme(theme: string): void;
  /** A snapshot was read: the page talks to the village it names. */
  snapshotCame?(snap: Snapshot): void;
  /** The program said everything may have changed ("reloaded"): which village it serves too, until the next snapshot. */
  reloaded?(): void;
}

export const TOAST_MS = 4_200;
export const REFRESH_DELAY_MS = 60;
export const INIT_RETRY_MS = 2_000;

export type VorlenStore = StoreApi<VorlenState>;

function errorMessage(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

export function createVorlenStore(deps: StoreDeps): VorlenStore {
  let subscribed = false;
  let ribbonKey = 0;
  let refreshTimer: ReturnType<typeof setTimeout> | null = null;
  let toastTimer: ReturnType<typeof setTimeout> | null = null;
  let askId = 0;
  let waitingKey = 0;
  // The newest stored message seen in any chat: a message sent from now on
  // is stored after it (see Waiting.after).
  let newest = 0;
  const noteSeen = (items: readonly ChatItem[]) => {
    for (const i of items) newest = Math.max(newest, messageOf(i) ?? 0);
  };
  const terminalListeners = new Set<(line: TermLine) => void>();
  // The reads under way. A read that is still waiting for the connection,
  // or was lost with a socket and goes again on the next, is answered after
  // the sign-in that a "reloaded" tells of: it serves whoever wants what a
  // sign-in reads, so that a sign-in on a slow link is followed by one
  // snapshot and one chat, not one of each for every part of the page.
  let snapshotRead: Promise<void> | null = null;
  const chatReads = new Map<number, Promise<void>>();
  // A snapshot that was asked for before the one shown last is not shown.
  let snapshotsAsked = 0;
  let snapshotShown = 0;

  return createStore<VorlenState>()((set, get) => {
    const currentAgents = (snap: Snapshot) => snap.agents.filter((a) => a.vorlen_id === snap.current_vorlen);
    const mayorOf = (snap: Snapshot | null) => (snap ? currentAgents(snap).find((a) => a.is_mayor) ?? null : null);

    /** Shows a snapshot that came: new agents start building, and the selection stays in the settlement shown. */
    const showSnapshot = (snap: Snapshot) => {
      const prev = get().snap;
      let building = get().building;
      if (prev) {
        const known = new Set(prev.agents.map((a) => a.id));
        const now = deps.now();
        const fresh = snap.agents.filter((a) => !known.has(a.id));
        if (fresh.length > 0) {
          building = { ...building };
          for (const a of fresh) building[a.id] = now;
        }
      }
      deps.setTheme(snap.settings?.theme ?? "");
      const patch: Partial<VorlenState> = { snap, error: null, building };
      const selected = get().selected;
      const moved = !prev || prev.current_vorlen !== snap.current_vorlen;
      const stray = selected !== null && !currentAgents(snap).some((a) => a.id === selected);
      if (moved || stray) patch.selected = mayorOf(snap)?.id ?? null;
      set(patch);
      deps.snapshotCame?.(snap);
    };

    const run = (effects: Effect[]) => {
      for (const e of effects) {
        switch (e.kind) {
          case "refresh":
            if (e.shared) get().refresh(true).catch(() => {});
            else get().scheduleRefresh();
            break;
          case "loadChat":
            // A chat that cannot be read again is not left showing what it
            // was: it is dropped, and the chat view reads it anew and says
            // why when that fails too.
            get().loadChat(e.agentId, e.shared === true).catch(() => {
              const chats = { ...get().chats };
              delete chats[e.agentId];
              set({ chats });
            });
            break;
          case "toast":
            get().setToast(e.text);
            break;
          case "terminal":
            for (const l of [...terminalListeners]) l(e.line);
            break;
        }
      }
    };

    return {
      snap: null,
      error: null,
      selected: null,
      camera: "vorlen",
      cameraNonce: 0,
      chats: {} as Record<number, ChatState>,
      ribbons: [] as Ribbon[],
      building: {},
      notesVersion: {},
      libraryVersion: 0,
      devicesVersion: 0,
      spendFlash: 0,
      replyText: "",
      streams: {} as Record<number, StreamState>,
      waiting: {},
      pendingLink: null,
      tutorialOpen: false,
      tutorialShort: false,
      rightTab: "chat",
      modal: null,
      toast: null,
      zoomedOut: false,

      async init() {
        if (!subscribed) {
          subscribed = true;
          deps.subscribe((ev) => get().apply(ev));
        }
        try {
          await get().refresh(true);
        } catch (err) {
          set({ error: errorMessage(err) });
          setTimeout(() => void get().init(), INIT_RETRY_MS);
          return;
        }
        const m = get().mayor();
        if (m) get().select(m.id);
      },

      refresh(shared = false) {
        if (shared && snapshotRead) return snapshotRead;
        const asked = ++snapshotsAsked;
        const read = deps.request<Snapshot>({ op: "snapshot" }).then((snap) => {
          if (asked < snapshotShown) return;
          snapshotShown = asked;
          showSnapshot(snap);
        });
        snapshotRead = read;
        const done = () => {
          if (snapshotRead === read) snapshotRead = null;
        };
        read.then(done, done);
        return read;
      },

      scheduleRefresh() {
        if (refreshTimer) return;
        refreshTimer = setTimeout(() => {
          refreshTimer = null;
          get().refresh().catch(() => {});
        }, REFRESH_DELAY_MS);
      },

      select(agentId) {
        set({ selected: agentId, camera: agentId === null ? "vorlen" : "follow", cameraNonce: get().cameraNonce + 1 });
        if (agentId !== null) get().loadChat(agentId, true).catch(() => {});
      },

      setCamera(mode) {
        set({ camera: mode, cameraNonce: get().cameraNonce + 1 });
      },

      loadChat(agentId, shared = false) {
        const under = chatReads.get(agentId);
        if (shared && under) return under;
        const read = deps.request<ChatPart>({ op: "chat", agent_id: agentId }).then((r) => {
          // The chat shows what the agent has taken, also when the events
          // that told of it went to a socket that is gone: its marks go.
          const marks = get().waiting[agentId] ?? [];
          const left = takeMarks(marks, r.items);
          set({ chats: { ...get().chats, [agentId]: chatOf(r) }, ...(left !== marks ? { waiting: { ...get().waiting, [agentId]: left } } : {}) });
          noteSeen(r.items);
        });
        chatReads.set(agentId, read);
        const done = () => {
          if (chatReads.get(agentId) === read) chatReads.delete(agentId);
        };
        read.then(done, done);
        return read;
      },


      loadEarlier(agentId) {
        return loadEarlierPart(
          async (req) => {
            const r = await deps.request<ChatPart>(req);
            // A part read back can hold a message still marked as waiting.
            noteSeen(Array.isArray(r.items) ? r.items : []);
            return r;
          },
          agentId,
          () => get().chats[agentId],
          (next) => set({ chats: { ...get().chats, [agentId]: next } }),
        );
      },

      mayor() {
        return mayorOf(get().snap);
      },

      agent(agentId) {
        return get().snap?.agents.find((a) => a.id === agentId) ?? null;
      },

      say(text) {
        const target = get().selected ?? get().mayor()?.id ?? null;
        return deps.request({ op: "say", agent_id: target, text });
      },

      addWaiting(agentId, text, files) {
        const key = ++waitingKey;
        const w = get().waiting;
        const mark = { key, text, after: newest, ...(files && files.length > 0 ? { files: [...files] } : {}) };
        set({ waiting: { ...w, [agentId]: [...(w[agentId] ?? []), mark] } });
        return () => {
          const now = get().waiting;
          const list = now[agentId];
          if (list?.some((x) => x.key === key)) set({ waiting: { ...now, [agentId]: list.filter((x) => x.key !== key) } });
        };
      },

      setToast(text) {
        if (toastTimer) clearTimeout(toastTimer);
        toastTimer = null;
        if (!text) {
          set({ toast: null });
          return;
        }
        set({ toast: text });
        toastTimer = setTimeout(() => {
          toastTimer = null;
          set({ toast: null });
        }, TOAST_MS);
      },

      ask(title, label, value, onOk) {
        set({ modal: { id: ++askId, title, label, value, onOk } });
      },

      closeAsk(id) {
        if (id === undefined || get().modal?.id === id) set({ modal: null });
      },

      set(patch) {
        set(patch);
      },

      onTerminal(listener) {
        terminalListeners.add(listener);
        return () => {
          terminalListeners.delete(listener);
        };
      },

      apply(ev) {
        if (ev.type === "reloaded") deps.reloaded?.();
        const { patch, effects } = reduceEvent(get(), ev, { now: deps.now(), nextRibbonKey: () => ++ribbonKey });
        if (Object.keys(patch).length > 0) set(patch);
        if (ev.type === "chat") noteSeen(ev.items);
        run(effects);
      },
    };
  });
}
