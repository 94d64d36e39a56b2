import { describe, expect, it, vi } from "vitest";
import { SEND_AFTER_MS, TYPE_EVERY_MS, typeOut } from "./typer";

const last = <T,>(xs: readonly T[]): T | undefined => xs[xs.length - 1];

function fakeTimers() {
  let now = 0;
  const queue: { at: number; f: () => void; id: number }[] = [];
  let ids = 0;
  return {
    timers: {
      setTimeout: (f: () => void, ms: number) => {
        const id = ++ids;
        queue.push({ at: now + ms, f, id });
        return id;
      },
      clearTimeout: (h: unknown) => {
        const i = queue.findIndex((q) => q.id === h);
        if (i >= 0) queue.splice(i, 1);
      },
    },
    advance(ms: number) {
      const until = now + ms;
      for (;;) {
        queue.sort((a, b) => a.at - b.at);
        const next = queue[0];
        if (!next || next.at > until) break;
        queue.shift();
        now = next.at;
        next.f();
      }
      now = until;
    },
  };
}

describe("typing the demo prompt", () => {
  it("adds one character every 45 ms and finishes 600 ms after the last", () => {
    const t = fakeTimers();
    const shown: string[] = [];
    const done = vi.fn();
    typeOut("héllo", (s) => shown.push(s), done, t.timers);
    t.advance(TYPE_EVERY_MS * 2);
    expect(shown).toEqual(["", "h", "hé"]);
    t.advance(TYPE_EVERY_MS * 3);
    expect(last(shown)).toBe("héllo");
    t.advance(SEND_AFTER_MS - 1);
    expect(done).not.toHaveBeenCalled();
    t.advance(1);
    expect(done).toHaveBeenCalledTimes(1);
  });

  it("stops without finishing", () => {
    const t = fakeTimers();
    const done = vi.fn();
    const stop = typeOut("abc", () => {}, done, t.timers);
    t.advance(TYPE_EVERY_MS);
    stop();
    t.advance(10_000);
    expect(done).not.toHaveBeenCalled();
  });
});
