// The shared landscape: seeded randomness, each settlement's land, roads
// between settlements and paths between cottages, the ground's height, the
// waterside dock and the one castle of the world. Pure functions of the
// snapshot's settlements and roads.

import {
  dist,
  doorPoint,
  FIELDS,
  insideRect,
  PENS,
  plotAngle,
  plotPosition,
  PONDS,
  riverX,
  woodlandPoints,
  WOODCUTTER,
  type KindSpot,
  type Pt,
  type Spot,
} from "./layout";

/** xorshift32 draws in [0, 1); a seed of 0 starts from 1. */
export function seededRandom(seed: number): () => number {
  let x = seed >>> 0 || 1;
  return () => {
    x ^= x << 13;
    x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5;
    x >>>= 0;
    return (x % 100000) / 100000;
  };
}

/** 32-bit FNV-1a over the UTF-16 code units of a text. */
export function nameHash(text: string): number {
  let h = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h >>> 0;
}

const ROOFS = ["#8b3a2e", "#6d4c3d", "#4f5d73", "#7a6a3a", "#3f6b4a", "#915c3b", "#5b4a6e", "#a0522d"];
const WALLS = ["#efe4cf", "#e6d3b3", "#d9c8a9", "#f2ead8", "#dcc7a1"];
const TRIMS = ["#3b2a1f", "#5a3d2b", "#2f3b2f", "#4a3b5a", "#6b4f2a", "#2e3d4f"];

export function cottageColours(slug: string): { roof: string; wall: string; trim: string } {
  const h = nameHash(slug);
  return { roof: ROOFS[h % 8], wall: WALLS[(h >>> 3) % 5], trim: TRIMS[(h >>> 6) % 6] };
}

export interface Land {
  palette: number;
  pineShare: number;
  hillPhase: number;
  hillAmp: number;
  island: boolean;
}

const PINE_BASE = 0.25;

export function landOf(seed: number | null | undefined): Land {
  if (seed === null || seed === undefined) return { palette: 0, pineShare: PINE_BASE, hillPhase: 0, hillAmp: 1, island: false };
  const s = seed >>> 0;
  const h = Math.imul((s ^ (s >>> 16)) >>> 0, 73244475) >>> 0;
  return {
    palette: s % 3,
    pineShare: PINE_BASE + (h % 5) * 0.05,
    hillPhase: ((h >>> 4) % 628) / 100,
    hillAmp: 0.75 + ((h >>> 14) % 6) / 10,
    island: (h >>> 9) % 3 === 0,
  };
}

// ---- roads between settlements ------------------------------------------------

export interface Origin extends Pt {
  id: number;
  name: string;
  seed: number | null;
}

export interface RoadRec {
  a: number;
  b: number;
  uses: number;
  level: number;
}

/** Each settlement joined with the next, replaced by recorded roads where they exist. */
export function roadsBetween(vorlens: Origin[], recorded: RoadRec[]): RoadRec[] {
  const ids = new Set(vorlens.map((v) => v.id));
  const key = (a: number, b: number) => (a < b ? `${a}-${b}` : `${b}-${a}`);
  const out = new Map<string, RoadRec>();
  for (let i = 0; i + 1 < vorlens.length; i++) {
    out.set(key(vorlens[i].id, vorlens[i + 1].id), { a: vorlens[i].id, b: vorlens[i + 1].id, uses: 0, level: 0 });
  }
  for (const r of recorded) {
    if (!ids.has(r.a) || !ids.has(r.b) || r.a === r.b) continue;
    out.set(key(r.a, r.b), { a: r.a, b: r.b, uses: r.uses ?? 0, level: r.level ?? 0 });
  }
  return [...out.values()];
}

/** A road's curve: 7.5 out of one origin to 7.5 short of the other, bowed by 12%. */
export function roadCurve(a: Pt, b: Pt, segments = 24): Pt[] {
  const d = dist(a, b);
  if (d < 15.5) return [];
  const ux = (b.x - a.x) / d;
  const uz = (b.z - a.z) / d;
  const p0 = { x: a.x + ux * 7.5, z: a.z + uz * 7.5 };
  const p2 = { x: b.x - ux * 7.5, z: b.z - uz * 7.5 };
  // A quadratic curve's middle lies halfway to its control point.
  const bow = 0.12 * d * 2;
  const c = { x: (p0.x + p2.x) / 2 - uz * bow, z: (p0.z + p2.z) / 2 + ux * bow };
  const out: Pt[] = [];
  for (let i = 0; i <= segments; i++) {
    const t = i / segments;
    const u = 1 - t;
    out.push({ x: u * u * p0.x + 2 * u * t * c.x + t * t * p2.x, z: u * u * p0.z + 2 * u * t * c.z + t * t * p2.z });
  }
  return out;
}

