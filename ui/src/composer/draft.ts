// The composer's draft, shared by every composer on the page (the wide
// layout shows one under the village and one under the chat): the typed
// text and the chosen files.

import { useStore } from "zustand";
import { createStore } from "zustand/vanilla";

export interface Draft {
  text: string;
  files: File[];
}

export const draftStore = createStore<Draft>(() => ({ text: "", files: [] }));

export function useDraft<T>(selector: (d: Draft) => T): T {
  return useStore(draftStore, selector);
}

export function setDraftText(text: string): void {
  draftStore.setState({ text });
}
