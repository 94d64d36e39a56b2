// The page's store, wired to the real connection, and its React hook.

import { useStore } from "zustand";
import { request, snapshotVillage, subscribe, villageUnknown } from "../connection";
import { createVorlenStore, type VorlenState } from "./store";

export const vorlenStore = createVorlenStore({
  request,
  subscribe,
  now: () => performance.now(),
  setTheme: (theme) => {
    if (theme) document.documentElement.setAttribute("data-theme", theme);
  },
  snapshotCame: (snap) => snapshotVillage(snap.village_identity),
  reloaded: () => villageUnknown(),
});

/** A slice of the store; re-renders when that slice changes. */
export function useVorlen<T>(selector: (s: VorlenState) => T): T {
  return useStore(vorlenStore, selector);
}

export const store = () => vorlenStore.getState();