export function roadPoints(vorlens: Origin[], recorded: RoadRec[]): Pt[] {
  const byId = new Map(vorlens.map((v) => [v.id, v]));
  return roadsBetween(vorlens, recorded).flatMap((r) => roadCurve(byId.get(r.a)!, byId.get(r.b)!));
}

/** Where a cart stands on its road: 0 leaving, 1 arrived. */
export function cartProgress(nowMs: number, leftAt: number, arrivesAt: number): number {
  if (!(arrivesAt > leftAt)) return 1;
  return Math.min(1, Math.max(0, (nowMs - leftAt) / (arrivesAt - leftAt)));
}

// ---- paths between cottages ---------------------------------------------------

export function routeLevel(uses: number): number {
  return [3, 15, 60].filter((t) => uses >= t).length;
}
export const ROUTE_WIDTH = [0, 1, 1.25, 1.45];
export const ROUTE_STONES = [0, 0, 0.9, 2.4];

/** The points of a path between two plots' doors. */
export function routePath(plotA: number, plotB: number): Pt[] {
  const a = doorPoint(plotA);
  const b = doorPoint(plotB);
  const angA = plotA === 0 ? 0 : plotAngle(plotA);
  const angB = plotB === 0 ? 0 : plotAngle(plotB);
  let diff = Math.abs(angA - angB) % (2 * Math.PI);
  if (diff > Math.PI) diff = 2 * Math.PI - diff;
  if (plotA === 0 || plotB === 0 || diff > 2.1) {
    const ringA = Math.atan2(a.x, a.z);
    const ringB = Math.atan2(b.x, b.z);
    return [a, { x: Math.sin(ringA) * 10.2, z: Math.cos(ringA) * 10.2 }, { x: Math.sin(ringB) * 10.2, z: Math.cos(ringB) * 10.2 }, b];
  }
  const mid = { x: (a.x + b.x) / 2, z: (a.z + b.z) / 2 };
  const r = Math.hypot(mid.x, mid.z) || 1;
  const out = 0.25 * dist(a, b);
  return [a, { x: mid.x + (mid.x / r) * out, z: mid.z + (mid.z / r) * out }, b];
}

/** Each agent's share of its settlement's busiest cottage's traffic (0..1). */
export function cottageGlow(routes: { a: number; b: number; uses: number }[], agentsOfSettlement: number[]): Map<number, number> {
  const uses = new Map<number, number>(agentsOfSettlement.map((id) => [id, 0]));
  for (const r of routes) {
    if (uses.has(r.a)) uses.set(r.a, uses.get(r.a)! + r.uses);
    if (uses.has(r.b)) uses.set(r.b, uses.get(r.b)! + r.uses);
  }
  const most = Math.max(0, ...uses.values());
  const out = new Map<number, number>();
  for (const [id, u] of uses) out.set(id, most > 0 ? u / most : 0);
  return out;
}

// ---- the ground -------------------------------------------------------------

export const smoothstep = (x: number, e0: number, e1: number): number => {
  const t = Math.min(1, Math.max(0, (x - e0) / (e1 - e0)));
  return t * t * (3 - 2 * t);
};

function waves(x: number, z: number, m: number): number {
  return (Math.sin(0.045 * x + m) * Math.cos(0.038 * z - m) + 0.6 * Math.sin(0.11 * x + 0.07 * z + 2 * m) + 0.3 * Math.cos(0.19 * z - 0.05 * x + m)) * 2.2 + 1.5;
}

export interface World {
  settlements: (Origin & { land: Land; spots: KindSpot[] })[];
  roadPts: Pt[];
  castle: Pt | null;
}

/** The island sea's shore radius around a settlement at angle θ. */
export function shoreRadius(theta: number, seed: number): number {
  const k = ((seed >>> 0) % 97) * 0.37;
  return 128 + 14 * Math.sin(3 * theta + k) + 8 * Math.sin(5 * theta - 2 * k) + 5 * Math.sin(9 * theta + 3 * k);
}

/** Height of the ground at an absolute point. */
export function heightAt(x: number, z: number, w: World): number {
  let near: World["settlements"][number] | null = null;
  let nd = Infinity;
  for (const s of w.settlements) {
    const d = Math.hypot(x - s.x, z - s.z);
    if (d < nd) {
      nd = d;
      near = s;
    }
  }
  let h = waves(x, z, 0);
  if (near) {
    const weight = 1 - smoothstep(nd, 75, 115);
    h = weight * waves(x, z, near.land.hillPhase) * near.land.hillAmp + (1 - weight) * h;
    h *= smoothstep(nd, 42, 90);
    for (const sp of near.spots) {
      const d = Math.hypot(x - near.x - sp.x, z - near.z - sp.z);
      if (d < sp.r + 8) h *= smoothstep(d, sp.r + 1.5, sp.r + 8);
    }
  }
  let rd = Infinity;
  for (const q of w.roadPts) {
    const d = Math.abs(x - q.x) + Math.abs(z - q.z);
    if (d < rd + 20) rd = Math.min(rd, Math.hypot(x - q.x, z - q.z));
  }
  if (rd < 14) h *= smoothstep(rd, 4, 14);
  const river = Math.abs(x - riverX(z));
  if (river < 10) h = -1.3 + (h + 1.3) * smoothstep(river, 4.5, 10);
  if (w.castle) {
    const d = Math.hypot(x - w.castle.x, z - w.castle.z);
    if (d < 36) h = 5.5 + (h - 5.5) * smoothstep(d, 12, 36);
  }
  if (near?.land.island && near.seed !== null) {
    const theta = Math.atan2(z - near.z, x - near.x);
    const shore = shoreRadius(theta, near.seed);
    if (nd > shore - 6) h = h + (-5 - h) * smoothstep(nd, shore - 6, shore + 6);
  }
  return h;
}

