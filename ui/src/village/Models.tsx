// The small models of the village: cottages, the Mayor's hall, the built
// things by their catalogue kind, trees, piles and animals. Plain shapes
// with flat colours; each model stands on its own origin facing +z.

import { nameHash } from "./world";

export function Cottage({ roof, wall, trim, lit, dark }: { roof: string; wall: string; trim: string; lit: number; dark: boolean }) {
  const shade = dark ? "#555" : undefined;
  return (
    <group>
      <mesh position={[0, 0.9, 0]} castShadow receiveShadow>
        <boxGeometry args={[2.6, 1.8, 2.2]} />
        <meshStandardMaterial color={shade ?? wall} />
      </mesh>
      <mesh position={[0, 2.35, 0]} rotation={[0, Math.PI / 4, 0]} castShadow>
        <coneGeometry args={[2.2, 1.3, 4]} />
        <meshStandardMaterial color={shade ?? roof} flatShading />
      </mesh>
      <mesh position={[0, 0.6, 1.11]}>
        <boxGeometry args={[0.6, 1.2, 0.05]} />
        <meshStandardMaterial color={trim} />
      </mesh>
      {[-0.8, 0.8].map((x) => (
        <mesh key={x} position={[x, 1.15, 1.11]}>
          <boxGeometry args={[0.45, 0.45, 0.05]} />
          <meshStandardMaterial color={lit > 0 ? "#ffd27a" : "#2b2b33"} emissive="#ffb347" emissiveIntensity={lit * 2.2} />
        </mesh>
      ))}
    </group>
  );
}

export function Hall({ lit, dark }: { lit: number; dark: boolean }) {
  return (
    <group>
      <mesh position={[0, 1.4, 0]} castShadow receiveShadow>
        <boxGeometry args={[5.2, 2.8, 3.6]} />
        <meshStandardMaterial color={dark ? "#555" : "#e8dcc2"} />
      </mesh>
      <mesh position={[0, 3.5, 0]} rotation={[0, 0, 0]} castShadow>
        <cylinderGeometry args={[0.01, 3.2, 1.6, 4, 1]} />
        <meshStandardMaterial color={dark ? "#444" : "#7a3b2e"} flatShading />
      </mesh>
      <mesh position={[0, 4.6, 0]} castShadow>
        <boxGeometry args={[0.9, 1.6, 0.9]} />
        <meshStandardMaterial color="#d8cbb0" />
      </mesh>
      <mesh position={[0, 0.8, 1.81]}>
        <boxGeometry args={[1, 1.6, 0.05]} />
        <meshStandardMaterial color="#4a3020" />
      </mesh>
      {[-1.7, 1.7].map((x) => (
        <mesh key={x} position={[x, 1.6, 1.81]}>
          <boxGeometry args={[0.7, 0.7, 0.05]} />
          <meshStandardMaterial color={lit > 0 ? "#ffd27a" : "#2b2b33"} emissive="#ffb347" emissiveIntensity={lit * 2.2} />
        </mesh>
      ))}
    </group>
  );
}

const KIND_COLOURS = ["#b5835a", "#8c7b6b", "#a4a08a", "#9b6b43", "#7d8c6a", "#b89f72"];

/** A built thing sized to its footprint; its colour comes from its kind's name. */
export function Building({ kind, r, catalogueKind, site }: { kind: string; r: number; catalogueKind: string; site?: boolean }) {
  const colour = KIND_COLOURS[nameHash(kind) % KIND_COLOURS.length];
  const w = Math.max(1.2, r * 1.1);
  if (site) {
    return (
      <group>
        {[-1, 1].map((sx) =>
          [-1, 1].map((sz) => (
            <mesh key={`${sx}${sz}`} position={[(sx * w) / 2, 1, (sz * w) / 2]} castShadow>
              <boxGeometry args={[0.25, 2, 0.25]} />
              <meshStandardMaterial color="#9a7b4f" />
            </mesh>
          )),
        )}
        <mesh position={[0, 0.05, 0]} receiveShadow>
          <boxGeometry args={[w, 0.1, w]} />
          <meshStandardMaterial color="#c8b48a" />
        </mesh>
      </group>
    );
  }
  if (catalogueKind === "land") {
    return (
      <mesh position={[0, 0.06, 0]} receiveShadow>
        <cylinderGeometry args={[r, r, 0.12, 24]} />
        <meshStandardMaterial color="#7fa05a" />
      </mesh>
    );
  }
  if (catalogueKind === "decoration") {
    return (
      <mesh position={[0, 0.5, 0]} castShadow>
        <cylinderGeometry args={[0.3, 0.5, 1, 8]} />
        <meshStandardMaterial color={colour} />
      </mesh>
    );
  }
  const h = catalogueKind === "landmark" ? 4.2 : 2.4;
  return (
    <group>
      <mesh position={[0, h / 2, 0]} castShadow receiveShadow>
        <boxGeometry args={[w * 1.3, h, w]} />
        <meshStandardMaterial color={colour} />
      </mesh>
      <mesh position={[0, h + 0.7, 0]} rotation={[0, Math.PI / 4, 0]} castShadow>
        <coneGeometry args={[w * 0.95, 1.4, 4]} />
        <meshStandardMaterial color="#6d4c3d" flatShading />
      </mesh>
      {catalogueKind === "landmark" && (
        <mesh position={[w * 0.5, h + 1.6, 0]} castShadow>
          <cylinderGeometry args={[0.5, 0.6, 3.2, 8]} />
          <meshStandardMaterial color="#d8cbb0" />
        </mesh>
      )}
    </group>
  );
}

export function Tree({ pine, scale = 1, colour }: { pine: boolean; scale?: number; colour: string }) {
  return (
    <group scale={scale}>
      <mesh position={[0, 0.6, 0]} castShadow>
        <cylinderGeometry args={[0.15, 0.2, 1.2, 5]} />
        <meshStandardMaterial color="#6b4a2f" />
      </mesh>
      {pine ? (
        <mesh position={[0, 2, 0]} castShadow>
          <coneGeometry args={[0.9, 2.4, 6]} />
          <meshStandardMaterial color={colour} flatShading />
        </mesh>
      ) : (
        <mesh position={[0, 1.8, 0]} castShadow>
          <icosahedronGeometry args={[0.95, 0]} />
          <meshStandardMaterial color={colour} flatShading />
        </mesh>
      )}
    </group>
  );
}

export function Animal({ sheep }: { sheep: boolean }) {
  return (
    <group scale={sheep ? 1 : 0.55}>
      <mesh position={[0, 0.45, 0]} castShadow>
        <boxGeometry args={[0.8, 0.5, 0.5]} />
        <meshStandardMaterial color={sheep ? "#f1ede4" : "#c46a3a"} />
      </mesh>
      <mesh position={[0.45, 0.6, 0]} castShadow>
        <boxGeometry args={[0.25, 0.25, 0.25]} />
        <meshStandardMaterial color={sheep ? "#333" : "#d6453a"} />
      </mesh>
    </group>
  );
}
