// A slow link for the tests: a loopback TCP proxy that carries bytes to a
// target as a mobile link would, with a rate limit and a fixed delay in each
// direction (this machine's kernel has no netem to shape with).
//
//   node slow_link.mjs <listen port> <target host:port> <kbit/s> <delay ms>
//   node slow_link.mjs <listen port> <target host:port> <profile>
//
// Profiles: "3g" (400 kbit/s, 150 ms each way), "poor" (64 kbit/s, 400 ms)
// and "open" (no limit, no delay). A listen port of 0 takes a free one. It
// prints "slow link on 127.0.0.1:<port>" once it listens.
//
// Each direction is one lane shared by all the connections, as the one
// radio of a phone is: a byte leaves the lane when the bytes ahead of it
// have gone out at the lane's rate, and arrives its delay later; the order
// of every connection's bytes is kept. What waits in a lane is bounded: a
// connection whose bytes queue past HIGH_WATER in one direction (counting
// what its receiving socket has not yet taken) is no longer read from until
// they are under LOW_WATER. A new connection reaches the target one round
// trip after it was accepted.
//
// Lines on standard input steer it, each answered with one line of JSON on
// standard output: {"profile":"poor"} or {"kbit":64,"delay":400} changes the
// link for the bytes that come after; {"stall":20000} stops it dead for that
// many ms (a tunnel: nothing moves either way, bytes on the way wait, a new
// connection reaches the target only after), and {"stalls":{"every":60000,
// "for":20000}} does so every minute from a minute on ({"stalls":null} ends
// that); {"stats":true} answers the connections accepted, those open, the
// bytes carried each way and the stalls so far. It ends by itself when its
// standard input closes or its parent is gone.
//
// startSlowLink() runs the same in the calling process.

import { createServer, Socket } from "node:net";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

export const PROFILES = {
  "3g": { kbit: 400, delay: 150 },
  poor: { kbit: 64, delay: 400 },
  open: { kbit: 0, delay: 0 },
};

// The largest piece a lane sends at once: about one TCP segment, so that
// the connections sharing a lane take turns at that grain.
const PIECE = 1400;
const HIGH_WATER = 32 * 1024;
const LOW_WATER = 8 * 1024;

/** One direction of the link: its rate, its delay, and what is on the way. */
class Lane {
  constructor(shape) {
    this.set(shape);
    this.freeAt = 0;
    this.stalledUntil = 0;
    this.queue = [];
    this.head = 0;
    this.timer = null;
    this.carried = 0;
  }

  set({ kbit, delay }) {
    // kbit/s is bits per ms; 0 is no limit.
    this.bytesPerMs = kbit > 0 ? kbit / 8 : Infinity;
    this.delay = Math.max(0, delay);
  }

  /** Puts `buf` on the lane for `way` (a connection's direction). */
  carry(way, buf) {
    const now = performance.now();
    for (let at = 0; at < buf.length; at += PIECE) {
      const piece = buf.subarray(at, Math.min(buf.length, at + PIECE));
      const start = Math.max(now, this.freeAt);
      this.freeAt = start + piece.length / this.bytesPerMs;
      this.queue.push({ way, piece, due: this.freeAt + this.delay });
      way.queued += piece.length;
    }
    this.arm();
  }

  /** Nothing moves until `until` (a performance.now() time): what waits is held up as long. */
  stall(until) {
    const now = performance.now();
    if (until <= now) return;
    const held = until - Math.max(now, this.stalledUntil);
    if (held <= 0) return;
    this.stalledUntil = until;
    for (let i = this.head; i < this.queue.length; i++) this.queue[i].due += held;
    this.freeAt = Math.max(this.freeAt, now) + held;
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    this.arm();
  }

  arm() {
    if (this.timer || this.head >= this.queue.length) return;
    const wait = Math.max(0, this.queue[this.head].due - performance.now());
    this.timer = setTimeout(() => {
      this.timer = null;
      this.deliver();
    }, Math.ceil(wait));
  }