// ---- dock and castle ---------------------------------------------------------

/** Clear of the settlement's own things by `c` (relative point). */
export function clearOf(p: Pt, c: number, spots: KindSpot[]): boolean {
  if (Math.hypot(p.x, p.z) < 7 + c) return false;
  for (let n = 0; n <= 16; n++) if (dist(p, plotPosition(n)) < c + 2) return false;
  if (spots.some((s) => dist(p, s) < s.r + c)) return false;
  if (FIELDS.some((f) => insideRect(p, f, c))) return false;
  const wood = woodlandPoints();
  for (let i = 0; i < Math.min(60, wood.length); i++) if (dist(p, wood[i]) < c) return false;
  if (PONDS.some((o) => dist(p, o) < o.r + c)) return false;
  if (PENS.some((o) => dist(p, o) < o.r + c)) return false;
  return dist(p, WOODCUTTER) >= c + 2;
}

/** Where the settlement's dock stands (relative), and whether it is by the river. */
export function dockSpot(origin: Pt, spots: KindSpot[], roadPtsAbs: Pt[]): Spot & { waterside: boolean } {
  if (Math.abs(riverX(origin.z) - origin.x) < 75) {
    for (let i = 0; i < 13; i++) {
      const dz = (i % 2 === 1 ? 1 : -1) * Math.ceil(i / 2) * 6;
      const az = origin.z + dz;
      const rx = riverX(az);
      const side = origin.x < rx ? -1 : 1;
      const ax = rx + side * 9;
      if (roadPtsAbs.some((q) => Math.hypot(q.x - ax, q.z - az) < 16)) continue;
      const inland = { x: ax + side * 2 - origin.x, z: az - origin.z };
      if (!clearOf(inland, 4, spots)) continue;
      return { x: ax - origin.x, z: az - origin.z, rot: side < 0 ? Math.PI / 2 : -Math.PI / 2, waterside: true };
    }
  }
  for (let r = 22; r <= 54; r += 2) {
    for (let k = 0; k < 32; k++) {
      const a = (k / 32) * Math.PI * 2;
      const p = { x: Math.sin(a) * r, z: Math.cos(a) * r };
      if (Math.abs(origin.x + p.x - riverX(origin.z + p.z)) < 16) continue;
      if (!clearOf(p, 6.2, spots)) continue;
      if (!clearOf({ x: p.x - 6.5, z: p.z }, 3, spots)) continue;
      return { x: p.x - 4.8, z: p.z, rot: Math.atan2(-p.x, -p.z), waterside: false };
    }
  }
  return { x: -34, z: 34, rot: 0, waterside: false };
}

/** The world's one castle, near the settlement with the smallest id, or none. */
export function castleSpot(settlements: World["settlements"], roadPts: Pt[]): Pt | null {
  if (settlements.length === 0) return null;
  const home = settlements.reduce((a, b) => (b.id < a.id ? b : a));
  for (const d of [94, 104, 84, 114]) {
    for (let i = 0; i < 24; i++) {
      const step = Math.ceil(i / 2) * 0.26 * (i % 2 === 1 ? 1 : -1);
      const a = 1.25 * Math.PI + step;
      const p = { x: home.x + Math.sin(a) * d, z: home.z + Math.cos(a) * d };
      if (Math.abs(p.x - riverX(p.z)) < 30) continue;
      if (roadPts.some((q) => dist(p, q) < 24)) continue;
      if (settlements.some((s) => s.id !== home.id && dist(p, s) < 80)) continue;
      // The island sea belongs to the nearest settlement.
      const near = settlements.reduce((a, b) => (dist(p, b) < dist(p, a) ? b : a));
      if (near.land.island && near.seed !== null && dist(p, near) > shoreRadius(Math.atan2(p.z - near.z, p.x - near.x), near.seed) - 10) continue;
      if (!clearOf({ x: p.x - home.x, z: p.z - home.z }, 8, home.spots)) continue;
      return p;
    }
  }
  return null;
}
