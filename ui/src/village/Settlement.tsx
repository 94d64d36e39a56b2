// One settlement on the landscape: plaza, paths, cottages and the hall,
// fields, ponds, pens and flocks, the coppice, scattered tufts and flowers,
// built things, piles of stock and plantings. Everything is placed by the
// rules in logic.ts; this file only draws.

import { Html } from "@react-three/drei";
import { useFrame, type ThreeEvent } from "@react-three/fiber";
import { useMemo, useRef } from "react";
import { BoxGeometry, BufferAttribute, DoubleSide, BufferGeometry, ConeGeometry, CylinderGeometry, DodecahedronGeometry, Group, IcosahedronGeometry } from "three";
import type { AgentStatus, Snapshot } from "../types";
import {
  builtThings,
  cottageColours,
  cottageGlow,
  cottageSpot,
  dockSpot,
  FIELDS,
  GROW_MS,
  growth,
  heightAt,
  PENS,
  plotPath,
  PONDS,
  riverX,
  routeLevel,
  routePath,
  ROUTE_WIDTH,
  seededRandom,
  stockOf,
  TAG_MS,
  woodlandPoints,
  type Pt,
  type World,
} from "./logic";
import { Animal, Building, Cottage, Hall } from "./Models";
import { useDrawNeed } from "./Pacer";
import { Scatter, type Copy } from "./Scatter";

const GRASS = [
  ["#7fa65a", "#5f8a45", "#3f6b3a"],
  ["#9aa95a", "#7b8a40", "#4f6b30"],
  ["#6f9e6a", "#4f7e5a", "#2f5e4a"],
];

/** A flat strip along points (paths and roads). */
export function ribbonGeometry(points: Pt[], width: number, y = 0.04, height?: (p: Pt) => number): BufferGeometry {
  const pos: number[] = [];
  const idx: number[] = [];
  for (let i = 0; i < points.length; i++) {
    const a = points[Math.max(0, i - 1)];
    const b = points[Math.min(points.length - 1, i + 1)];
    const dx = b.x - a.x;
    const dz = b.z - a.z;
    const l = Math.hypot(dx, dz) || 1;
    const nx = (-dz / l) * (width / 2);
    const nz = (dx / l) * (width / 2);
    const h = (height ? height(points[i]) : 0) + y;
    pos.push(points[i].x + nx, h, points[i].z + nz, points[i].x - nx, h, points[i].z - nz);
    if (i > 0) {
      const k = i * 2;
      idx.push(k - 2, k - 1, k, k - 1, k + 1, k);
    }
  }
  const g = new BufferGeometry();
  g.setAttribute("position", new BufferAttribute(new Float32Array(pos), 3));
  g.setIndex(idx);
  g.computeVertexNormals();
  return g;
}

/** A smooth curve through a few points (Catmull-Rom, uniform), sampled. */
function smoothPath(ctrl: Pt[], per = 8): Pt[] {
  const out: Pt[] = [];
  for (let i = 0; i < ctrl.length - 1; i++) {
    const p0 = ctrl[Math.max(0, i - 1)];
    const p1 = ctrl[i];
    const p2 = ctrl[i + 1];
    const p3 = ctrl[Math.min(ctrl.length - 1, i + 2)];
    for (let k = 0; k < per; k++) {
      const t = k / per;
      const t2 = t * t;
      const t3 = t2 * t;
      const f = (a: number, b: number, c: number, d: number) => 0.5 * (2 * b + (-a + c) * t + (2 * a - 5 * b + 4 * c - d) * t2 + (-a + 3 * b - 3 * c + d) * t3);
      out.push({ x: f(p0.x, p1.x, p2.x, p3.x), z: f(p0.z, p1.z, p2.z, p3.z) });
    }
  }
  out.push(ctrl[ctrl.length - 1]);
  return out;
}

