// The hint over the village view until the human first drags or scrolls it.
// The view calls `villageTouched` on its first drag or wheel; the hint then
// goes for good ("dunmir-realm-hint").

import { useEffect, useState } from "react";
import { getLocal, setLocal } from "./storage";

const HINT_KEY = "dunmir-realm-hint";
const EVENT = "dunmir-village-touched";

export function villageTouched(): void {
  if (getLocal(HINT_KEY) === "1") return;
  setLocal(HINT_KEY, "1");
  window.dispatchEvent(new Event(EVENT));
}

export function VillageHint() {
  const [shown, setShown] = useState(() => getLocal(HINT_KEY) !== "1");
  useEffect(() => {
    const hide = () => setShown(false);
    window.addEventListener(EVENT, hide);
    return () => window.removeEventListener(EVENT, hide);
  }, []);
  if (!shown) return null;
  return <div className="village-hint">drag to turn · scroll to zoom · click a cottage</div>;
}
