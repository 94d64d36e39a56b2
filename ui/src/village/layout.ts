// Where things stand in a settlement: plots, doors, the paths from the
// plaza, the coppice, and the default spot of every building kind. Every
// rule is a fixed function of the settlement's origin and the roads between
// settlements, so one snapshot always gives one village, on every device.
// Coordinates are scene units on the ground (x, z), relative to the
// settlement's origin unless a name says "abs".

import { CatmullRomCurve3, Vector3 } from "three";

export interface Pt {
  x: number;
  z: number;
}

export interface Spot extends Pt {
  rot: number;
}

export const PLAZA_RADIUS = 7;
const GOLDEN = 2.39996;

/** Where plot n stands and how it faces: plot 0 is the Mayor's hall. */
export function plotPosition(n: number): Spot {
  if (n <= 0) return { x: 0, z: -12, rot: 0 };
  const a = Math.PI + 1.25 + (n - 1) * GOLDEN;
  const r = 14.5 + 2 * n;
  const x = Math.sin(a) * r;
  const z = Math.cos(a) * r;
  return { x, z, rot: Math.atan2(-x, -z) };
}

export function plotAngle(n: number): number {
  return Math.PI + 1.25 + (n - 1) * GOLDEN;
}

export function doorPoint(n: number): Pt {
  const p = plotPosition(n);
  const d = n <= 0 ? 3.3 : 2;
  return { x: p.x + Math.sin(p.rot) * d, z: p.z + Math.cos(p.rot) * d };
}

const polar = (a: number, r: number): Pt => ({ x: Math.sin(a) * r, z: Math.cos(a) * r });

/** The points a plot's path runs through, from the plaza's edge to the door. */
export function plotPathControls(n: number): Pt[] {
  const door = doorPoint(n);
  if (n <= 0) return [{ x: 0, z: -6.7 }, { x: 0, z: (-7 + door.z) / 2 }, door];
  const a = plotAngle(n);
  const r = 14.5 + 2 * n;
  return [polar(a - 0.7, 6.7), polar(a - 0.58, 8.6), polar(a - 0.3, (7 + r) / 2), door];
}

const pathCache = new Map<number, Pt[]>();

/** A plot's path (centripetal Catmull-Rom) as `segments` + 1 points. */
export function plotPath(n: number, segments = 30): Pt[] {
  const key = n * 1000 + segments;
  const hit = pathCache.get(key);
  if (hit) return hit;
  const curve = new CatmullRomCurve3(
    plotPathControls(n).map((p) => new Vector3(p.x, 0, p.z)),
    false,
    "centripetal",
  );
  const pts = curve.getPoints(segments).map((v) => ({ x: v.x, z: v.z }));
  pathCache.set(key, pts);
  return pts;
}

export interface Rect {
  x: number;
  z: number;
  w: number;
  d: number;
}
export interface Circle {
  x: number;
  z: number;
  r: number;
}

export const FIELDS: Rect[] = [
  { x: 13, z: -29, w: 10, d: 6 },
  { x: -8, z: -27, w: 10, d: 6 },
];
export const PONDS: Circle[] = [
  { x: 41, z: 2, r: 1.8 },
  { x: 44, z: 5.5, r: 1.4 },
  { x: 40.5, z: 6.5, r: 1.5 },
  { x: 45, z: 0.5, r: 1.2 },
  { x: 36.6, z: 3.4, r: 2.6 },
];
export const PENS: (Circle & { kind: "sheep" | "chickens" })[] = [
  { kind: "sheep", x: 16, z: 26, r: 5 },
  { kind: "chickens", x: -6, z: 14, r: 4 },
];
export const WOODCUTTER: Pt = { x: -36, z: -12 };
const WOODLAND_CENTRE: Pt = { x: -26, z: -12 };

/** Absolute x of the river's centre line at absolute z. */
export function riverX(z: number): number {
  return 64 + 11 * Math.sin(z / 27) + 5 * Math.sin(z / 11 + 1.3);
}

export const insideRect = (p: Pt, r: Rect, grow: number): boolean =>
  Math.abs(p.x - r.x) < r.w / 2 + grow && Math.abs(p.z - r.z) < r.d / 2 + grow;

export const dist = (a: Pt, b: Pt): number => Math.hypot(a.x - b.x, a.z - b.z);

