// Where things stand in a settlement: plots, doors, the paths from the
// plaza, the coppice, and the default spot of every building kind. Every
// rule is a fixed function of the settlement's origin and the roads between
// settlements, so one snapshot always gives one village, on every device.
// Coordinates are scene units on the ground (x, z), relative to the
// settlement's origin unless a name says "abs".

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

/** One span of a centripetal Catmull-Rom curve through p1 and p2, at t in 0..1
 * (the tangents are those of a curve parameterised by the chords' square roots). */
function centripetal(p0: Pt, p1: Pt, p2: Pt, p3: Pt, t: number): Pt {
  const chord = (a: Pt, b: Pt) => {
    const dx = a.x - b.x;
    const dz = a.z - b.z;
    return Math.pow(dx * dx + dz * dz, 0.25);
  };
  let dt0 = chord(p0, p1);
  let dt1 = chord(p1, p2);
  let dt2 = chord(p2, p3);
  // Repeated points would divide by nothing.
  if (dt1 < 1e-4) dt1 = 1;
  if (dt0 < 1e-4) dt0 = dt1;
  if (dt2 < 1e-4) dt2 = dt1;
  const axis = (x0: number, x1: number, x2: number, x3: number) => {
    const t1 = ((x1 - x0) / dt0 - (x2 - x0) / (dt0 + dt1) + (x2 - x1) / dt1) * dt1;
    const t2 = ((x2 - x1) / dt1 - (x3 - x1) / (dt1 + dt2) + (x3 - x2) / dt2) * dt1;
    const c2 = -3 * x1 + 3 * x2 - 2 * t1 - t2;
    const c3 = 2 * x1 - 2 * x2 + t1 + t2;
    const tt = t * t;
    const ttt = tt * t;
    return x1 + t1 * t + c2 * tt + c3 * ttt;
  };
  return { x: axis(p0.x, p1.x, p2.x, p3.x), z: axis(p0.z, p1.z, p2.z, p3.z) };
}

/** `segments` + 1 evenly parameterised points of an open centripetal Catmull-Rom
 * curve through `ctl`, its ends extended by mirroring the neighbouring point. */
export function catmullRomPoints(ctl: Pt[], segments: number): Pt[] {
  const l = ctl.length;
  const out: Pt[] = [];
  if (l < 2) return ctl.slice();
  for (let d = 0; d <= segments; d++) {
    const p = (l - 1) * (d / segments);
    let i = Math.floor(p);
    let w = p - i;
    if (w === 0 && i === l - 1) {
      i = l - 2;
      w = 1;
    }
    const p0 = i > 0 ? ctl[i - 1] : { x: ctl[0].x - ctl[1].x + ctl[0].x, z: ctl[0].z - ctl[1].z + ctl[0].z };
    const p3 = i + 2 < l ? ctl[i + 2] : { x: ctl[l - 1].x - ctl[l - 2].x + ctl[l - 1].x, z: ctl[l - 1].z - ctl[l - 2].z + ctl[l - 1].z };
    out.push(centripetal(p0, ctl[i], ctl[i + 1], p3, w));
  }
  return out;
}

const pathCache = new Map<number, Pt[]>();

/** A plot's path (centripetal Catmull-Rom) as `segments` + 1 points. */
export function plotPath(n: number, segments = 30): Pt[] {
  const key = n * 1000 + segments;
  const hit = pathCache.get(key);
  if (hit) return hit;
  const pts = catmullRomPoints(plotPathControls(n), segments);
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
      if (paths.some((path) => path.some((q) => Math.abs(p.x - q.x) < 2 && Math.abs(p.z - q.z) < 2 && dist(p, q) < 2))) continue;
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
 * scan with dx outer and dz inner keeps on ties). Flat: dx, dz, dx, dz, … */
const offsetCache = new Map<number, Int16Array>();
export function searchOrder(R: number): Int16Array {
  const hit = offsetCache.get(R);
  if (hit) return hit;
  // One number per offset that sorts as the order wants (squared distance,
  // then dx, then dz), so the sort is a plain numeric one on typed memory.
  const side = 2 * R + 1;
  const keys = new Float64Array(side * side);
  let k = 0;
  for (let dx = -R; dx <= R; dx++) for (let dz = -R; dz <= R; dz++) keys[k++] = (dx * dx + dz * dz) * side * side + (dx + R) * side + (dz + R);
  keys.sort();
  const out = new Int16Array(2 * keys.length);
  for (let i = 0; i < keys.length; i++) {
    const rest = keys[i] % (side * side);
    out[2 * i] = Math.floor(rest / side) - R;
    out[2 * i + 1] = (rest % side) - R;
  }
  offsetCache.set(R, out);
  return out;
}

