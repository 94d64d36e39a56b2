// Portrait mode (address parameter `portrait`): one catalogue item alone on
// a plain disc of ground under a fixed light, framed to fit. The element
// #portrait-ready with `data-kind` appears once the picture is drawn, so a
// page that takes pictures of items knows when to take one. It draws only
// those frames.

import { Canvas, useFrame, useThree } from "@react-three/fiber";
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { Box3, Group, PerspectiveCamera, Sphere, Vector3 } from "three";
import { request } from "../connection";
import type { Snapshot } from "../types";
import { cottageColours, WISHED } from "./logic";
import { Building, Cottage, Hall } from "./Models";
import "./village.css";

/** Items whose camera is fixed rather than fitted. */
const FIXED: Record<string, [number, number, number]> = {
  cottage: [5.5, 4.2, 7.5],
  hall: [8, 6, 11],
};

function Item({ kind, catalogueKind }: { kind: string; catalogueKind: string }) {
  if (kind === "cottage") return <Cottage {...cottageColours("portrait")} lit={0.4} dark={false} />;
  if (kind === "hall") return <Hall lit={0.4} dark={false} />;
  const r = WISHED.find((w) => w[0] === kind)?.[3] ?? 3;
  return <Building kind={kind} r={r} catalogueKind={catalogueKind} />;
}

function Framed({ kind, catalogueKind, onDrawn }: { kind: string; catalogueKind: string; onDrawn: () => void }) {
  const group = useRef<Group>(null);
  const camera = useThree((s) => s.camera) as PerspectiveCamera;
  const invalidate = useThree((s) => s.invalidate);
  const frames = useRef(0);
  useLayoutEffect(() => {
    const fixed = FIXED[kind];
    const box = new Box3().setFromObject(group.current!);
    const sphere = box.getBoundingSphere(new Sphere());
    if (fixed) {
      camera.position.set(...fixed);
    } else {
      const d = sphere.radius / Math.sin(((camera.fov / 2) * Math.PI) / 180);
      camera.position.copy(sphere.center).add(new Vector3(0.55, 0.45, 0.7).normalize().multiplyScalar(d * 1.1));
    }
    camera.lookAt(sphere.center);
    camera.updateProjectionMatrix();
    invalidate();
  }, [kind, catalogueKind, camera, invalidate]);
  // A still picture: two frames, then nothing more to draw.
  useFrame(() => {
    frames.current += 1;
    if (frames.current < 2) invalidate();
    if (frames.current === 2) onDrawn();
  });
  return (
    <group ref={group}>
      <Item kind={kind} catalogueKind={catalogueKind} />
    </group>
  );
}

export function Portrait({ kind }: { kind: string }) {
  const [catalogueKind, setCatalogueKind] = useState<string | null>(kind === "cottage" || kind === "hall" ? "building" : null);
  const [drawn, setDrawn] = useState(false);
  useEffect(() => {
    if (catalogueKind !== null) return;
    request<Snapshot>({ op: "snapshot" }).then(
      (s) => setCatalogueKind(s.catalog?.find((t) => t.id === kind)?.kind ?? "building"),
      () => setCatalogueKind("building"),
    );
  }, [kind, catalogueKind]);
  return (
    <div className="portrait">
      {catalogueKind !== null && (
        <Canvas shadows="basic" dpr={1} frameloop="demand" camera={{ fov: 30, near: 0.1, far: 200 }} gl={{ preserveDrawingBuffer: true }}>
          <color attach="background" args={["#f4ecd8"]} />
          <hemisphereLight args={["#ffffff", "#8a7a5a", 0.8]} />
          <directionalLight position={[6, 10, 8]} intensity={2} castShadow />
          <mesh rotation={[-Math.PI / 2, 0, 0]} receiveShadow>
            <circleGeometry args={[6, 48]} />
            <meshStandardMaterial color="#8fb06a" />
          </mesh>
          <Framed kind={kind} catalogueKind={catalogueKind} onDrawn={() => setDrawn(true)} />
        </Canvas>
      )}
      {drawn && <div id="portrait-ready" data-kind={kind} hidden />}
    </div>
  );
}
