// The page's one outbox (outbox.ts) for a page connected through the
// bridge, and what its chats show of it. The desktop window, one process
// with the program, sends straight away and has none.

import { useStore } from "zustand";
import { createStore } from "zustand/vanilla";
import { hostInfo, linkStore, request, villageStore } from "../connection";
import { store } from "../store";
import { newKey, Outbox, OUTBOX_KEY, type HeldSay } from "./outbox";

export interface OutboxView {
  items: HeldSay[];
  sending: string | null;
}

export const outboxView = createStore<OutboxView>(() => ({ items: [], sending: null }));

export function useOutbox<T>(pick: (v: OutboxView) => T): T {
  return useStore(outboxView, pick);
}

/** The browser's local storage, answering nothing where it is forbidden. */
export const pageStorage = {
  getItem: (k: string) => {
    try {
      return localStorage.getItem(k);
    } catch {
      return null;
    }
  },
  setItem: (k: string, v: string) => localStorage.setItem(k, v),
};

let outbox: Outbox | null = null;
let handBack: ((item: HeldSay, reason: string) => boolean) | null = null;

/** Who keeps, for the person, a held message whose chat ended (the composer's kept messages). */
export function setHandBack(take: (item: HeldSay, reason: string) => boolean): void {
  handBack = take;
}

/** The page's outbox, started on first use; null in the desktop window. */
export function pageOutbox(): Outbox | null {
  if (hostInfo().desktop) return null;
  if (outbox) return outbox;
  const show = () => outboxView.setState({ items: ob.held(), sending: ob.sending });
  const ob = new Outbox({
    storage: pageStorage,
    connected: () => linkStore.getState().connected,
    village: () => villageStore.getState().identity,
    typedIn: () => villageStore.getState().last,
    // Only on the socket whose snapshot named the village.
    request: (req) => request(req, villageStore.getState().signIn),
    waiting: (agentId, text) => store().addWaiting(agentId, text),
    changed: show,
    newKey: () => newKey(),
    ended: (item, reason) => handBack?.(item, reason) ?? false,
  });
  outbox = ob;
  // Another tab held, sent or cancelled a message.
  window.addEventListener("storage", (e) => {
    if (e.key === OUTBOX_KEY || e.key === null) show();
  });
  // Once a sign-in's snapshot names the village, what waits for it goes,
  // whichever tab or earlier page held it.
  villageStore.subscribe((now, before) => {
    if (now.identity !== null && (now.identity !== before.identity || now.signIn !== before.signIn)) void ob.flush();
    show();
  });
  show();
  if (villageStore.getState().identity !== null) void ob.flush();
  return ob;
}
