// The village view's decisions as plain functions: the light of the time of
// day, where the camera flies, the reduced drawing path, the caption and
// labels, and what the scene reads from the snapshot. The layout of a
// settlement is in layout.ts and the shared landscape in world.ts; this file
// gathers them with the rest, so that the components stay thin.

import type { AgentStatus, Snapshot, Thing, VorlenView } from "../types";
import { defaultSpots, plotPosition, type KindSpot, type Pt, type Spot } from "./layout";
import { castleSpot, landOf, roadPoints, type Origin, type RoadRec, type World } from "./world";

export * from "./layout";
export * from "./world";

// ---- time of day ---------------------------------------------------------------

/** The time of day in 0..1 for the `time_of_day` setting. */
export function timeOfDay(setting: string | undefined, epochMs: number, localHours: number): number {
  switch (setting) {
    case "day":
      return 0.45;
    case "night":
      return 0.93;
    case "quick":
      return (epochMs / 240_000) % 1;
    default:
      return (localHours / 24) % 1;
  }
}

export interface Sun {
  height: number;
  daylight: number;
  night: number;
  dir: [number, number, number];
}

const smooth = (x: number, e0: number, e1: number) => {
  const t = Math.min(1, Math.max(0, (x - e0) / (e1 - e0)));
  return t * t * (3 - 2 * t);
};

export function sunAt(t: number): Sun {
  const s = Math.sin((t - 0.25) * 2 * Math.PI);
  const x = 0.8 * Math.cos(2 * Math.PI * t);
  const y = Math.max(0.08, s);
  const z = 0.6 * Math.sin(2 * Math.PI * t) + 0.4;
  const n = Math.hypot(x, y, z);
  return { height: s, daylight: smooth(s, -0.12, 0.3), night: 1 - smooth(s, -0.2, 0.08), dir: [x / n, y / n, z / n] };
}

// ---- camera ---------------------------------------------------------------------

export type CameraMode = "vorlen" | "follow" | "realm";

export interface CameraGoal {
  target: Pt;
  distance: number;
  elevation: number;
}

export const CAMERA_FLIGHT_MS = 1_300;
export const ZOOMED_OUT_AT = 110;

/** Where a camera request flies. `cottageOf` is the absolute place of an agent's cottage. */
export function cameraGoal(
  mode: CameraMode,
  snap: Pick<Snapshot, "vorlens" | "current_vorlen" | "agents">,
  selected: number | null,
  cottageOf: (a: AgentStatus) => Pt,
): CameraGoal {
  if (mode === "realm" && snap.vorlens.length > 0) {
    const xs = snap.vorlens.map((v) => v.x);
    const zs = snap.vorlens.map((v) => v.z);
    const [x0, x1, z0, z1] = [Math.min(...xs), Math.max(...xs), Math.min(...zs), Math.max(...zs)];
    return { target: { x: (x0 + x1) / 2, z: (z0 + z1) / 2 }, distance: Math.max(190, 1.6 * Math.max(x1 - x0, z1 - z0)), elevation: 0.9 };
  }
  if (mode === "follow" && selected !== null) {
    const a = snap.agents.find((x) => x.id === selected);
    if (a && !a.is_mayor) return { target: cottageOf(a), distance: 19, elevation: 0.72 };
  }
  return { target: originOf(snap), distance: 56, elevation: 0.62 };
}

/** The flight when the current settlement changes. */
export function arrivalGoal(snap: Pick<Snapshot, "vorlens" | "current_vorlen">): CameraGoal {
  return { target: originOf(snap), distance: 62, elevation: 0.62 };
}

export function originOf(snap: Pick<Snapshot, "vorlens" | "current_vorlen">): Pt {
  const v = snap.vorlens.find((x) => x.id === snap.current_vorlen);
  return v ? { x: v.x, z: v.z } : { x: 0, z: 0 };
}

/** The camera's place for a goal, keeping its bearing (`azimuth`) around the target. */
export function cameraPosition(g: CameraGoal, azimuth: number): [number, number, number] {
  const flat = Math.cos(g.elevation) * g.distance;
  return [g.target.x + Math.sin(azimuth) * flat, Math.sin(g.elevation) * g.distance, g.target.z + Math.cos(azimuth) * flat];
}

/** Cubic ease-out of a flight's share of time. */
export function easeOutCubic(t: number): number {
  const u = 1 - Math.min(1, Math.max(0, t));
  return 1 - u * u * u;
}

