// How the shop sends its operations and polls. An action's button stays
// disabled while its operation is in flight and for a double click's time
// after it went out, so a double click cannot spend goods twice. A poll runs only while its part is unfolded and the page is
// visible, and waits for its answer before it schedules the next one: the
// maker's service can take up to 20 seconds, and overlapping polls would pile
// up until the bridge gives up on the page.

import { useCallback, useEffect, useRef, useState } from "react";
import { request } from "../connection";
import { store } from "../store";
import type { Req } from "../types";
import { ActionHolds } from "./logic";

const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

export interface Ops {
  busy: (key: string) => boolean;
  /** Sends `req` once (nothing while `key` is in flight); toasts `toast(answer)` or the error, then refreshes. */
  run: <T = unknown>(key: string, req: Req, toast?: (answer: T) => string | null) => Promise<T | undefined>;
}

export function useOps(): Ops {
  const [inFlight, setInFlight] = useState<Record<string, true>>({});
  const held = useRef(new ActionHolds());
  const run = useCallback(async <T,>(key: string, req: Req, toast?: (answer: T) => string | null): Promise<T | undefined> => {
    if (!held.current.take(key)) return undefined;
    setInFlight((s) => ({ ...s, [key]: true }));
    try {
      const answer = await request<T>(req);
      const text = toast?.(answer);
      if (text) store().setToast(text);
      return answer;
    } catch (e) {
      store().setToast(message(e));
      return undefined;
    } finally {
      store().scheduleRefresh();
      await new Promise((done) => setTimeout(done, held.current.remaining(key)));
      held.current.release(key);
      setInFlight((s) => {
        const next = { ...s };
        delete next[key];
        return next;
      });
    }
  }, []);
  return { busy: (key) => key in inFlight, run };
}

// One request of a kind on the wire at a time, even when a part re-subscribes
// while its previous poll is still waiting: the newcomer shares that answer.
const flying = new Map<string, Promise<unknown>>();

function shared<T>(req: Req): Promise<T> {
  const kind = JSON.stringify(req);
  let p = flying.get(kind);
  if (!p) {
    p = request<T>(req).finally(() => flying.delete(kind));
    flying.set(kind, p);
  }
  return p as Promise<T>;
}

function usePageVisible(): boolean {
  const [visible, setVisible] = useState(() => typeof document === "undefined" || document.visibilityState === "visible");
  useEffect(() => {
    const on = () => setVisible(document.visibilityState === "visible");
    document.addEventListener("visibilitychange", on);
    return () => document.removeEventListener("visibilitychange", on);
  }, []);
  return visible;
}

/**
 * Asks `req` now and, unless `everyMs` is 0, every `everyMs` after each answer while `active` and the
 * page is visible; one request at a time. Errors are kept for the part to show.
 */
export function usePoll<T>(req: Req | null, everyMs: number, active: boolean): { data: T | null; error: string | null; again: () => void } {
  const visible = usePageVisible();
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [nonce, setNonce] = useState(0);
  const key = req ? JSON.stringify(req) : "";
  useEffect(() => {
    if (!active || !visible || !key) return;
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const once = async () => {
      try {
        const answer = await shared<T>(JSON.parse(key) as Req);
        if (stopped) return;
        setData(answer);
        setError(null);
      } catch (e) {
        if (stopped) return;
        setError(message(e));
      }
      if (!stopped && everyMs > 0) timer = setTimeout(once, everyMs);
    };
    void once();
    return () => {
      stopped = true;
      if (timer) clearTimeout(timer);
    };
  }, [active, visible, key, everyMs, nonce]);
  return { data, error, again: () => setNonce((n) => n + 1) };
}
