// The village canvas draws on demand (see pace.ts). Each moving part of the
// scene tells, through `useDrawNeed`, what it needs from the coming frames;
// the pacer reads those needs after every frame and asks for the next one
// at once (something animates) or after an idle wait (slow idle motion),
// and draws one frame whenever what the scene is drawn from changes.

import { useFrame, useThree } from "@react-three/fiber";
import { useEffect, useMemo, useRef, type DependencyList, type MutableRefObject } from "react";
import { frameCost, idleDelay, neediest, type Need } from "./pace";

type NeedRef = MutableRefObject<() => Need>;

/** The needs of each canvas, by its store's getter (one per canvas). */
const needsOf = new WeakMap<object, Set<NeedRef>>();

function needsFor(key: object): Set<NeedRef> {
  let set = needsOf.get(key);
  if (!set) {
    set = new Set();
    needsOf.set(key, set);
  }
  return set;
}

/**
 * Tells the pacer what this part of the scene needs from the coming frames;
 * `need` is asked after every frame.
 */
export function useDrawNeed(need: () => Need): void {
  const ref = useRef(need);
  ref.current = need;
  const get = useThree((s) => s.get);
  const invalidate = useThree((s) => s.invalidate);
  useEffect(() => {
    const set = needsFor(get);
    set.add(ref);
    invalidate();
    return () => {
      set.delete(ref);
    };
  }, [get, invalidate]);
}

/** Window event that asks the view to draw every frame for `ms` (a capture of the view waits for frames). */
export const DRAW_EVENT = "dunmir-village-draw";

/**
 * Paces the canvas's frames. `changes` are what the scene is drawn from
 * outside three.js's own props (a new snapshot, the time of day, ...): a
 * change draws a frame.
 */
export function Pacer({ changes }: { changes: DependencyList }) {
  const get = useThree((s) => s.get);
  const invalidate = useThree((s) => s.invalidate);
  const frameloop = useThree((s) => s.frameloop);
  const costs = useRef<number[]>([]);
  const idle = useRef<ReturnType<typeof setTimeout> | null>(null);
  const drawUntil = useRef(0);

  useEffect(() => {
    invalidate();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [invalidate, frameloop, ...changes]);

  useEffect(() => {
    const on = (e: Event) => {
      const ms = Number(((e as CustomEvent).detail ?? {}).ms);
      if (!Number.isFinite(ms) || ms <= 0) return;
      drawUntil.current = Math.max(drawUntil.current, performance.now() + Math.min(ms, 60_000));
      invalidate();
    };
    window.addEventListener(DRAW_EVENT, on);
    return () => {
      window.removeEventListener(DRAW_EVENT, on);
      if (idle.current !== null) clearTimeout(idle.current);
      idle.current = null;
    };
  }, [invalidate]);

  // What a frame costs the page is timed from the first of its work to the
  // first task after it: the drawing and the browser's own work on the
  // frame (compositing the canvas, which a software renderer does on the
  // page's thread) count too. What comes next is settled then.
  const started = useRef<number | null>(null);
  const gl = useThree((s) => s.gl);
  const programs = useRef(0);
  const channel = useMemo(() => new MessageChannel(), []);
  useEffect(() => {
    channel.port1.onmessage = () => {
      const t0 = started.current;
      started.current = null;
      if (t0 === null) return;
      const now = performance.now();
      // A frame that compiled shaders (the first ones, a new kind of thing)
      // says nothing of what the next ones cost.
      const compiled = (gl.info.programs?.length ?? 0) !== programs.current;
      const cost = frameCost(costs.current, compiled ? Number.NaN : now - t0);
      const needs = [...needsFor(get)].map((r) => r.current());
      if (now < drawUntil.current) needs.push("full");
      const need = neediest(needs);
      if (need === "full") {
        invalidate();
      } else if (need === "idle" && idle.current === null) {
        idle.current = setTimeout(() => {
          idle.current = null;
          invalidate();
        }, idleDelay(cost));
      }
    };
    return () => {
      channel.port1.onmessage = null;
      channel.port1.close();
    };
  }, [channel, get, gl, invalidate]);

  useFrame(() => {
    if (started.current !== null) return;
    started.current = performance.now();
    programs.current = gl.info.programs?.length ?? 0;
    channel.port2.postMessage(null);
  }, -1000);

  return null;
}