const tuftGeo = new ConeGeometry(0.18, 0.5, 4);
const flowerGeo = new IcosahedronGeometry(0.14, 0);
const stoneGeo = new DodecahedronGeometry(0.22, 0);
const logGeo = new CylinderGeometry(0.22, 0.22, 2, 6).rotateZ(Math.PI / 2);
const hayGeo = new CylinderGeometry(0.5, 0.5, 0.7, 10);
const blockGeo = new BoxGeometry(0.7, 0.5, 0.7);
const crownGeo = new IcosahedronGeometry(0.95, 0);
const pineGeo = new ConeGeometry(0.9, 2.4, 6);
const trunkGeo = new CylinderGeometry(0.15, 0.2, 1.2, 5);
const cropGeo = new BoxGeometry(0.35, 1, 0.35);

const ACTIVE = new Set(["thinking", "working", "waiting_on_you"]);

interface Props {
  snap: Snapshot;
  s: World["settlements"][number];
  world: World;
  building: Record<number, number>;
  now: () => number;
  placing: boolean;
  reduced: boolean;
  onSelect: (id: number) => void;
  isClick: (e: ThreeEvent<MouseEvent>) => boolean;
}

export function Settlement({ snap, s, world, building, now, placing, reduced, onSelect, isClick }: Props) {
  const agents = useMemo(() => snap.agents.filter((a) => a.vorlen_id === s.id), [snap.agents, s.id]);
  const palette = GRASS[s.land.palette] ?? GRASS[0];
  const rand = useMemo(() => seededRandom(s.id * 7919 + 17), [s.id]);
  const built = useMemo(() => builtThings(snap, s.id, s.spots), [snap, s.id, s.spots]);
  const catalogue = useMemo(() => new Map((snap.catalog ?? []).map((t) => [t.id, t.kind])), [snap.catalog]);
  const plots = useMemo(() => agents.map((a) => (a.is_mayor ? 0 : a.plot)), [agents]);
  const h = (p: Pt) => heightAt(s.x + p.x, s.z + p.z, world);

  const paths = useMemo(() => plots.map((n) => ribbonGeometry(plotPath(n), 1.5, 0.05)), [plots]);
  const routes = useMemo(() => {
    const rs = (Array.isArray(snap.routes) ? (snap.routes as { a: number; b: number; uses: number }[]) : []).filter(
      (r) => agents.some((a) => a.id === r.a) && agents.some((a) => a.id === r.b),
    );
    return rs
      .map((r) => {
        const level = routeLevel(r.uses);
        const a = agents.find((x) => x.id === r.a)!;
        const b = agents.find((x) => x.id === r.b)!;
        if (level === 0) return null;
        return ribbonGeometry(smoothPath(routePath(a.is_mayor ? 0 : a.plot, b.is_mayor ? 0 : b.plot)), ROUTE_WIDTH[level], 0.06);
      })
      .filter((g): g is BufferGeometry => g !== null);
  }, [snap.routes, agents]);
  const glow = useMemo(
    () => cottageGlow(Array.isArray(snap.routes) ? (snap.routes as { a: number; b: number; uses: number }[]) : [], agents.map((a) => a.id)),
    [snap.routes, agents],
  );

  // Scattered things: the same on every load (seeded), away from plots, paths, spots and the river.
  const scatter = useMemo(() => {
    const r = seededRandom(s.id * 31 + 5);
    const clear = (p: Pt) => {
      if (Math.hypot(p.x, p.z) < 8) return false;
      if (plots.some((n) => plotPath(n).some((q) => Math.hypot(p.x - q.x, p.z - q.z) < 1.6))) return false;
      if (s.spots.some((sp) => Math.hypot(p.x - sp.x, p.z - sp.z) < sp.r + 0.8)) return false;
      if (FIELDS.some((f) => Math.abs(p.x - f.x) < f.w / 2 + 0.5 && Math.abs(p.z - f.z) < f.d / 2 + 0.5)) return false;
      return Math.abs(s.x + p.x - riverX(s.z + p.z)) > 9;
    };
    const pick = (n: number, spread: number, colours: string[], scale: number): Copy[] => {
      const out: Copy[] = [];
      for (let tries = 0; out.length < n && tries < n * 6; tries++) {
        const a = r() * Math.PI * 2;
        const d = 8 + r() * spread;
        const p = { x: Math.sin(a) * d, z: Math.cos(a) * d };
        if (!clear(p)) continue;
        out.push({ ...p, y: h(p), s: scale * (0.7 + r() * 0.6), rot: r() * 6.28, colour: colours[Math.floor(r() * colours.length)] });
      }
      return out;
    };
    return {
      tufts: pick(reduced ? 180 : 360, 52, [palette[0], palette[1]], 1),
      flowers: pick(reduced ? 70 : 140, 44, ["#f2d04b", "#e86f6f", "#f4f1e8", "#b28de0"], 1),
      stones: plots.flatMap((n) => {
        const path = plotPath(n);
        return Array.from({ length: Math.round(2.2 * 20) }, () => {
          const q = path[Math.floor(r() * path.length)];
          return { x: q.x + (r() - 0.5) * 1.4, y: 0.05, z: q.z + (r() - 0.5) * 1.4, s: 0.5 + r() * 0.5, rot: r() * 6 };
        });
      }),
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [s, plots, palette, reduced]);

  const trees = useMemo(() => {
    const felled = Number((snap.villages?.find((v) => v.vorlen_id === s.id) as { felled?: number } | undefined)?.felled ?? 0);
    const pts = woodlandPoints().slice(0, Math.max(0, 120 - (felled % 60)));
    const pines: Copy[] = [];
    const broad: Copy[] = [];
    const trunks: Copy[] = [];
    pts.forEach((p, i) => {
      const sc = 0.9 + rand() * 0.5;
      const y = h(p);
      trunks.push({ x: p.x, y: y + 0.6 * sc, z: p.z, s: sc });
      (i % 100 < s.land.pineShare * 100 ? pines : broad).push({ x: p.x, y: y + 2 * sc, z: p.z, s: sc, rot: rand() * 6 });
    });
    return { pines, broad, trunks };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [s, snap.villages]);

  const stock = stockOf(snap, s.id);
  const piles = useMemo(() => {
    const logs: Copy[] = [];
    const stones: Copy[] = [];
    const hay: Copy[] = [];
    for (let i = 0; i < Math.min(8, stock?.lumber ?? 0); i++) logs.push({ x: -33 + (i % 2) * 0.2, y: 0.25 + Math.floor(i / 2) * 0.42, z: -9 + (i % 4) * 0.5 });
    for (let i = 0; i < Math.min(8, stock?.stone ?? 0); i++) stones.push({ x: -28 + (i % 3) * 0.8, y: 0.25 + Math.floor(i / 6) * 0.5, z: -8 + Math.floor(i / 3) * 0.8 });
    for (let i = 0; i < Math.min(12, stock?.hay ?? 0); i++) hay.push({ x: 8 + (i % 4) * 1.1, y: 0.35, z: -21 + Math.floor(i / 4) * 1.1 });
    return { logs, stones, hay };
  }, [stock?.lumber, stock?.stone, stock?.hay]);

  const plantings = useMemo(() => {
    const rows = (Array.isArray(snap.plantings) ? (snap.plantings as { vorlen_id: number; kind: string; growth: number; ripe: number }[]) : [])
      .filter((p) => p.vorlen_id === s.id)
      .slice(0, 12);
    const colours: Record<string, string> = { grain: "#d8b84a", meadow: "#7fb24a", flax: "#7a9ad8" };
    return rows.flatMap((p, i) => {
      const f = FIELDS[i % 2];
      const slot = Math.floor(i / 2);
      const share = p.ripe > 0 ? Math.min(1, p.growth / p.ripe) : 1;
      return Array.from({ length: 6 }, (_, k) => ({
        x: f.x - f.w / 2 + 1 + (k % 3) * 1.2 + (slot % 3) * 3.2,
        y: 0.5 * share,
        z: f.z - f.d / 2 + 1 + Math.floor(k / 3) * 1.2 + Math.floor(slot / 3) * 2.6,
        s: 0.2 + share * 0.8,
        colour: colours[p.kind] ?? "#c0b060",
      }));
    });
  }, [snap.plantings, s.id]);

  const flocks = (snap.villages?.find((v) => v.vorlen_id === s.id) as { flocks?: { id: string }[] } | undefined)?.flocks ?? [];
  const keeps = (kind: string) => flocks.some((f) => f.id.includes(kind));
  const animals = useRef<Group>(null);
  const cottages = useRef<Map<number, Group>>(new Map());
  const birds = useRef<Map<number, Group>>(new Map());

  // A growing cottage and a bird out on a web errand move fast: every frame.
  // Flocks wander slowly: idle frames.
  useDrawNeed(() => {
    const t = now();
    if (birds.current.size > 0) return "full";
    for (const id of cottages.current.keys()) if (growth(building[id], t) < 1) return "full";
    return (animals.current?.children.length ?? 0) > 0 ? "idle" : null;
  });

  useFrame(() => {
    const t = now();
    if (animals.current) {
      animals.current.children.forEach((c, i) => {
        const pen = PENS[i < 2 ? 0 : 1];
        const a = t / 6000 + i * 1.7;
        c.position.set(pen.x + Math.sin(a) * pen.r * 0.5, 0, pen.z + Math.cos(a * 0.8) * pen.r * 0.5);
        c.rotation.y = a + Math.PI / 2;
      });
    }
    for (const [id, g] of cottages.current) {
      const k = growth(building[id], t);
      g.scale.set(1, Math.max(0.001, k), 1);
    }
    for (const [id, g] of birds.current) {
      // 3.5 s out, 3 s home, over and over while the agent searches the web.
      const phase = ((t + id * 977) % 6500) / 1000;
      const out = phase < 3.5 ? phase / 3.5 : 1 - (phase - 3.5) / 3;
      g.position.set(Math.sin(id) * 30 * out, 3 + 10 * Math.sin(out * Math.PI), Math.cos(id) * 30 * out);
    }
  });

  const click = (a: AgentStatus) => (e: ThreeEvent<MouseEvent>) => {
    // While placing, a click on a cottage goes on to the ground behind it,
    // which says why nothing can go there; taken here, it did nothing.
    if (placing) return;
    e.stopPropagation();
    if (!isClick(e)) return;
    onSelect(a.id);
  };

  const dock = built.some((b) => b.kind === "dock") ? dockSpot(s, s.spots, world.roadPts) : null;

  return (
    <group position={[s.x, 0, s.z]}>
      <mesh rotation={[-Math.PI / 2, 0, 0]} position={[0, 0.03, 0]} receiveShadow>
        <circleGeometry args={[7, 40]} />
        <meshStandardMaterial color="#c9b896" />
      </mesh>
      {paths.map((g, i) => (
        <mesh key={i} geometry={g} receiveShadow>
          <meshStandardMaterial color="#b8a27a" side={DoubleSide} />
        </mesh>
      ))}
      {routes.map((g, i) => (
        <mesh key={`r${i}`} geometry={g} receiveShadow>
          <meshStandardMaterial color="#a89068" side={DoubleSide} />
        </mesh>
      ))}
      {FIELDS.map((f, i) => (
        <mesh key={i} rotation={[-Math.PI / 2, 0, 0]} position={[f.x, 0.04, f.z]} receiveShadow>
          <planeGeometry args={[f.w, f.d]} />
          <meshStandardMaterial color="#8a6a40" />
        </mesh>
      ))}
      {PONDS.map((p, i) => (
        <mesh key={i} rotation={[-Math.PI / 2, 0, 0]} position={[p.x, 0.06, p.z]}>
          <circleGeometry args={[p.r, 24]} />
          <meshStandardMaterial color="#4d7fa6" roughness={0.2} />
        </mesh>
      ))}
      {PENS.map((p, i) => (
        <mesh key={i} rotation={[-Math.PI / 2, 0, 0]} position={[p.x, 0.05, p.z]}>
          <ringGeometry args={[p.r - 0.15, p.r, 32]} />
          <meshStandardMaterial color="#7a5a3a" />
        </mesh>
      ))}
      <group ref={animals}>
        {keeps("sheep") && [0, 1].map((i) => <group key={`s${i}`}><Animal sheep /></group>)}
        {keeps("hen") || keeps("chicken") ? [0, 1].map((i) => <group key={`h${i}`}><Animal sheep={false} /></group>) : null}
      </group>
      <Scatter geometry={trunkGeo} colour="#6b4a2f" copies={trees.trunks} />
      <Scatter geometry={pineGeo} colour={palette[2]} copies={trees.pines} shadows={!reduced} flat />
      <Scatter geometry={crownGeo} colour={palette[1]} copies={trees.broad} shadows={!reduced} flat />
      <Scatter geometry={tuftGeo} colour={palette[0]} copies={scatter.tufts} />
      <Scatter geometry={flowerGeo} colour="#f2d04b" copies={scatter.flowers} />
      <Scatter geometry={stoneGeo} colour="#9a958c" copies={scatter.stones} />
      <Scatter geometry={logGeo} colour="#7a5232" copies={piles.logs} />
      <Scatter geometry={blockGeo} colour="#a5a29a" copies={piles.stones} />
      <Scatter geometry={hayGeo} colour="#d9c270" copies={piles.hay} />
      <Scatter geometry={cropGeo} colour="#d8b84a" copies={plantings} />
      {built.map((b, i) => (
        <group key={`${b.kind}${i}`} position={[b.x, 0, b.z]} rotation={[0, b.rot, 0]}>
          <Building kind={b.kind} r={s.spots.find((x) => x.kind === b.kind)?.r ?? 3} catalogueKind={catalogue.get(b.kind) ?? "building"} />
        </group>
      ))}
      {s.id === snap.current_vorlen &&
        ((snap.construction as { thing?: string; placement?: { x: number; z: number; rot: number } | null } | null)?.placement ?? null) && (
          <group
            position={[(snap.construction as { placement: { x: number } }).placement.x, 0, (snap.construction as { placement: { z: number } }).placement.z]}
          >
            <Building kind="site" r={3} catalogueKind="building" site />
          </group>
        )}
      {dock && (
        <mesh position={[dock.x, 0.3, dock.z]} rotation={[0, dock.rot, 0]} castShadow>
          <boxGeometry args={[6, 0.3, 2]} />
          <meshStandardMaterial color="#7a5a3a" />
        </mesh>
      )}
      {agents.map((a) => {
        const spot = cottageSpot(a, snap);
        const c = cottageColours(a.slug);
        const lit = ACTIVE.has(a.state) ? 1 : 0.15 * (glow.get(a.id) ?? 0);
        const since = building[a.id];
        const tag = since !== undefined && now() - since < TAG_MS;
        const flying = /web_search|web_fetch/.test(a.activity ?? "");
        return (
          <group key={a.id}>
            <group position={[spot.x, 0, spot.z]} rotation={[0, spot.rot, 0]} onClick={click(a)}>
              <group
                ref={(g) => {
                  if (g) cottages.current.set(a.id, g);
                  else cottages.current.delete(a.id);
                }}
                scale={[1, since !== undefined && now() - since < GROW_MS ? 0.001 : 1, 1]}
              >
                {a.is_mayor ? <Hall lit={lit} dark={a.state === "halted"} /> : <Cottage {...c} lit={lit} dark={a.state === "halted"} />}
              </group>
              {tag && (
                <Html position={[0, 4.2, 0]} center className="cottage-tag">
                  @{a.slug}
                </Html>
              )}
            </group>
            {flying && (
              <group
                position={[spot.x, 3, spot.z]}
                ref={(g) => {
                  if (g) birds.current.set(a.id, g);
                  else birds.current.delete(a.id);
                }}
              >
                <mesh>
                  <sphereGeometry args={[0.3, 8, 6]} />
                  <meshStandardMaterial color={c.roof} />
                </mesh>
              </group>
            )}
          </group>
        );
      })}
    </group>
  );
}
