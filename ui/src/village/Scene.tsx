// The shared landscape under every settlement: ground, river, roads and
// carts, ribbons between cottages, sky, light, clouds and fireflies, and the
// labels of the settlements when the camera is far out.

import { Html } from "@react-three/drei";
import { useFrame } from "@react-three/fiber";
import { forwardRef, useMemo, useRef } from "react";
import { BufferAttribute, Color, DoubleSide, Fog, Group, Mesh, PlaneGeometry, SphereGeometry, type DirectionalLight } from "three";
import type { Snapshot } from "../types";
import {
  cartProgress,
  cottageAbs,
  heightAt,
  recordedRoads,
  riverX,
  roadCurve,
  roadsBetween,
  seededRandom,
  settlementLabel,
  sunAt,
  timeOfDay,
  type Pt,
  type World,
} from "./logic";
import { ribbonGeometry } from "./Settlement";
import type { Ribbon } from "../store/reducer";
import { useDrawNeed } from "./Pacer";

/** How long a ribbon takes from one cottage to the other. */
const RIBBON_FLIGHT_MS = 2500;

const GROUND = 900;
const CELLS = 260;

const PALETTES = [
  ["#7fa65a", "#9fbf6a"],
  ["#9aa95a", "#b8b870"],
  ["#6f9e6a", "#8fbf8a"],
];

export function Ground({ world, centre }: { world: World; centre: Pt }) {
  const geo = useMemo(() => {
    const g = new PlaneGeometry(GROUND, GROUND, CELLS, CELLS).rotateX(-Math.PI / 2).translate(centre.x, 0, centre.z);
    const pos = g.getAttribute("position") as BufferAttribute;
    const colours = new Float32Array(pos.count * 3);
    const c = new Color();
    const low = new Color("#c9b98a");
    const deep = new Color("#3f6d8c");
    for (let i = 0; i < pos.count; i++) {
      const x = pos.getX(i);
      const z = pos.getZ(i);
      const y = heightAt(x, z, world);
      pos.setY(i, y);
      let near = world.settlements[0];
      let nd = Infinity;
      for (const s of world.settlements) {
        const d = Math.hypot(x - s.x, z - s.z);
        if (d < nd) {
          nd = d;
          near = s;
        }
      }
      const pal = PALETTES[near?.land.palette ?? 0] ?? PALETTES[0];
      c.set(pal[0]).lerp(new Color(pal[1]), Math.min(1, Math.max(0, y / 5)));
      if (y < -0.4) c.lerp(low, Math.min(1, (-0.4 - y) * 2));
      if (y < -3) c.copy(deep);
      colours.set([c.r, c.g, c.b], i * 3);
    }
    g.setAttribute("color", new BufferAttribute(colours, 3));
    g.computeVertexNormals();
    return g;
  }, [world, centre.x, centre.z]);
  return (
    <mesh geometry={geo} receiveShadow name="ground">
      <meshStandardMaterial vertexColors roughness={0.95} />
    </mesh>
  );
}

export function River({ centre }: { centre: Pt }) {
  const geo = useMemo(() => {
    const pts: Pt[] = [];
    for (let z = centre.z - GROUND / 2; z <= centre.z + GROUND / 2; z += 4) pts.push({ x: riverX(z), z });
    return ribbonGeometry(pts, 9, -0.6);
  }, [centre.z]);
  return (
    <mesh geometry={geo}>
      <meshStandardMaterial color="#4d7fa6" roughness={0.15} metalness={0.1} side={DoubleSide} />
    </mesh>
  );
}

export function Roads({ snap, world }: { snap: Snapshot; world: World }) {
  const roads = useMemo(() => {
    const byId = new Map(world.settlements.map((s) => [s.id, s]));
    return roadsBetween(world.settlements, recordedRoads(snap)).map((r) => ({
      level: r.level,
      geo: ribbonGeometry(roadCurve(byId.get(r.a)!, byId.get(r.b)!), 2 + r.level * 0.5, 0.08, (p) => heightAt(p.x, p.z, world)),
    }));
  }, [snap, world]);
  return (
    <>
      {roads.map((r, i) => (
        <mesh key={i} geometry={r.geo} receiveShadow>
          <meshStandardMaterial color={r.level > 0 ? "#a59a86" : "#b8a27a"} side={DoubleSide} />
        </mesh>
      ))}
    </>
  );
}

interface CartRec {
  id: number;
  from: number;
  to: number;
  left_at: number;
  arrives_at: number;
}

