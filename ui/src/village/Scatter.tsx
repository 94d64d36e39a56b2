// Many copies of one small shape in one draw call (trees, tufts, flowers,
// stones): the scene would otherwise spend a draw call on each.

import { useLayoutEffect, useMemo, useRef } from "react";
import { Color, InstancedMesh, Matrix4, Object3D, type BufferGeometry } from "three";

export interface Copy {
  x: number;
  y: number;
  z: number;
  s?: number;
  rot?: number;
  colour?: string;
}

export function Scatter({ geometry, colour, copies, shadows = false, flat = false }: { geometry: BufferGeometry; colour: string; copies: Copy[]; shadows?: boolean; flat?: boolean }) {
  const ref = useRef<InstancedMesh>(null);
  const tinted = useMemo(() => copies.some((c) => c.colour), [copies]);
  useLayoutEffect(() => {
    const mesh = ref.current;
    if (!mesh) return;
    const o = new Object3D();
    const m = new Matrix4();
    const c = new Color();
    copies.forEach((p, i) => {
      o.position.set(p.x, p.y, p.z);
      o.rotation.set(0, p.rot ?? 0, 0);
      o.scale.setScalar(p.s ?? 1);
      o.updateMatrix();
      m.copy(o.matrix);
      mesh.setMatrixAt(i, m);
      if (tinted) mesh.setColorAt(i, c.set(p.colour ?? colour));
    });
    mesh.count = copies.length;
    mesh.instanceMatrix.needsUpdate = true;
    if (mesh.instanceColor) mesh.instanceColor.needsUpdate = true;
    mesh.computeBoundingSphere();
  }, [copies, colour, tinted]);
  if (copies.length === 0) return null;
  return (
    <instancedMesh ref={ref} args={[geometry, undefined, copies.length]} castShadow={shadows} receiveShadow={shadows} frustumCulled={false}>
      <meshStandardMaterial color={tinted ? "#ffffff" : colour} flatShading={flat} />
    </instancedMesh>
  );
}
