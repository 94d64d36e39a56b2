// How long something heavy that is shown on one tab (the village view, with
// its renderer, geometries and textures) stays built once that tab is left.
// Coming back soon finds it as it was; after a while away it is let go, and
// built anew the next time the tab opens.

export interface Timers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const realTimers: Timers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

/**
 * Whether something is kept: from the first time it is shown until it has
 * been hidden, without being shown again, for `releaseMs`. `onChange` hears
 * every change of `kept`.
 */
export class Keeper {
  kept: boolean;
  private timer: unknown = null;

  constructor(
    private readonly releaseMs: number,
    shown: boolean,
    private readonly onChange: (kept: boolean) => void,
    private readonly timers: Timers = realTimers,
  ) {
    this.kept = shown;
  }

  /** The tab is shown (`true`) or left (`false`); saying the same again changes nothing. */
  show(shown: boolean): void {
    if (shown) {
      this.stopTimer();
      this.change(true);
      return;
    }
    // Hidden again while already counting: the minute runs from when it was
    // left, not from the last time the page said so.
    if (!this.kept || this.timer !== null) return;
    this.timer = this.timers.set(() => {
      this.timer = null;
      this.change(false);
    }, this.releaseMs);
  }

  /** Stops counting (the owner goes); nothing changes after. */
  stop(): void {
    this.stopTimer();
  }

  private stopTimer(): void {
    if (this.timer === null) return;
    this.timers.clear(this.timer);
    this.timer = null;
  }

  private change(kept: boolean): void {
    if (kept === this.kept) return;
    this.kept = kept;
    this.onChange(kept);
  }
}