export function Carts({ snap, world, onArrived }: { snap: Snapshot; world: World; onArrived: () => void }) {
  const carts = (Array.isArray(snap.carts) ? (snap.carts as CartRec[]) : []).filter(
    (c) => world.settlements.some((s) => s.id === c.from) && world.settlements.some((s) => s.id === c.to),
  );
  const refs = useRef<Map<number, Group>>(new Map());
  const arrived = useRef<Set<number>>(new Set());
  const curves = useMemo(() => {
    const byId = new Map(world.settlements.map((s) => [s.id, s]));
    return new Map(carts.map((c) => [c.id, roadCurve(byId.get(c.from)!, byId.get(c.to)!, 48)]));
  }, [carts, world]);
  // A cart creeps along its road: idle frames show it, until it has arrived.
  useDrawNeed(() => (carts.some((c) => !arrived.current.has(c.id)) ? "idle" : null));
  useFrame(() => {
    const now = Date.now();
    for (const c of carts) {
      const g = refs.current.get(c.id);
      const pts = curves.get(c.id);
      if (!g || !pts || pts.length === 0) continue;
      const k = cartProgress(now, c.left_at, c.arrives_at);
      const p = pts[Math.min(pts.length - 1, Math.floor(k * (pts.length - 1)))];
      g.position.set(p.x, heightAt(p.x, p.z, world) + 0.5, p.z);
      // When a cart arrives the store refreshes once for it.
      if (k >= 1 && !arrived.current.has(c.id)) {
        arrived.current.add(c.id);
        onArrived();
      }
    }
  });
  return (
    <>
      {carts.map((c) => (
        <group
          key={c.id}
          ref={(g) => {
            if (g) refs.current.set(c.id, g);
            else refs.current.delete(c.id);
          }}
        >
          <mesh castShadow>
            <boxGeometry args={[1.6, 0.8, 1]} />
            <meshStandardMaterial color="#8a5a30" />
          </mesh>
        </group>
      ))}
    </>
  );
}

export function Ribbons({ snap, ribbons }: { snap: Snapshot; ribbons: Ribbon[] }) {
  const refs = useRef<Map<number, Mesh>>(new Map());
  useDrawNeed(() => {
    const now = performance.now();
    return ribbons.some((r) => now - r.t0 < RIBBON_FLIGHT_MS) ? "full" : null;
  });
  useFrame(() => {
    const now = performance.now();
    for (const r of ribbons) {
      const m = refs.current.get(r.key);
      const a = snap.agents.find((x) => x.id === r.from);
      const b = snap.agents.find((x) => x.id === r.to);
      if (!m || !a || !b) continue;
      const k = Math.min(1, (now - r.t0) / RIBBON_FLIGHT_MS);
      const pa = cottageAbs(a, snap);
      const pb = cottageAbs(b, snap);
      const same = a.vorlen_id === b.vorlen_id;
      const v = snap.vorlens.find((x) => x.id === a.vorlen_id);
      // Within one settlement through the plaza; between settlements in an arc.
      const mid = same && v ? { x: v.x, z: v.z } : { x: (pa.x + pb.x) / 2, z: (pa.z + pb.z) / 2 };
      const u = 1 - k;
      const x = u * u * pa.x + 2 * u * k * mid.x + k * k * pb.x;
      const z = u * u * pa.z + 2 * u * k * mid.z + k * k * pb.z;
      m.position.set(x, 3 + Math.sin(k * Math.PI) * (same ? 4 : 30), z);
      m.visible = k < 1;
    }
  });
  return (
    <>
      {ribbons.map((r) => (
        <mesh
          key={r.key}
          ref={(m) => {
            if (m) refs.current.set(r.key, m);
            else refs.current.delete(r.key);
          }}
        >
          <sphereGeometry args={[0.45, 10, 8]} />
          <meshStandardMaterial color="#ffd27a" emissive="#ffb347" emissiveIntensity={1.5} />
        </mesh>
      ))}
    </>
  );
}

const NIGHT_SKY = new Color("#0d1430");
const DAY_SKY = new Color("#a8c8e6");
const DUSK = new Color("#e89a6a");

