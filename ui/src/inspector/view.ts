// What the inspector shows besides an agent: the library, selected by the
// /library command. Any new selection (a cottage clicked, an agent chosen)
// turns back to agents.

import { useStore } from "zustand";
import { createStore } from "zustand/vanilla";
import { vorlenStore } from "../store";

export const inspectorView = createStore<{ library: boolean }>(() => ({ library: false }));

export function showLibrary(): void {
  inspectorView.setState({ library: true });
}

export function hideLibrary(): void {
  inspectorView.setState({ library: false });
}

vorlenStore.subscribe((s, prev) => {
  if (s.cameraNonce !== prev.cameraNonce && s.selected !== null) hideLibrary();
});

export function useLibraryShown(): boolean {
  return useStore(inspectorView, (s) => s.library);
}
