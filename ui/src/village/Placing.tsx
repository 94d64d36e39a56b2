// Placing things by clicking on the map: the disc over the village with the
// ghost under the pointer, the hint line, the banner of an older village,
// and the operations with their toasts. The mode, its window events and its
// end after a new snapshot are the page's (placeMode.ts).
// The back end's answer, success or refusal, is what the human reads.

import type { ThreeEvent } from "@react-three/fiber";
import { useCallback, useRef, useState } from "react";
import { request } from "../connection";
import { store } from "../store";
import type { Snapshot } from "../types";
import { originOf, type Pt } from "./logic";
import {
  afterPlaced,
  BAD_COLOUR,
  bannerText,
  cottagesToPlace,
  footprint,
  hintLine,
  keepLayoutSpots,
  modeThing,
  newCottagesText,
  OK_COLOUR,
  placeRequest,
  spotRefusal,
  unplacedOf,
  type PlaceMode,
} from "./place";
import { setPlaceMode, usePlaceMode } from "./placeMode";

const message = (err: unknown) => (err instanceof Error ? err.message : String(err));

export interface PlacingState {
  mode: PlaceMode | null;
  hover: Pt | null;
  busy: boolean;
  setHover(p: Pt | null): void;
  place(p: Pt): void;
  cancel(): void;
  keepLayout(): void;
  placeMyself(): void;
  placeNewCottages(): void;
}

export function usePlacing(snap: Snapshot): PlacingState {
  // The mode itself is the page's (placeMode.ts): it outlives the view.
  const mode = usePlaceMode();
  const setMode = setPlaceMode;
  const [hover, setHover] = useState<Pt | null>(null);
  const [busy, setBusy] = useState(false);
  const inFlight = useRef(false);

  const place = useCallback(
    (p: Pt) => {
      if (!mode || inFlight.current) return;
      const refusal = spotRefusal(snap, mode, p);
      if (refusal) {
        store().setToast("It can't go there: " + refusal + ".");
        return;
      }
      inFlight.current = true;
      setBusy(true);
      request(placeRequest(mode, p))
        .then(async () => {
          await store().refresh().catch(() => {});
          const fresh = store().snap ?? snap;
          const next = afterPlaced(mode, fresh);
          setMode(next.next);
          store().setToast(next.toast);
        })
        .catch((err) => store().setToast(message(err)))
        .finally(() => {
          inFlight.current = false;
          setBusy(false);
        });
    },
    [mode, snap],
  );

  const keepLayout = useCallback(() => {
    request<{ placed?: number }>({ op: "place_existing", spots: keepLayoutSpots(snap), auto: true }).then(
      (r) => {
        store().setToast(`${r?.placed ?? 0} familiar village places restored.`);
        void store().refresh().catch(() => {});
      },
      (err) => store().setToast(message(err)),
    );
  }, [snap]);

  const placeMyself = useCallback(() => {
    const first = unplacedOf(snap)[0];
    if (first) setMode({ kind: "existing", thing: first.thing, agentId: first.agent_id });
  }, [snap]);

  const placeNewCottages = useCallback(() => {
    const first = cottagesToPlace(snap)[0];
    if (first) setMode({ kind: "cottage", agentId: first.id });
  }, [snap]);

  return { mode, hover, busy, setHover, place, cancel: () => setMode(null), keepLayout, placeMyself, placeNewCottages };
}

/** The disc over the village and the ghost under the pointer (inside the canvas). */
export function Placing({ snap, state, isClick }: { snap: Snapshot; state: PlacingState; isClick: (e: ThreeEvent<MouseEvent>) => boolean }) {
  if (!state.mode) return null;
  const o = originOf(snap);
  const thing = modeThing(snap, state.mode) ?? "cottage";
  const f = footprint(snap, thing);
  const refusal = state.hover ? spotRefusal(snap, state.mode, state.hover) : null;
  const colour = refusal ? BAD_COLOUR : OK_COLOUR;
  const rel = (e: ThreeEvent<PointerEvent | MouseEvent>): Pt => ({ x: e.point.x - o.x, z: e.point.z - o.z });
  return (
    <group>
      <mesh
        rotation={[-Math.PI / 2, 0, 0]}
        position={[o.x, 0.2, o.z]}
        onPointerMove={(e) => state.setHover(rel(e))}
        onPointerOut={() => state.setHover(null)}
        onClick={(e) => {
          e.stopPropagation();
          if (!isClick(e)) return;
          state.place(rel(e));
        }}
        name="placing-disc"
      >
        <circleGeometry args={[59.5, 64]} />
        <meshBasicMaterial color="#f4ecd8" transparent opacity={0.18} depthWrite={false} />
      </mesh>
      {state.hover && (
        <group position={[o.x + state.hover.x, 0.25, o.z + state.hover.z]}>
          <mesh rotation={[-Math.PI / 2, 0, 0]}>
            <ringGeometry args={[f - 0.2, f, 40]} />
            <meshBasicMaterial color={colour} />
          </mesh>
          <mesh position={[0, f * 0.35, 0]}>
            <boxGeometry args={[f, f * 0.7, f]} />
            <meshStandardMaterial color={colour} transparent opacity={0.55} />
          </mesh>
          <mesh position={[0, f * 0.9, 0]} rotation={[0, Math.PI / 4, 0]}>
            <coneGeometry args={[f * 0.8, f * 0.45, 4]} />
            <meshStandardMaterial color={colour} transparent opacity={0.55} />
          </mesh>
        </group>
      )}
    </group>
  );
}

/** The hint line while placing, else the banner of an older village (over the canvas). */
export function PlacingOverlay({ snap, state }: { snap: Snapshot; state: PlacingState }) {
  if (state.mode) {
    const refusal = state.hover ? spotRefusal(snap, state.mode, state.hover) : null;
    return (
      <div className="placing-hint" role="status">
        <span>{hintLine(snap, state.mode, refusal, state.busy)}</span>
        <button type="button" onClick={() => window.dispatchEvent(new CustomEvent("vorlen-open", { detail: "help" }))}>
          ?
        </button>
        <button type="button" onClick={state.cancel}>
          cancel
        </button>
      </div>
    );
  }
  const left = unplacedOf(snap).length;
  const waiting = cottagesToPlace(snap);
  if (left === 0 && waiting.length > 0) {
    // New agents whose cottage waits for a spot: they do no work until then.
    return (
      <div className="place-banner" role="region" aria-label="Cottages to place">
        <h3>{waiting.length === 1 ? "A cottage to place" : "Cottages to place"}</h3>
        <p>{newCottagesText(waiting)}</p>
        <button type="button" onClick={state.placeNewCottages}>
          {waiting.length === 1 ? "Choose a spot" : "Choose their spots"}
        </button>
      </div>
    );
  }
  if (left === 0) return null;
  return (
    <div className="place-banner" role="region" aria-label="Place your existing village">
      <h3>Place your existing village</h3>
      <p>{bannerText(left)}</p>
      <button type="button" onClick={state.keepLayout}>
        Keep my layout
      </button>
      <button type="button" onClick={state.placeMyself}>
        Place them myself
      </button>
    </div>
  );
}
