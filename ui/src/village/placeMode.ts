// The placing mode lives with the page, not with the drawing: the village
// view is built only once its tab is opened and let go a while after the tab
// is left, and a request to place something (from the shop, a new agent's
// dialog, the composer) must not be lost meanwhile. The page follows the
// window events and the snapshots here from its start; the view shows the
// mode whenever it is drawn. Nothing here loads the 3D code.

import { useSyncExternalStore } from "react";
import { request } from "../connection";
import { vorlenStore } from "../store";
import type { Snapshot } from "../types";
import { autoConstruction, modeAfterSnapshot, TERRAIN_ZONES, type PlaceMode } from "./place";

let mode: PlaceMode | null = null;
const listeners = new Set<() => void>();
let prevSnap: Snapshot | null = null;
/** Construction projects that opened their mode once (a "cancel" is kept). */
const opened = new Set<string>();

export function placeMode(): PlaceMode | null {
  return mode;
}

export function setPlaceMode(next: PlaceMode | null): void {
  if (next === mode) return;
  mode = next;
  for (const l of [...listeners]) l();
}

function subscribe(l: () => void): () => void {
  listeners.add(l);
  return () => {
    listeners.delete(l);
  };
}

export function usePlaceMode(): PlaceMode | null {
  return useSyncExternalStore(subscribe, placeMode, placeMode);
}

/**
 * A new snapshot: a mode whose settlement changed or whose subject left
 * ends; a new construction project opens its mode once.
 */
export function placeModeAfterSnapshot(snap: Snapshot): void {
  const before = prevSnap;
  prevSnap = snap;
  const kept = modeAfterSnapshot(mode, before, snap);
  if (kept) return setPlaceMode(kept);
  const key = autoConstruction(snap, opened);
  if (key) {
    opened.add(key);
    return setPlaceMode({ kind: "construction" });
  }
  setPlaceMode(null);
}

/** The mode a window event asks for, or null when the event names nothing usable. */
export function modeOfEvent(name: string, detail: unknown): PlaceMode | null {
  const d = (typeof detail === "object" && detail !== null ? detail : {}) as Record<string, unknown>;
  switch (name) {
    case "dunmir-place-construction":
      return { kind: "construction" };
    case "dunmir-place-cottage": {
      const id = Number(d.agentId);
      return Number.isInteger(id) ? { kind: "cottage", agentId: id } : null;
    }
    case "dunmir-move-placement": {
      const id = Number(d.placementId);
      return Number.isInteger(id) ? { kind: "move", placementId: id } : null;
    }
    case "dunmir-place-existing":
      return typeof d.thing === "string" ? { kind: "existing", thing: d.thing, agentId: typeof d.agent_id === "number" ? d.agent_id : null } : null;
    default:
      return null;
  }
}

const EVENTS = ["dunmir-place-construction", "dunmir-place-cottage", "dunmir-move-placement", "dunmir-place-existing"];

/**
 * Follows the placing requests and the snapshots for the page's life, and
 * tells the back end once which zones nothing may stand on; a stop.
 */
export function followPlacing(): () => void {
  const onEvent = (e: Event) => {
    const m = modeOfEvent(e.type, (e as CustomEvent).detail);
    if (m) setPlaceMode(m);
  };
  for (const name of EVENTS) window.addEventListener(name, onEvent);
  let zonesSent = false;
  const onSnap = (snap: Snapshot | null) => {
    if (!snap) return;
    if (!zonesSent) {
      zonesSent = true;
      request({ op: "set_terrain_zones", zones: TERRAIN_ZONES }).catch(() => {});
    }
    placeModeAfterSnapshot(snap);
  };
  onSnap(vorlenStore.getState().snap);
  const stop = vorlenStore.subscribe((s, before) => {
    if (s.snap !== before.snap) onSnap(s.snap);
  });
  return () => {
    stop();
    for (const name of EVENTS) window.removeEventListener(name, onEvent);
  };
}
