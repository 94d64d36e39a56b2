// When the village view draws. It draws on demand: a frame whenever the
// camera moves or the scene changes, every frame while something animates
// (a camera flight or turn, a ribbon, a growing cottage, a bird), and at
// rest only the few frames the slow idle motions need (clouds, fireflies,
// flocks, carts, the sky of the time of day). Idle frames are spaced by
// what a frame costs the page, so that at rest the view keeps the page's
// thread idle nearly all of the time, even on a software renderer.

/** What one part of the scene needs from the next frames. */
export type Need = "full" | "idle" | null;

/** The neediest of several needs: "full" wins over "idle", which wins over none. */
export function neediest(needs: Iterable<Need>): Need {
  let out: Need = null;
  for (const n of needs) {
    if (n === "full") return "full";
    if (n === "idle") out = "idle";
  }
  return out;
}

/** Idle frames come at most four times a second ... */
export const IDLE_MIN_MS = 250;
/** ... and at least every fifteen seconds, so slow motion still shows. */
export const IDLE_MAX_MS = 15_000;
/** Idle frames may take this share of the page's time. */
export const IDLE_SHARE = 0.03;

/** The wait between idle frames for a frame that costs `frameMs` of the page's thread. */
export function idleDelay(frameMs: number): number {
  if (!(frameMs > 0)) return IDLE_MIN_MS;
  return Math.round(Math.min(IDLE_MAX_MS, Math.max(IDLE_MIN_MS, frameMs / IDLE_SHARE)));
}

/**
 * The running cost of a frame: the median of the last few, so that a frame
 * that compiled shaders or met a garbage collection does not slow the idle
 * frames for long. `costs` keeps the last ones; the new one joins it.
 */
export function frameCost(costs: number[], frameMs: number, keep = 5): number {
  if (Number.isFinite(frameMs) && frameMs >= 0) {
    costs.push(frameMs);
    if (costs.length > keep) costs.splice(0, costs.length - keep);
  }
  if (costs.length === 0) return 0;
  const sorted = [...costs].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

/** How long the view stays built after its tab was left; then its graphics memory goes. */
export const RELEASE_AFTER_MS = 60_000;
