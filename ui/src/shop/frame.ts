// Waiting for the first frame of the village view's stream.
//
// The stream gives its first frame only once the view draws; a hidden view
// draws nothing, and a capture that gets no frame in time says so. On a busy
// computer the element's "loadeddata" event and the time limit's timer are
// both tasks on the same crowded event loop, and the timer can run first
// although the frame came in time: the element then knows its size already
// (a stream's element learns it from its first frame). Such a frame is
// waited for to the end; only an element that got no frame at all is told
// to keep the view on screen.

/** What the wait reads of a video element. */
export interface FrameSource {
  videoWidth: number;
  onloadeddata: ((this: never, ev: Event) => unknown) | null;
  play(): Promise<void>;
}

/**
 * Whether `video` shows its first frame: true once it has one to draw,
 * false when it got none within `limitMs` or could not play. A frame that
 * came in time is waited for up to `settleMs` more while its element
 * catches up.
 */
export function firstFrameShown(video: FrameSource, limitMs: number, settleMs: number): Promise<boolean> {
  return new Promise<boolean>((resolve) => {
    let settled = false;
    const end = (shown: boolean) => {
      if (settled) return;
      settled = true;
      clearTimeout(limit);
      clearTimeout(settle);
      resolve(shown);
    };
    let settle: ReturnType<typeof setTimeout> | undefined;
    const limit = setTimeout(() => {
      if (!video.videoWidth) return end(false);
      settle = setTimeout(() => end(false), settleMs);
    }, limitMs);
    video.onloadeddata = () => end(true);
    video.play().catch(() => end(false));
  });
}
