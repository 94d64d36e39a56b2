// Placing things on the map: the four modes, the check of a spot against
// the same footprint rules the back end applies, the hint line, the
// operation each mode sends, and "Keep my layout". The back end checks
// again; this check only spares a round trip, and a refusal from the back
// end is what the human reads.

import type { AgentStatus, Req, Snapshot } from "../types";
import { plotPosition, type KindSpot, type Pt } from "./layout";
import { placementsOf, spotsOf, thingName, type Placement } from "./logic";

export type PlaceMode =
  | { kind: "construction" }
  | { kind: "cottage"; agentId: number }
  | { kind: "move"; placementId: number }
  | { kind: "existing"; thing: string; agentId: number | null };

export const VILLAGE_RADIUS = 60;
export const OK_COLOUR = "#7fd36b";
export const BAD_COLOUR = "#d9534f";

export const TERRAIN_ZONES = [
  { kind: "the village square", x: 0, z: 0, r: 6 },
  { kind: "the marshy shore", x: 0, z: 48, r: 8 },
  { kind: "the steep bluff", x: -44, z: -38, r: 9 },
];

export interface Unplaced {
  thing: string;
  agent_id: number | null;
}

export const unplacedOf = (snap: Snapshot): Unplaced[] => (Array.isArray(snap.unplaced) ? (snap.unplaced as Unplaced[]) : []);

/**
 * The agents of the shown settlement made without a spot, whose cottage
 * waits for one (they do no work until it has one), oldest first. They are
 * not in `unplaced`, which lists an older village's things.
 */
export function cottagesToPlace(snap: Snapshot): AgentStatus[] {
  return snap.agents.filter((a) => a.vorlen_id === snap.current_vorlen && !a.is_mayor && !a.removed_at && a.placed === false).sort((a, b) => a.id - b.id);
}

/** The banner's text for new cottages still without a spot. */
export function newCottagesText(waiting: readonly AgentStatus[]): string {
  if (waiting.length === 1) return "@" + waiting[0].slug + "'s cottage needs a spot in the village before it can work.";
  return waiting.length + " new cottages need spots in the village before their agents can work.";
}

export function footprint(snap: Snapshot, thing: string): number {
  if (thing === "cottage") return 2;
  const kind = (snap.catalog ?? []).find((t) => t.id === thing)?.kind;
  switch (kind) {
    case "landmark":
      return 4;
    case "building":
    case "land":
      return 2.5;
    case "decoration":
      return 1;
    default:
      return 2;
  }
}

/** The thing a mode places, or null when its subject is gone from the snapshot. */
export function modeThing(snap: Snapshot, mode: PlaceMode): string | null {
  switch (mode.kind) {
    case "construction":
      return (snap.construction as { thing?: string } | null)?.thing ?? null;
    case "cottage":
      return snap.agents.some((a) => a.id === mode.agentId && a.vorlen_id === snap.current_vorlen) ? "cottage" : null;
    case "move":
      return placementsOf(snap).find((p) => p.id === mode.placementId)?.thing ?? null;
    case "existing":
      return mode.thing;
  }
}

function excepted(snap: Snapshot, mode: PlaceMode): number | null {
  if (mode.kind === "move") return mode.placementId;
  if (mode.kind === "cottage") return placementsOf(snap).find((p) => p.thing === "cottage" && p.agent_id === mode.agentId)?.id ?? null;
  if (mode.kind === "construction") return (snap.construction as { placement?: Placement | null } | null)?.placement?.id ?? null;
  return null;
}

/** Why a spot is refused for a mode, or null when it is free. */
export function spotRefusal(snap: Snapshot, mode: PlaceMode, p: Pt): string | null {
  const thing = modeThing(snap, mode);
  if (thing === null) return "nothing to place";
  const f = footprint(snap, thing);
  if (Math.hypot(p.x, p.z) + f > VILLAGE_RADIUS) return "outside the village";
  for (const z of TERRAIN_ZONES) if (Math.hypot(p.x - z.x, p.z - z.z) < z.r + f) return "on " + z.kind;
  const skip = excepted(snap, mode);
  for (const o of placementsOf(snap)) {
    if (o.vorlen_id !== snap.current_vorlen || o.id === skip) continue;
    if (Math.hypot(p.x - o.x, p.z - o.z) < footprint(snap, o.thing) + f) {
      return "too close to " + (o.thing === "cottage" ? "a cottage" : thingName(snap, o.thing));
    }
  }
  const self = mode.kind === "cottage" ? mode.agentId : mode.kind === "existing" ? mode.agentId : null;
  for (const u of unplacedOf(snap)) {
    if (u.thing !== "cottage" || u.agent_id === null || u.agent_id === self) continue;
    const a = snap.agents.find((x) => x.id === u.agent_id);
    if (!a) continue;
    if (Math.hypot(p.x - plotPosition(a.plot).x, p.z - plotPosition(a.plot).z) < 2 + f) return "on @" + a.slug + "'s cottage";
  }
  return null;
}

/** How the hint and toasts name what is being placed. */
export function placeName(snap: Snapshot, mode: PlaceMode): string {
  const agentId = mode.kind === "cottage" ? mode.agentId : mode.kind === "existing" ? mode.agentId : null;
  const thing = modeThing(snap, mode) ?? "";
  if (thing === "cottage") {
    const a = snap.agents.find((x) => x.id === agentId);
    if (a) return "@" + a.slug + "'s cottage";
  }
  if (mode.kind === "move") {
    const p = placementsOf(snap).find((x) => x.id === mode.placementId);
    const a = p?.agent_id != null ? snap.agents.find((x) => x.id === p.agent_id) : undefined;
    if (p?.thing === "cottage" && a) return "@" + a.slug + "'s cottage";
  }
  return thingName(snap, thing);
}