/** The wished spot of each building kind, in the order spots are given. */
export const WISHED: [string, number, number, number][] = [
  ["quarry", 35, 14, 4.6],
  ["carpenters_bench", -37, -24, 5],
  ["flour_mill", 2, -42, 4.2],
  ["meeting_hall", 16, 22, 5.4],
  ["ropewalk", 30, -26, 4.8],
  ["henhouse", 22, -36, 4.3],
  ["sheepfold", -30, 26, 4],
  ["weavers_cottage", -24, 34, 3.8],
  ["communal_oven", -19, -35, 4],
  ["stonemasons_shed", 35, -6, 4.2],
  ["market_square", -17, 20, 5.2],
  ["inn", 24, 34, 4.2],
  ["smokehouse", -8, -46, 3.2],
  ["boatyard", 44, 4, 4.4],
  ["marsh_garden", -46, 10, 4],
  ["footbridge", 46, -18, 3.4],
  ["lighthouse", -4, 54, 3.4],
  ["shell_garden", 14, 44, 2.8],
  ["festival_green", -34, 44, 4.4],
  ["tide_observatory", 46, 28, 3],
  ["harbor", -50, -6, 3],
  ["castle_keep", -44, -38, 4],
  ["communal_orchard", -36, 4, 8.6],
  ["story_pavilion", 36, 40, 3.2],
  ["builder", 6, 46, 4.6],
];

let woodland: Pt[] | null = null;

/** The coppice trees, nearest the wood's centre first. */
export function woodlandPoints(): Pt[] {
  if (woodland) return woodland;
  const plots = Array.from({ length: 16 }, (_, n) => plotPosition(n));
  const paths = Array.from({ length: 16 }, (_, n) => plotPath(n));
  const out: Pt[] = [];
  for (let i = -8; i <= 8; i++) {
    for (let j = -8; j <= 8; j++) {
      const p = {
        x: WOODLAND_CENTRE.x + i * 2.6 + 0.5 * Math.sin(12.9 * i + 78.2 * j),
        z: WOODLAND_CENTRE.z + j * 2.6 + 0.5 * Math.sin(39.3 * i + 11.1 * j),
      };
      if (Math.hypot(p.x, p.z) < 13) continue;
      if (plots.some((q) => dist(p, q) < 5.5)) continue;
      if (paths.some((path) => path.some((q) => dist(p, q) < 2))) continue;
      if (FIELDS.some((f) => insideRect(p, f, 2))) continue;
      if (Math.abs(p.x - WOODCUTTER.x) < 4 && Math.abs(p.z - WOODCUTTER.z) < 3) continue;
      out.push(p);
    }
  }
  out.sort((a, b) => dist(a, WOODLAND_CENTRE) - dist(b, WOODLAND_CENTRE));
  woodland = out;
  return out;
}

// ---- default building spots ------------------------------------------------

/** Integer offsets within a square of half-side R, in the order the search
 * prefers them: least distance first, then dx, then dz (the order a full
 * scan with dx outer and dz inner keeps on ties). */
const offsetCache = new Map<number, [number, number][]>();
export function searchOrder(R: number): [number, number][] {
  const hit = offsetCache.get(R);
  if (hit) return hit;
  const out: [number, number][] = [];
  for (let dx = -R; dx <= R; dx++) for (let dz = -R; dz <= R; dz++) out.push([dx, dz]);
  out.sort((a, b) => a[0] * a[0] + a[1] * a[1] - (b[0] * b[0] + b[1] * b[1]) || a[0] - b[0] || a[1] - b[1]);
  offsetCache.set(R, out);
  return out;
}

/** The nearest free point around c within R: stops at the first free one. */
export function nearestFree(c: Pt, R: number, free: (p: Pt) => boolean): Pt | null {
  for (const [dx, dz] of searchOrder(R)) {
    const p = { x: c.x + dx, z: c.z + dz };
    if (free(p)) return p;
  }
  return null;
}

/** The same answer by scanning every offset (dx outer, dz inner). */
export function nearestFreeFullScan(c: Pt, R: number, free: (p: Pt) => boolean): Pt | null {
  let best: Pt | null = null;
  let bestD = Infinity;
  for (let dx = -R; dx <= R; dx++) {
    for (let dz = -R; dz <= R; dz++) {
      const p = { x: c.x + dx, z: c.z + dz };
      if (!free(p)) continue;
      const d = Math.sqrt(dx * dx + dz * dz);
      if (d < bestD) {
        bestD = d;
        best = p;
      }
    }
  }
  return best;
}

