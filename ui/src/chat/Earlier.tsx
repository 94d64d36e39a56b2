// The line above a long chat's oldest message held, which puts the part
// before it in place, and the place the view keeps meanwhile. The open chat
// and a past chat in the archive both show it.

import { useLayoutEffect, useRef, useState, type RefObject } from "react";
import { errorText } from "../connection";
import { showError } from "../kit/errors";

/**
 * Keeps the view of `scroller` on the messages the person was reading when
 * an earlier part comes in above them. `keep` notes the distance from the
 * view's top to the end; when the first item (`first`) changes, the view
 * is put back at that distance. `drop` forgets it (nothing came in above).
 */
export function useKeptPlace(scroller: RefObject<HTMLElement | null>, first: string | null): { keep: () => void; drop: () => void } {
  const fromEnd = useRef<number | null>(null);
  useLayoutEffect(() => {
    const el = scroller.current;
    if (fromEnd.current === null || !el) return;
    el.scrollTop = el.scrollHeight - fromEnd.current;
    fromEnd.current = null;
  }, [first, scroller]);
  return {
    keep: () => {
      const el = scroller.current;
      if (el) fromEnd.current = el.scrollHeight - el.scrollTop;
    },
    drop: () => {
      fromEnd.current = null;
    },
  };
}

/**
 * "Show earlier messages": `load` puts the part before in place and says
 * whether anything came in above. `keep` is called just before the part
 * arrives, so that the view can stay on the messages the person was reading.
 */
export function EarlierLine({ load, keep, drop }: { load: () => Promise<boolean>; keep: () => void; drop: () => void }) {
  const [loading, setLoading] = useState(false);
  const click = () => {
    if (loading) return;
    setLoading(true);
    keep();
    load()
      .then((cameAbove) => {
        // Nothing came in above: the place kept must not move a later view.
        if (!cameAbove) drop();
      })
      .catch((err) => {
        drop();
        showError("Couldn't load earlier messages: " + errorText(err));
      })
      .finally(() => setLoading(false));
  };
  return (
    <p className="chat-earlier">
      <button type="button" className="link" onClick={click} disabled={loading}>
        {loading ? "Loading earlier messages…" : "Show earlier messages"}
      </button>
    </p>
  );
}
