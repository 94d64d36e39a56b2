import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Keeper } from "./keep";

const MINUTE = 60_000;

// A step: the tab shown or left, or time passing (ms).
type Step = { show: boolean } | { wait: number };

function play(shown: boolean, steps: Step[]) {
  const heard: boolean[] = [];
  const k = new Keeper(MINUTE, shown, (kept) => heard.push(kept));
  for (const s of steps) {
    if ("show" in s) k.show(s.show);
    else vi.advanceTimersByTime(s.wait);
  }
  return { kept: k.kept, heard, keeper: k };
}

describe("keeping the village view while its tab is away", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it.each<[string, boolean, Step[], boolean, boolean[]]>([
    ["never shown: nothing is built", false, [{ show: false }, { wait: 5 * MINUTE }], false, []],
    ["shown later: built then", false, [{ wait: MINUTE }, { show: true }], true, [true]],
    ["shown at start and never left", true, [{ show: true }, { wait: 10 * MINUTE }], true, []],
    ["left for less than a minute", true, [{ show: false }, { wait: MINUTE - 1 }], true, []],
    ["left for a minute: let go", true, [{ show: false }, { wait: MINUTE }], false, [false]],
    ["back before the minute: the count starts over when left again", true,
      [{ show: false }, { wait: 50_000 }, { show: true }, { wait: 30_000 }, { show: false }, { wait: 50_000 }], true, []],
    ["back before the minute and left for good", true,
      [{ show: false }, { wait: 50_000 }, { show: true }, { show: false }, { wait: MINUTE }], false, [false]],
    // The page may say "left" on every redraw; that does not push the release back.
    ["left again and again: the minute runs from the first time", true,
      [{ show: false }, { wait: 40_000 }, { show: false }, { wait: 20_000 }], false, [false]],
    ["let go, then opened again: built anew", true,
      [{ show: false }, { wait: MINUTE }, { show: true }], true, [false, true]],
    ["let go, opened, left a minute: let go again", true,
      [{ show: false }, { wait: MINUTE }, { show: true }, { show: false }, { wait: MINUTE }], false, [false, true, false]],
  ])("%s", (_, shown, steps, kept, heard) => {
    const got = play(shown, steps);
    expect(got.kept).toBe(kept);
    expect(got.heard).toEqual(heard);
  });

  it("says nothing once stopped, so a view already gone is not set after", () => {
    const { keeper, heard } = play(true, [{ show: false }, { wait: 30_000 }]);
    keeper.stop();
    vi.advanceTimersByTime(5 * MINUTE);
    expect(heard).toEqual([]);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("leaves no timer behind when the tab comes back", () => {
    play(true, [{ show: false }, { wait: 1_000 }, { show: true }]);
    expect(vi.getTimerCount()).toBe(0);
  });
});
