// Sending from the settings panel: each control sends only its own members
// of the settings, and says what happened in the back end's own words.

import { useEffect, useState } from "react";
import { act } from "../chat/act";
import { errorText, request } from "../connection";
import { store } from "../store";
import type { Req } from "../types";

export const NOTED = "Noted in the settings file.";

/**
 * Sends one operation as every panel does (see `act`): its answer goes to
 * `then`, a failure shows beside `where` (a field saved as it loses focus
 * names itself), else beside the control used when it began.
 */
export const send = act;

/** `save_settings` with one or two members; toasts `said` (or the usual note) once saved. */
export function saveSettings(patch: Record<string, unknown>, said: string = NOTED, where?: HTMLElement | null): Promise<boolean> {
  return send({ op: "save_settings", patch }, () => store().setToast(said), where);
}

/**
 * A list the section reads with one operation, read again whenever `deps`
 * change or `reload` is called; its failure is kept to show as it came.
 */
export function useLoad<T>(req: Req | null, deps: readonly unknown[]): { data: T | null; error: string | null; reload(): void } {
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [tick, setTick] = useState(0);
  useEffect(() => {
    if (!req) {
      setData(null);
      return;
    }
    let live = true;
    request<T>(req).then(
      (r) => live && (setData(r), setError(null)),
      (err) => live && setError(errorText(err)),
    );
    return () => {
      live = false;
    };
  }, [...deps, tick]);
  return { data, error, reload: () => setTick((t) => t + 1) };
}
