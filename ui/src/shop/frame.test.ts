import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { type FrameSource, firstFrameShown } from "./frame";

/** A video element whose stream gives its frame when the test says. */
function source(play: Promise<void> = Promise.resolve()): FrameSource & { frame(width: number): void; loaded(): void } {
  const v = {
    videoWidth: 0,
    onloadeddata: null as FrameSource["onloadeddata"],
    play: () => play,
    frame(width: number) {
      v.videoWidth = width;
    },
    loaded() {
      v.onloadeddata?.call(undefined as never, new Event("loadeddata"));
    },
  };
  return v;
}

describe("the first frame of the view's stream", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const settled = async (p: Promise<boolean>) => {
    let got: boolean | undefined;
    void p.then((v) => (got = v));
    await vi.advanceTimersByTimeAsync(0);
    return got;
  };

  it("is shown when the element has it within the limit", async () => {
    const v = source();
    const shown = firstFrameShown(v, 3000, 30_000);
    await vi.advanceTimersByTimeAsync(1000);
    v.frame(1056);
    v.loaded();
    expect(await settled(shown)).toBe(true);
  });

  it("is not shown when the stream gives no frame within the limit (the view hidden)", async () => {
    const v = source();
    const shown = firstFrameShown(v, 3000, 30_000);
    await vi.advanceTimersByTimeAsync(2999);
    expect(await settled(shown)).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1);
    expect(await settled(shown)).toBe(false);
    v.frame(1056);
    v.loaded();
    expect(await settled(shown)).toBe(false);
  });

  it("came in time when the limit's timer runs before the element's event on a busy computer", async () => {
    const v = source();
    const shown = firstFrameShown(v, 3000, 30_000);
    await vi.advanceTimersByTimeAsync(2000);
    v.frame(1056); // the frame is there; its event waits behind the timer
    await vi.advanceTimersByTimeAsync(1000 + 5000);
    expect(await settled(shown)).toBeUndefined();
    v.loaded();
    expect(await settled(shown)).toBe(true);
  });

  it("that came in time but never reaches its element ends the wait", async () => {
    const v = source();
    const shown = firstFrameShown(v, 3000, 30_000);
    v.frame(1056);
    await vi.advanceTimersByTimeAsync(3000 + 29_999);
    expect(await settled(shown)).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1);
    expect(await settled(shown)).toBe(false);
  });

  it("is not shown when the element can't play", async () => {
    const v = source(Promise.reject(new Error("NotAllowedError")));
    expect(await settled(firstFrameShown(v, 3000, 30_000))).toBe(false);
  });
});