  deliver() {
    const now = performance.now();
    const touched = new Set();
    while (this.head < this.queue.length && this.queue[this.head].due <= now) {
      const { way, piece } = this.queue[this.head++];
      way.queued -= piece.length;
      this.carried += piece.length;
      if (!touched.has(way)) {
        touched.add(way);
        way.to.cork();
      }
      way.write(piece);
    }
    for (const way of touched) {
      way.to.uncork();
      way.settle();
    }
    if (this.head > 1024 && this.head * 2 > this.queue.length) {
      this.queue = this.queue.slice(this.head);
      this.head = 0;
    }
    this.arm();
  }
}

/** One direction of one connection: bytes read from `from`, carried on `lane`, written to `to`. */
class Way {
  constructor(from, to, lane, onEnded) {
    this.from = from;
    this.to = to;
    this.lane = lane;
    this.queued = 0;
    this.paused = false;
    this.ended = false;
    this.finished = false;
    this.onEnded = onEnded;
    from.on("data", (buf) => {
      lane.carry(this, buf);
      this.settle();
    });
    from.on("end", () => {
      this.ended = true;
      this.settle();
    });
    to.on("drain", () => this.settle());
  }

  write(piece) {
    if (!this.to.destroyed) this.to.write(piece);
  }

  /** Pauses or resumes reading by what waits, and ends the far side once all has gone. */
  settle() {
    const waiting = this.queued + this.to.writableLength;
    if (!this.paused && waiting > HIGH_WATER) {
      this.paused = true;
      this.from.pause();
    } else if (this.paused && waiting < LOW_WATER) {
      this.paused = false;
      this.from.resume();
    }
    if (this.ended && this.queued === 0 && !this.finished) {
      this.finished = true;
      if (!this.to.destroyed) this.to.end();
      this.onEnded();
    }
  }
}

/**
 * Starts the link on 127.0.0.1:`port` (0: any free port) to
 * `targetHost`:`targetPort`, shaped as `shape` ({kbit, delay}). Resolves
 * with { port, set(shape), stats(), close() }.
 */
export function startSlowLink({ port = 0, targetHost = "127.0.0.1", targetPort, shape = PROFILES.open }) {
  const up = new Lane(shape);
  const down = new Lane(shape);
  let delay = shape.delay;
  const sockets = new Set();
  let accepted = 0;
  let open = 0;
  let stalledUntil = 0;
  let stalls = 0;
  let every = null;
  const stall = (ms) => {
    const until = performance.now() + ms;
    stalls += 1;
    stalledUntil = Math.max(stalledUntil, until);
    up.stall(until);
    down.stall(until);
  };

  const server = createServer({ allowHalfOpen: true, pauseOnConnect: true }, (client) => {
    accepted += 1;
    open += 1;
    sockets.add(client);
    // The target is reached a round trip later, as a handshake over the link
    // would; what the client sends meanwhile waits in the kernel.
    const target = new Socket({ allowHalfOpen: true });
    sockets.add(target);
    let ends = 0;
    let closed = false;
    const close = () => {
      if (closed) return;
      closed = true;
      open -= 1;
      client.destroy();
      target.destroy();
      sockets.delete(client);
      sockets.delete(target);
    };
    const ended = () => {
      ends += 1;
      if (ends === 2) close();
    };
    client.on("error", close);
    target.on("error", close);
    client.on("close", close);
    target.on("close", close);
    const connectAfter = setTimeout(() => {
      if (closed) return;
      target.connect({ host: targetHost, port: targetPort }, () => {
        new Way(client, target, up, ended);
        new Way(target, client, down, ended);
        client.resume();
        target.resume();
      });
    }, Math.max(0, stalledUntil - performance.now()) + 2 * delay);
    client.once("close", () => clearTimeout(connectAfter));
  });

  return new Promise((res, rej) => {
    server.once("error", rej);
    server.listen(port, "127.0.0.1", () => {
      res({
        port: server.address().port,
        set(next) {
          up.set(next);
          down.set(next);
          delay = next.delay;
        },
        /** Stops the link dead for `ms`. */
        stall,
        /** Stalls for `ms` every `period` ms from `period` on; null stops that. */
        stallEvery(period, ms) {
          if (every) clearInterval(every);
          every = null;
          if (period) every = setInterval(() => stall(ms), period);
        },
        stats() {
          return { accepted, open, up: up.carried, down: down.carried, stalls };
        },
        close() {
          if (every) clearInterval(every);
          server.close();
          for (const s of sockets) s.destroy();
          for (const lane of [up, down]) if (lane.timer) clearTimeout(lane.timer);
        },
      });
    });
  });
}