/** Vertical field of view: 38° on landscape screens; wider on portrait so the same width shows. */
export function fieldOfView(aspect: number): number {
  if (!(aspect > 0) || aspect >= 1) return 38;
  const half = Math.atan(Math.tan((19 * Math.PI) / 180) * 1.6);
  const v = (2 * Math.atan(Math.tan(half) / aspect) * 180) / Math.PI;
  return Math.min(85, Math.max(38, v));
}

// ---- drawing paths ----------------------------------------------------------------

const PHONE_AGENT = /iPhone|iPad|iPod|Android|Mobile|Tablet/i;
const SOFTWARE_RENDERER = /SwiftShader|llvmpipe|softpipe|Software Rasterizer|Microsoft Basic Render/i;

/** Reduced drawing: narrow windows, phones and tablets, and software renderers. */
export function reducedMode(width: number, userAgent: string, renderer: string | null): boolean {
  return width < 700 || PHONE_AGENT.test(userAgent) || (renderer !== null && SOFTWARE_RENDERER.test(renderer));
}

export interface DrawSettings {
  shadowMapSize: number;
  softShadows: boolean;
  dpr: [number, number];
  powerPreference: "low-power" | "high-performance";
  clouds: number;
  effects: boolean;
}

export function drawSettings(reduced: boolean): DrawSettings {
  return reduced
    ? { shadowMapSize: 1024, softShadows: false, dpr: [1, 1.5], powerPreference: "low-power", clouds: 5, effects: false }
    : { shadowMapSize: 4096, softShadows: true, dpr: [1, 2], powerPreference: "high-performance", clouds: 9, effects: true };
}

// ---- what the scene reads -------------------------------------------------------

export interface Placement {
  id: number;
  vorlen_id: number;
  thing: string;
  agent_id: number | null;
  x: number;
  z: number;
  rot: number;
  status: string;
}

export const placementsOf = (snap: Snapshot): Placement[] => (Array.isArray(snap.placements) ? (snap.placements as Placement[]) : []);

export const origins = (snap: Snapshot): Origin[] =>
  snap.vorlens.map((v: VorlenView) => ({ id: v.id, name: v.name, x: v.x, z: v.z, seed: v.seed ?? null }));

export const recordedRoads = (snap: Snapshot): RoadRec[] => (Array.isArray(snap.roads) ? (snap.roads as RoadRec[]) : []);

// What every settlement's default spots depend on: where all settlements
// stand and the roads between them.
function spotInputs(snap: Snapshot): { vs: Origin[]; pts: Pt[]; key: string } {
  const vs = origins(snap);
  return { vs, pts: roadPoints(vs, recordedRoads(snap)), key: vs.map((v) => `${v.id}:${v.x},${v.z}`).join(";") };
}

/** The world of a snapshot: settlements with their land and spots, roads, castle. */
export function worldOf(snap: Snapshot): World {
  const { vs, pts, key } = spotInputs(snap);
  const settlements = vs.map((v) => ({ ...v, land: landOf(v.seed), spots: defaultSpots(v, pts, key) }));
  return { settlements, roadPts: pts, castle: castleSpot(settlements, pts) };
}

/** The default spots of one settlement, the same as its share of `worldOf`
 * without laying out the others. */
export function spotsOf(snap: Snapshot, vorlenId: number): KindSpot[] {
  const { vs, pts, key } = spotInputs(snap);
  const v = vs.find((x) => x.id === vorlenId);
  return v ? defaultSpots(v, pts, key) : [];
}

/** Where an agent's cottage stands, relative to its settlement: its placement in
 * the current settlement when it has one, else its plot. */
export function cottageSpot(a: AgentStatus, snap: Snapshot): Spot {
  if (a.vorlen_id === snap.current_vorlen) {
    const p = placementsOf(snap).find((x) => x.thing === "cottage" && x.agent_id === a.id);
    if (p && Number.isFinite(p.x) && Number.isFinite(p.z)) return { x: p.x, z: p.z, rot: p.rot ?? 0 };
  }
  return plotPosition(a.is_mayor ? 0 : a.plot);
}

export function cottageAbs(a: AgentStatus, snap: Snapshot): Pt {
  const v = snap.vorlens.find((x) => x.id === a.vorlen_id);
  const s = cottageSpot(a, snap);
  return { x: (v?.x ?? 0) + s.x, z: (v?.z ?? 0) + s.z };
}

