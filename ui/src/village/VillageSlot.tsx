// Where the village view goes in the frame. The view's code (three.js, the
// scene, the effects) is fetched when its tab is first opened, so the first
// page needs none of it; a sign says the village is on its way until the
// view has drawn its first frame, which takes a while on a software
// renderer. Once the tab has been left for a minute the view is let go: its
// renderer, geometries and textures are released with its graphics context,
// and the window's memory comes back down. Opening the tab again builds it
// anew from the code already fetched.

import { useEffect, useRef, useState } from "react";
import { Later, LoadFailed } from "../kit/Later";
import { Keeper } from "./keep";
import { RELEASE_AFTER_MS } from "./pace";
import "./village.css";

const loadView = () => import("./Village");

/** The sign over the view's place while its code loads and its first frame is drawn. */
export function VillageLoading() {
  return (
    <div className="village-loading" role="status">
      <p>Drawing the village…</p>
    </div>
  );
}

/**
 * Whether something shown while `active` is kept: from the first time it
 * is active until it has been inactive for `releaseMs` (keep.ts).
 */
export function useKept(active: boolean, releaseMs: number): boolean {
  const [kept, setKept] = useState(active);
  const keeper = useRef<Keeper | null>(null);
  keeper.current ??= new Keeper(releaseMs, active, setKept);
  useEffect(() => {
    keeper.current!.show(active);
  }, [active]);
  useEffect(() => () => keeper.current!.stop(), []);
  return kept || active;
}

/**
 * The village view, built from the first time its tab is `active` and let
 * go `RELEASE_AFTER_MS` after the tab was left. While it is kept but not
 * active it draws nothing.
 */
export function VillageSlot({ active }: { active: boolean }) {
  const kept = useKept(active, RELEASE_AFTER_MS);
  if (!kept) return null;
  return (
    <Later
      load={loadView}
      props={{ active }}
      fallback={
        <div className="village-view">
          <VillageLoading />
        </div>
      }
      failed={(why, retry) => (
        <div className="village-view">
          <LoadFailed className="village-cant" why={why} retry={retry} />
        </div>
      )}
    />
  );
}