/** Sky, fog, sun and lights from the time of day; the sun disc is handed out for god rays. */
export const Sky = forwardRef<Mesh, { setting: string | undefined; centre: Pt; shadowMapSize: number; clouds: number }>(function Sky(
  { setting, centre, shadowMapSize, clouds },
  sunRef,
) {
  const sun = useRef<DirectionalLight>(null);
  const hemi = useRef<import("three").HemisphereLight>(null);
  const disc = useRef<Mesh | null>(null);
  const flies = useRef<import("three").Points>(null);
  const cloudRefs = useRef<Group>(null);
  const fireflies = useMemo(() => {
    const r = seededRandom(4242);
    return Array.from({ length: 140 }, () => ({ x: centre.x + (r() - 0.5) * 120, y: 0.8 + r() * 2.5, z: centre.z + (r() - 0.5) * 120, p: r() * 6.28 }));
  }, [centre.x, centre.z]);
  const cloudList = useMemo(() => {
    const r = seededRandom(99);
    return Array.from({ length: clouds }, () => ({ x: (r() - 0.5) * 400, y: 45 + r() * 20, z: (r() - 0.5) * 400, s: 4 + r() * 6 }));
  }, [clouds]);
  const puff = useMemo(() => new SphereGeometry(1, 10, 8), []);
  // Drifting clouds, fireflies and the light of the time of day move slowly: idle frames.
  useDrawNeed(() => "idle");

  useFrame(({ scene }) => {
    const d = new Date();
    const t = timeOfDay(setting, Date.now(), d.getHours() + d.getMinutes() / 60 + d.getSeconds() / 3600);
    const s = sunAt(t);
    const sky = NIGHT_SKY.clone().lerp(DAY_SKY, s.daylight);
    const dusk = Math.max(0, 1 - Math.abs(s.height) / 0.25) * 0.45;
    sky.lerp(DUSK, dusk);
    scene.background = sky;
    if (!scene.fog) scene.fog = new Fog(sky, 180, 700);
    (scene.fog as Fog).color.copy(sky);
    if (sun.current) {
      sun.current.position.set(centre.x + s.dir[0] * 150, s.dir[1] * 150, centre.z + s.dir[2] * 150);
      sun.current.target.position.set(centre.x, 0, centre.z);
      sun.current.target.updateMatrixWorld();
      sun.current.intensity = 0.15 + 2.4 * s.daylight;
      sun.current.color.set(s.daylight > 0.5 ? "#fff3dc" : "#9fb0ff");
    }
    if (hemi.current) hemi.current.intensity = 0.25 + 0.6 * s.daylight;
    if (disc.current) {
      disc.current.position.set(centre.x + s.dir[0] * 400, Math.max(20, s.dir[1] * 400), centre.z + s.dir[2] * 400);
      disc.current.visible = s.daylight > 0.05;
    }
    if (flies.current) {
      flies.current.visible = s.night > 0.3;
      const now = performance.now() / 1000;
      const pos = flies.current.geometry.getAttribute("position") as BufferAttribute;
      fireflies.forEach((f, i) => {
        pos.setXYZ(i, f.x + Math.sin(now * 0.4 + f.p) * 1.5, f.y + Math.sin(now + f.p) * 0.4, f.z + Math.cos(now * 0.3 + f.p) * 1.5);
      });
      pos.needsUpdate = true;
    }
    if (cloudRefs.current) cloudRefs.current.position.x = ((performance.now() / 1000) % 400) * 0.5;
  });

  return (
    <>
      <hemisphereLight ref={hemi} args={["#dfe9ff", "#5a6a3a", 0.7]} />
      <directionalLight ref={sun} castShadow shadow-mapSize={[shadowMapSize, shadowMapSize]} shadow-camera-left={-90} shadow-camera-right={90} shadow-camera-top={90} shadow-camera-bottom={-90} shadow-camera-far={400} shadow-bias={-0.0005} />
      <mesh
        ref={(m) => {
          disc.current = m;
          if (typeof sunRef === "function") sunRef(m);
          else if (sunRef) sunRef.current = m;
        }}
      >
        <sphereGeometry args={[14, 16, 12]} />
        <meshBasicMaterial color="#fff0c0" fog={false} />
      </mesh>
      <points ref={flies} frustumCulled={false}>
        <bufferGeometry>
          <bufferAttribute attach="attributes-position" args={[new Float32Array(fireflies.length * 3), 3]} />
        </bufferGeometry>
        <pointsMaterial color="#f7ff9a" size={0.35} sizeAttenuation />
      </points>
      <group ref={cloudRefs}>
        {cloudList.map((c, i) => (
          <group key={i} position={[centre.x + c.x, c.y, centre.z + c.z]} scale={c.s}>
            {[0, 1, 2].map((k) => (
              <mesh key={k} geometry={puff} position={[k * 1.2 - 1.2, k === 1 ? 0.4 : 0, 0]}>
                <meshStandardMaterial color="#ffffff" transparent opacity={0.85} />
              </mesh>
            ))}
          </group>
        ))}
      </group>
    </>
  );
});

export function Labels({ snap, onPick }: { snap: Snapshot; onPick: (id: number) => void }) {
  return (
    <>
      {snap.vorlens.map((v) => (
        <Html key={v.id} position={[v.x, 14, v.z]} center zIndexRange={[20, 0]}>
          <button type="button" className={"realm-label" + (v.id === snap.current_vorlen ? " here" : "")} onClick={() => onPick(v.id)}>
            {settlementLabel(snap, v)}
          </button>
        </Html>
      ))}
    </>
  );
}