export interface BuiltThing extends Spot {
  kind: string;
  placed: boolean;
}

/** The built things of a settlement at their placement, else their default spot. */
export function builtThings(snap: Snapshot, vorlenId: number, spots: KindSpot[]): BuiltThing[] {
  const built = (Array.isArray(snap.built) ? (snap.built as { vorlen_id: number; kind: string; level: number }[]) : []).filter(
    (b) => b.vorlen_id === vorlenId && b.level > 0,
  );
  const placed = vorlenId === snap.current_vorlen ? placementsOf(snap).filter((p) => p.status === "built" && p.thing !== "cottage") : [];
  const out: BuiltThing[] = placed.map((p) => ({ kind: p.thing, x: p.x, z: p.z, rot: p.rot ?? 0, placed: true }));
  for (const b of built) {
    if (placed.some((p) => p.thing === b.kind)) continue;
    const s = spots.find((x) => x.kind === b.kind);
    if (s) out.push({ kind: b.kind, x: s.x, z: s.z, rot: s.rot, placed: false });
  }
  return out;
}

// ---- texts ------------------------------------------------------------------------

const ACTIVE = new Set(["thinking", "working"]);

export interface StockRow {
  vorlen_id: number;
  [good: string]: number;
}

export function stockOf(snap: Snapshot, vorlenId: number): StockRow | null {
  const rows = Array.isArray(snap.stock) ? (snap.stock as StockRow[]) : [];
  return rows.find((r) => r.vorlen_id === vorlenId) ?? null;
}

const plural = (n: number, one: string) => `${n} ${one}${n === 1 ? "" : "s"}`;

/**
 * The caption over the view. How many are at work is left out while the
 * page is cut off from its program: it can't know.
 */
export function caption(snap: Snapshot, connected = true): { name: string; line: string; era: string; stock: string } {
  const v = snap.vorlens.find((x) => x.id === snap.current_vorlen);
  const agents = snap.agents.filter((a) => a.vorlen_id === snap.current_vorlen);
  const busy = agents.filter((a) => ACTIVE.has(a.state)).length;
  const village = snap.villages?.find((x) => x.vorlen_id === snap.current_vorlen);
  const era = village?.era_name ?? snap.eras?.[(village?.era ?? 1) - 1] ?? "";
  const s = stockOf(snap, snap.current_vorlen);
  const goods: [string, string][] = [
    ["hay", "hay"],
    ["wheat", "wheat"],
    ["stone", "stone"],
    ["lumber", "logs"],
    ["fish", "fish"],
    ["coin", "coins"],
  ];
  const stock = s
    ? goods
        .filter(([k]) => (s[k] ?? 0) > 0)
        .map(([k, shown]) => `${shown} ${s[k]}`)
        .join(" · ")
    : "";
  return {
    name: (v?.name ?? "").toUpperCase(),
    line: plural(agents.length, "cottage") + (!connected ? "" : busy > 0 ? ` · ${busy} at work` : " · all quiet"),
    era,
    stock,
  };
}

/** A settlement's label when zoomed out. */
export function settlementLabel(snap: Snapshot, v: VorlenView): string {
  const n = snap.agents.filter((a) => a.vorlen_id === v.id).length;
  return `${v.name.toUpperCase()} · ${plural(n, "cottage")}${v.id === snap.current_vorlen ? " · you are here" : ""}`;
}

/** The budget meter: the share of the day's budget left and its colour. */
export function budgetMeter(today: number | null, budget: number | null): { fill: number; colour: string } {
  const fill = budget && budget > 0 ? Math.min(1, Math.max(0, 1 - (today ?? 0) / budget)) : 1;
  return { fill, colour: fill > 0.5 ? "#6fbf5a" : fill > 0.2 ? "#e0a030" : "#d9534f" };
}

export function thingName(snap: Snapshot, thing: string): string {
  const t = (snap.catalog ?? []).find((x: Thing) => x.id === thing);
  return (t?.name ?? thing).toLowerCase();
}

/** How long a cottage grows from the ground after its agent shows up. */
export const GROW_MS = 6_000;
export const TAG_MS = 7_500;

export function growth(sinceMs: number | undefined, nowMs: number): number {
  if (sinceMs === undefined) return 1;
  return easeOutCubic((nowMs - sinceMs) / GROW_MS);
}
