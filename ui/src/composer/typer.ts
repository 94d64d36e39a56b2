// Typing a text into the composer one character at a time, for the demo
// prompt ("vorlen-type"). The timers are injected so tests need not wait.

export const TYPE_EVERY_MS = 45;
export const SEND_AFTER_MS = 600;

export interface Timers {
  setTimeout(f: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const realTimers: Timers = {
  setTimeout: (f, ms) => setTimeout(f, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

/**
 * Shows the text growing by one character (code point) every 45 ms, then
 * calls `done` 600 ms after the last one. Answers a function that stops it.
 */
export function typeOut(text: string, show: (sofar: string) => void, done: () => void, timers: Timers = realTimers): () => void {
  const chars = Array.from(text);
  let n = 0;
  let handle: unknown = null;
  let stopped = false;
  const step = () => {
    if (stopped) return;
    n += 1;
    show(chars.slice(0, n).join(""));
    handle = n < chars.length ? timers.setTimeout(step, TYPE_EVERY_MS) : timers.setTimeout(finish, SEND_AFTER_MS);
  };
  const finish = () => {
    if (!stopped) done();
  };
  show("");
  handle = chars.length > 0 ? timers.setTimeout(step, TYPE_EVERY_MS) : timers.setTimeout(finish, SEND_AFTER_MS);
  return () => {
    stopped = true;
    if (handle !== null) timers.clearTimeout(handle);
  };
}