/** The hint line over the map while a mode is on. */
export function hintLine(snap: Snapshot, mode: PlaceMode, refusal: string | null, busy: boolean): string {
  const name = placeName(snap, mode);
  if (busy) return "Placing " + name + "…";
  let text: string;
  const hasPlacement = mode.kind === "cottage" && placementsOf(snap).some((p) => p.thing === "cottage" && p.agent_id === mode.agentId);
  if (mode.kind === "construction") text = "Choose a clear spot for the " + name;
  else if (mode.kind === "move" || hasPlacement) text = "Choose a new spot for " + name;
  else text = "Choose a clear spot for " + name;
  const left = mode.kind === "existing" ? unplacedOf(snap).length : mode.kind === "cottage" && !hasPlacement ? cottagesToPlace(snap).length : 0;
  if (left > 1) text += " (" + left + " left)";
  if (refusal) text += " · can't go here: " + refusal;
  return text;
}

/** The operation a click on a free spot sends. */
export function placeRequest(mode: PlaceMode, p: Pt): Req {
  const at = { x: p.x, z: p.z, rot: 0 };
  switch (mode.kind) {
    case "construction":
      return { op: "place_construction", ...at };
    case "cottage":
      return { op: "place_cottage", agent_id: mode.agentId, ...at };
    case "move":
      return { op: "relocate", placement_id: mode.placementId, ...at };
    case "existing":
      return { op: "place_existing", spots: [{ thing: mode.thing, agent_id: mode.agentId, ...at }] };
  }
}

/** What follows a successful placement: the next mode (or none) and the toast. */
export function afterPlaced(mode: PlaceMode, fresh: Snapshot): { next: PlaceMode | null; toast: string } {
  const nextOne = "Placed. Now choose a spot for the next one.";
  const left = unplacedOf(fresh);
  if (mode.kind === "existing" && left.length > 0) {
    return { next: { kind: "existing", thing: left[0].thing, agentId: left[0].agent_id }, toast: nextOne };
  }
  // New agents made one after another each wait for a spot: the next one
  // is offered at once, so that none is left without a way to work.
  if (mode.kind === "cottage" || mode.kind === "existing") {
    const waiting = cottagesToPlace(fresh).find((a) => mode.kind !== "cottage" || a.id !== mode.agentId);
    if (waiting) return { next: { kind: "cottage", agentId: waiting.id }, toast: nextOne };
  }
  return { next: null, toast: "Placed. You can move it again any time." };
}

/** The banner's text for a village from before placements existed. */
export function bannerText(count: number): string {
  return count + " cottage" + (count === 1 ? " or building needs a map location." : "s or buildings need map locations.");
}

/** "Keep my layout": a spot for each unplaced entry, in list order. `spots`
 * are the current settlement's default spots (laid out when not given). */
export function keepLayoutSpots(
  snap: Snapshot,
  spots: readonly KindSpot[] = spotsOf(snap, snap.current_vorlen),
): { thing: string; agent_id: number | null; x: number; z: number; rot: number }[] {
  const out: { thing: string; agent_id: number | null; x: number; z: number; rot: number }[] = [];
  unplacedOf(snap).forEach((u, index) => {
    if (u.thing === "cottage") {
      const a = snap.agents.find((x) => x.id === u.agent_id);
      if (!a) return;
      const p = plotPosition(a.is_mayor ? 0 : a.plot);
      out.push({ thing: "cottage", agent_id: a.id, x: p.x, z: p.z, rot: p.rot });
      return;
    }
    const s = spots.find((x) => x.kind === u.thing);
    if (!s) return;
    out.push({ thing: u.thing, agent_id: u.agent_id, x: s.x + 4 * (index % 2), z: s.z + 4 * Math.floor(index / 2), rot: s.rot });
  });
  return out;
}

/** The mode a change of snapshot leaves: none when the settlement changed or its subject left. */
export function modeAfterSnapshot(mode: PlaceMode | null, prev: Snapshot | null, fresh: Snapshot): PlaceMode | null {
  if (!mode) return null;
  if (prev && prev.current_vorlen !== fresh.current_vorlen) return null;
  if (modeThing(fresh, mode) === null) return null;
  if (mode.kind === "existing" && !unplacedOf(fresh).some((u) => u.thing === mode.thing && (mode.thing !== "cottage" || u.agent_id === mode.agentId))) {
    return null;
  }
  return mode;
}

/** The construction project that should open its mode by itself: a project
 * without a placement that has not opened it before (a "cancel" is kept). */
export function autoConstruction(snap: Snapshot, opened: ReadonlySet<string>): string | null {
  const c = snap.construction as { thing?: string; plan_id?: number | null; placement?: unknown } | null;
  if (!c || !c.thing || c.placement) return null;
  const key = `${snap.current_vorlen}:${c.thing}:${c.plan_id ?? ""}`;
  return opened.has(key) ? null : key;
}

/** A press that moved more than this many pixels is a drag: it neither places nor selects. */
export const DRAG_PIXELS = 5;
export function isDrag(down: { x: number; y: number } | null, up: { x: number; y: number }): boolean {
  return down !== null && Math.hypot(up.x - down.x, up.y - down.y) > DRAG_PIXELS;
}
