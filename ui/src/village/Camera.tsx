// The camera: orbit controls with their limits, flights on every camera
// request and on a change of settlement, the field of view for the
// screen's shape, and the store's `zoomedOut`. A flight or a turn draws
// every frame until it ends; the controls draw while they move or damp.

import { OrbitControls } from "@react-three/drei";
import { useFrame, useThree } from "@react-three/fiber";
import { useEffect, useRef } from "react";
import { PerspectiveCamera, Vector3 } from "three";
import type { OrbitControls as OrbitImpl } from "three-stdlib";
import { store, useVorlen } from "../store";
import { useDrawNeed } from "./Pacer";
import { arrivalGoal, CAMERA_FLIGHT_MS, cameraGoal, cameraPosition, cottageAbs, easeOutCubic, fieldOfView, ZOOMED_OUT_AT, type CameraGoal } from "./logic";

interface Flight {
  fromTarget: Vector3;
  fromPos: Vector3;
  toTarget: Vector3;
  toPos: Vector3;
  t0: number;
}

export function CameraRig() {
  const controls = useRef<OrbitImpl>(null);
  const camera = useThree((s) => s.camera) as PerspectiveCamera;
  const invalidate = useThree((s) => s.invalidate);
  const size = useThree((s) => s.size);
  const nonce = useVorlen((s) => s.cameraNonce);
  const current = useVorlen((s) => s.snap?.current_vorlen ?? null);
  const flight = useRef<Flight | null>(null);
  // A slow turn around the target asked for by "dunmir-camera-turn" {degrees, ms} (the shop's clip).
  const turn = useRef<{ radians: number; ms: number; t0: number; done: number } | null>(null);
  const placedOnce = useRef(false);
  const lastVorlen = useRef<number | null>(null);

  const fly = (g: CameraGoal, at: number) => {
    const c = controls.current;
    if (!c) return;
    const az = Math.atan2(camera.position.x - c.target.x, camera.position.z - c.target.z);
    const [x, y, z] = cameraPosition(g, Number.isFinite(az) ? az : 0.6);
    const toTarget = new Vector3(g.target.x, 0, g.target.z);
    const toPos = new Vector3(x, y, z);
    if (!placedOnce.current) {
      // The first view starts where it looks, without a flight.
      placedOnce.current = true;
      c.target.copy(toTarget);
      camera.position.copy(toPos);
      c.update();
      return;
    }
    flight.current = { fromTarget: c.target.clone(), fromPos: camera.position.clone(), toTarget, toPos, t0: at };
    invalidate();
  };

  useDrawNeed(() => (flight.current || turn.current ? "full" : null));

  useEffect(() => {
    const s = store();
    if (!s.snap) return;
    fly(cameraGoal(s.camera, s.snap, s.selected, (a) => cottageAbs(a, s.snap!)), performance.now());
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [nonce]);

  useEffect(() => {
    const s = store();
    if (current === null || !s.snap) return;
    if (lastVorlen.current !== null && lastVorlen.current !== current) fly(arrivalGoal(s.snap), performance.now());
    else if (!placedOnce.current) fly(cameraGoal("vorlen", s.snap, null, () => ({ x: 0, z: 0 })), performance.now());
    lastVorlen.current = current;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [current]);

  useEffect(() => {
    camera.fov = fieldOfView(size.width / Math.max(1, size.height));
    camera.updateProjectionMatrix();
    invalidate();
  }, [camera, size.width, size.height, invalidate]);

  useEffect(() => {
    const on = (e: Event) => {
      const d = ((e as CustomEvent).detail ?? {}) as { degrees?: unknown; ms?: unknown };
      const degrees = Number(d.degrees);
      const ms = Number(d.ms);
      if (!Number.isFinite(degrees) || !Number.isFinite(ms) || ms <= 0 || Math.abs(degrees) > 360) return;
      turn.current = { radians: (degrees * Math.PI) / 180, ms, t0: performance.now(), done: 0 };
      invalidate();
    };
    window.addEventListener("dunmir-camera-turn", on);
    return () => window.removeEventListener("dunmir-camera-turn", on);
  }, [invalidate]);

  useFrame(() => {
    const c = controls.current;
    if (!c) return;
    const t = turn.current;
    if (t && !flight.current) {
      const k = Math.min(1, (performance.now() - t.t0) / t.ms);
      const step = t.radians * k - t.done;
      t.done += step;
      const dx = camera.position.x - c.target.x;
      const dz = camera.position.z - c.target.z;
      const cos = Math.cos(step);
      const sin = Math.sin(step);
      camera.position.x = c.target.x + dx * cos + dz * sin;
      camera.position.z = c.target.z - dx * sin + dz * cos;
      c.update();
      if (k >= 1) turn.current = null;
    }
    const f = flight.current;
    if (f) {
      const k = easeOutCubic((performance.now() - f.t0) / CAMERA_FLIGHT_MS);
      c.target.lerpVectors(f.fromTarget, f.toTarget, k);
      camera.position.lerpVectors(f.fromPos, f.toPos, k);
      if (k >= 1) flight.current = null;
      c.update();
    }
    const out = camera.position.distanceTo(c.target) > ZOOMED_OUT_AT;
    if (out !== store().zoomedOut) store().set({ zoomedOut: out });
  });

  return (
    <OrbitControls
      ref={controls}
      makeDefault
      enableDamping
      dampingFactor={0.08}
      minDistance={12}
      maxDistance={520}
      minPolarAngle={0.25}
      maxPolarAngle={0.44 * Math.PI}
    />
  );
}