export interface KindSpot extends Spot {
  kind: string;
  r: number;
}

/** How large a footprint may stand at a point as far as the settlement's own
 * fixed things go (plaza, plots, paths, fields, coppice, yard, ponds, pens):
 * a kind of radius r is clear of them all when r <= this. */
function fixedSlack(p: Pt): number {
  let s = Math.hypot(p.x, p.z) - PLAZA_RADIUS - 3;
  for (let n = 0; n <= 16; n++) s = Math.min(s, dist(p, plotPosition(n)) - 4.4);
  for (let n = 0; n <= 16; n++) for (const q of plotPath(n)) s = Math.min(s, dist(p, q) - 1.2);
  for (const f of FIELDS) s = Math.min(s, Math.max(Math.abs(p.x - f.x) - f.w / 2, Math.abs(p.z - f.z) - f.d / 2) - 1);
  const wood = woodlandPoints();
  for (let i = 0; i < Math.min(60, wood.length); i++) s = Math.min(s, dist(p, wood[i]) - 1.8);
  s = Math.min(s, dist(p, WOODCUTTER) - 3);
  for (const c of PONDS) s = Math.min(s, dist(p, c) - c.r - 1.5);
  for (const c of PENS) s = Math.min(s, dist(p, c) - c.r - 1.5);
  return s;
}

// The fixed things are the same around every settlement and every candidate
// point is a whole-number offset, so their slack is worked out once per point.
const SLACK_HALF = 80;
let slackGrid: Float64Array | null = null;
function fixedSlackAt(p: Pt): number {
  const ix = p.x + SLACK_HALF;
  const iz = p.z + SLACK_HALF;
  if (!Number.isInteger(ix) || !Number.isInteger(iz) || ix < 0 || iz < 0 || ix > 2 * SLACK_HALF || iz > 2 * SLACK_HALF) return fixedSlack(p);
  const side = 2 * SLACK_HALF + 1;
  if (!slackGrid) slackGrid = new Float64Array(side * side).fill(NaN);
  const i = ix * side + iz;
  if (Number.isNaN(slackGrid[i])) slackGrid[i] = fixedSlack(p);
  return slackGrid[i];
}

/** Whether a default spot of radius r at p is blocked. */
export function spotBlocked(p: Pt, r: number, origin: Pt, roadPointsAbs: Pt[], given: KindSpot[]): boolean {
  // Blocked when nearer than the sum: a slack below r.
  if (fixedSlackAt(p) < r) return true;
  const ax = origin.x + p.x;
  const az = origin.z + p.z;
  if (Math.abs(ax - riverX(az)) < r + 12) return true;
  for (const q of roadPointsAbs) if (Math.hypot(ax - q.x, az - q.z) < r + 3) return true;
  for (const g of given) if (dist(p, g) < r + g.r + 2.5) return true;
  return false;
}

const spotCache = new Map<string, KindSpot[]>();

/** The default spot of each building kind that has one, in the kinds' order. */
export function defaultSpots(origin: Pt, roadPointsAbs: Pt[], worldKey = ""): KindSpot[] {
  const key = `${Math.round(origin.x)},${Math.round(origin.z)}|${worldKey}`;
  const hit = spotCache.get(key);
  if (hit) return hit;
  // Only road points that could come near this settlement matter.
  const near = roadPointsAbs.filter((q) => Math.hypot(q.x - origin.x, q.z - origin.z) < 90);
  const given: KindSpot[] = [];
  for (const [kind, wx, wz, r] of WISHED) {
    const free = (p: Pt) => !spotBlocked(p, r, origin, near, given);
    const p =
      nearestFree({ x: wx, z: wz }, 16, free) ?? nearestFree({ x: -wx, z: -wz }, 16, free) ?? nearestFree({ x: 0, z: 0 }, 58, free);
    if (p) given.push({ kind, r, x: p.x, z: p.z, rot: Math.atan2(-p.x, -p.z) });
  }
  spotCache.set(key, given);
  return given;
}