/** The shape a profile name or a pair of numbers gives; throws on anything else. */
export function shapeOf(words) {
  if (words.length === 1 && PROFILES[words[0]]) return PROFILES[words[0]];
  if (words.length === 2) {
    const kbit = Number(words[0]);
    const delay = Number(words[1]);
    if (Number.isFinite(kbit) && kbit >= 0 && Number.isFinite(delay) && delay >= 0 && delay <= 60_000) return { kbit, delay };
  }
  throw new Error(`a link is a profile (${Object.keys(PROFILES).join(", ")}) or <kbit/s> <delay ms>, not ${JSON.stringify(words.join(" "))}`);
}

async function main(argv) {
  const [listen, target, ...rest] = argv;
  const m = /^(.+):(\d+)$/.exec(target ?? "");
  if (listen === undefined || !/^\d+$/.test(listen) || !m) {
    console.error("usage: node slow_link.mjs <listen port> <target host:port> (<profile> | <kbit/s> <delay ms>)");
    process.exit(2);
  }
  let shape;
  try {
    shape = shapeOf(rest);
  } catch (e) {
    console.error(e.message);
    process.exit(2);
  }
  const link = await startSlowLink({ port: Number(listen), targetHost: m[1], targetPort: Number(m[2]), shape });
  console.log(`slow link on 127.0.0.1:${link.port}`);

  // Ends with its parent: standard input closes when the parent goes, and
  // a parent that gave none is watched for.
  const parent = process.ppid;
  const watch = setInterval(() => {
    if (process.ppid !== parent) process.exit(0);
  }, 1_000);
  watch.unref();
  const lines = createInterface({ input: process.stdin });
  lines.on("close", () => process.exit(0));
  lines.on("line", (line) => {
    let answer;
    try {
      const cmd = JSON.parse(line);
      if (cmd.stats) {
        answer = link.stats();
      } else if (cmd.stall !== undefined) {
        const ms = Number(cmd.stall);
        if (!Number.isFinite(ms) || ms < 0 || ms > 600_000) throw new Error("a stall is 0 to 600000 ms");
        link.stall(ms);
        answer = { stall: ms };
      } else if (cmd.stalls !== undefined) {
        const period = cmd.stalls ? Number(cmd.stalls.every) : 0;
        const ms = cmd.stalls ? Number(cmd.stalls.for) : 0;
        if (cmd.stalls && !(period > 0 && ms >= 0 && ms < period && period <= 3_600_000)) throw new Error("stalls are {every, for} ms, shorter than their period");
        link.stallEvery(period, ms);
        answer = { stalls: cmd.stalls };
      } else {
        const next = cmd.profile !== undefined ? shapeOf([String(cmd.profile)]) : shapeOf([String(cmd.kbit), String(cmd.delay)]);
        link.set(next);
        answer = { shape: next };
      }
    } catch (e) {
      answer = { error: e instanceof Error ? e.message : String(e) };
    }
    process.stdout.write(JSON.stringify(answer) + "\n");
  });
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  await main(process.argv.slice(2));
}