/** The nearest free point around c within R: stops at the first free one. */
export function nearestFree(c: Pt, R: number, free: (p: Pt) => boolean): Pt | null {
  const order = searchOrder(R);
  for (let i = 0; i < order.length; i += 2) {
    const p = { x: c.x + order[i], z: c.z + order[i + 1] };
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

// The settlement's own fixed things (plaza, plots, paths, fields, coppice,
// yard, ponds, pens) as round keep-out marks: a footprint of radius r at p
// clears a mark when dist(p, mark) - keep >= r.
let marksMade: { x: number; z: number; keep: number }[] | null = null;
function fixedMarks(): { x: number; z: number; keep: number }[] {
  if (marksMade) return marksMade;
  const marks: { x: number; z: number; keep: number }[] = [];
  for (let n = 0; n <= 16; n++) marks.push({ ...plotPosition(n), keep: 4.4 });
  for (let n = 0; n <= 16; n++) for (const q of plotPath(n)) marks.push({ x: q.x, z: q.z, keep: 1.2 });
  const wood = woodlandPoints();
  for (let i = 0; i < Math.min(60, wood.length); i++) marks.push({ ...wood[i], keep: 1.8 });
  marks.push({ ...WOODCUTTER, keep: 3 });
  for (const c of [...PONDS, ...PENS]) marks.push({ x: c.x, z: c.z, keep: c.r + 1.5 });
  marksMade = marks;
  return marks;
}

// The part of the slack that is a closed form of the point: the plaza and the fields.
function openSlack(p: Pt): number {
  let s = Math.hypot(p.x, p.z) - PLAZA_RADIUS - 3;
  for (const f of FIELDS) s = Math.min(s, Math.max(Math.abs(p.x - f.x) - f.w / 2, Math.abs(p.z - f.z) - f.d / 2) - 1);
  return s;
}

/** How large a footprint may stand at a point as far as the settlement's own
 * fixed things go: a kind of radius r is clear of them all when r <= this. */
export function fixedSlack(p: Pt): number {
  let s = openSlack(p);
  for (const m of fixedMarks()) s = Math.min(s, dist(p, m) - m.keep);
  return s;
}

// The fixed things are the same around every settlement and every candidate
// point is a whole-number offset, so the slack is worked out once for a grid
// of points. Each mark is stamped only onto the points it could bring below
// SLACK_CAP, so the grid holds min(slack, SLACK_CAP) for every radius under
// the cap: a few hundred thousand distances instead of millions. The grid
// takes square roots, which may differ from Math.hypot in the last bit, so a
// value that close to the radius asked about is worked out again exactly.
const SLACK_HALF = 80;
const SLACK_SIDE = 2 * SLACK_HALF + 1;
// Above the largest kind's radius (8.6).
export const SLACK_CAP = 9;
let slackGrid: Float64Array | null = null;

function buildSlackGrid(): Float64Array {
  const grid = new Float64Array(SLACK_SIDE * SLACK_SIDE);
  for (let ix = 0; ix < SLACK_SIDE; ix++) {
    for (let iz = 0; iz < SLACK_SIDE; iz++) {
      grid[ix * SLACK_SIDE + iz] = Math.min(SLACK_CAP, openSlack({ x: ix - SLACK_HALF, z: iz - SLACK_HALF }));
    }
  }
  for (const m of fixedMarks()) {
    const reach = m.keep + SLACK_CAP;
    const x0 = Math.max(0, Math.floor(m.x - reach) + SLACK_HALF);
    const x1 = Math.min(SLACK_SIDE - 1, Math.ceil(m.x + reach) + SLACK_HALF);
    const z0 = Math.max(0, Math.floor(m.z - reach) + SLACK_HALF);
    const z1 = Math.min(SLACK_SIDE - 1, Math.ceil(m.z + reach) + SLACK_HALF);
    for (let ix = x0; ix <= x1; ix++) {
      const dx = ix - SLACK_HALF - m.x;
      for (let iz = z0; iz <= z1; iz++) {
        const dz = iz - SLACK_HALF - m.z;
        const s = Math.sqrt(dx * dx + dz * dz) - m.keep;
        const i = ix * SLACK_SIDE + iz;
        if (s < grid[i]) grid[i] = s;
      }
    }
  }
  return grid;
}

/** Whether the fixed things leave less than r around p. */
function fixedBlocks(p: Pt, r: number): boolean {
  const ix = p.x + SLACK_HALF;
  const iz = p.z + SLACK_HALF;
  if (r >= SLACK_CAP || !Number.isInteger(ix) || !Number.isInteger(iz) || ix < 0 || iz < 0 || ix >= SLACK_SIDE || iz >= SLACK_SIDE) {
    return fixedSlack(p) < r;
  }
  slackGrid ??= buildSlackGrid();
  const s = slackGrid[ix * SLACK_SIDE + iz];
  return Math.abs(s - r) < 1e-9 ? fixedSlack(p) < r : s < r;
}

/** Whether a default spot of radius r at p is blocked. */
export function spotBlocked(p: Pt, r: number, origin: Pt, roadPointsAbs: Pt[], given: KindSpot[]): boolean {
  if (fixedBlocks(p, r)) return true;
  const ax = origin.x + p.x;
  const az = origin.z + p.z;
  if (Math.abs(ax - riverX(az)) < r + 12) return true;
  // A distance is never below either side's difference: most points are
  // passed over without one.
  const road = r + 3;
  for (const q of roadPointsAbs) {
    if (Math.abs(ax - q.x) < road && Math.abs(az - q.z) < road && Math.hypot(ax - q.x, az - q.z) < road) return true;
  }
  for (const g of given) {
    const gap = r + g.r + 2.5;
    if (Math.abs(p.x - g.x) < gap && Math.abs(p.z - g.z) < gap && dist(p, g) < gap) return true;
  }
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
