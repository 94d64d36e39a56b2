// Sending one chosen file to the program.
//
// A file with a key goes in pieces, one at a time, each answered with how
// much of the file the computer holds. A link that stalls (a train, a lift)
// then costs a piece, not the upload: once the link is back the page asks
// the computer where it stands and goes on from there, under the same key.
// Since only one piece is ever on its way, a socket the page gives up has at
// most that piece left in it, and nothing is sent on it after. Pieces follow
// the link: small at first, larger while they cross quickly, smaller when
// slow, so that each crosses well inside the page's answer limit. A phone's
// messages are capped below the largest upload; pieces keep under it.
//
// A small file, or one without a key, goes whole, as one request.

import { failedOnTheWay } from "../connection/bridge";
import type { Req } from "../types";

/** The largest upload the program takes (25 MiB). */
export const MAX_UPLOAD_BYTES = 26_214_400;
export const OVER_LIMIT = "that file is over 25 MB";
/** Piece sizes are multiples of 3, so each piece's base64 stands alone. */
export const FIRST_PIECE = 24_576;
export const SMALLEST_PIECE = 12_288;
export const LARGEST_PIECE = 1_572_864;
/**
 * Pieces grow while one takes less than this from send to answer (the time
 * between pieces is then a small part of it), and shrink when one takes
 * more than SHRINK_ABOVE_MS, well inside the page's 12 s answer limit.
 */
export const GROW_BELOW_MS = 2_000;
export const SHRINK_ABOVE_MS = 6_000;
/** After a failure on the way, the next try waits this long. */
export const RETRY_AFTER_MS = 2_000;
/** Tries go on while the computer was heard from (something answered) within this. */
export const GIVE_UP_AFTER_MS = 90_000;
/** Answers that hold no more of the file than before, in a row, before the upload is given up. */
const STANDSTILL_ANSWERS = 8;

/** What is sent: the file's size and its bytes from an offset, as base64. */
export interface UploadSource {
  size: number;
  piece(offset: number, length: number): Promise<string>;
}

/** A file whose whole base64 is at hand. */
export function base64Source(data: string): UploadSource {
  const padding = data.endsWith("==") ? 2 : data.endsWith("=") ? 1 : 0;
  return {
    size: Math.max(0, Math.floor((data.length * 3) / 4) - padding),
    // Offsets and lengths are multiples of 3 but at the file's end.
    piece: async (offset, length) => data.slice((offset / 3) * 4, Math.ceil((offset + length) / 3) * 4),
  };
}

type Request = <T>(req: Req) => Promise<T>;

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

/**
 * Runs `send` until it is answered: again after each failure on the way,
 * for as long as the give-up time; any other failure is thrown.
 */
export async function untilAnswered<T>(send: () => Promise<T>): Promise<T> {
  const began = Date.now();
  for (;;) {
    try {
      return await send();
    } catch (err) {
      if (!failedOnTheWay(err) || Date.now() - began > GIVE_UP_AFTER_MS) throw err;
      await sleep(RETRY_AFTER_MS);
    }
  }
}

interface Stored {
  id: number;
}
type PieceAnswer = Stored | { received: number };

/** Sends `source` as `name` to `agentId`; the stored attachment. */
export async function uploadFile(source: UploadSource, name: string, agentId: number | null, key: string | undefined, request: Request): Promise<Stored> {
  if (source.size > MAX_UPLOAD_BYTES) throw new Error(OVER_LIMIT);
  if (!key || source.size <= FIRST_PIECE) {
    const data = source.size > 0 ? await source.piece(0, source.size) : "";
    const req: Req = { op: "attach", agent_id: agentId, name, data, ...(key ? { key } : {}) };
    return key ? untilAnswered(() => request<Stored>(req)) : request<Stored>(req);
  }

  const total = source.size;
  let offset = 0;
  let size = FIRST_PIECE;
  let asking = false;
  let standstill = 0;
  let heard = Date.now();
  for (;;) {
    const length = asking ? 0 : Math.min(size, total - offset);
    const data = length > 0 ? await source.piece(offset, length) : "";
    const began = Date.now();
    let answer: PieceAnswer;
    try {
      answer = await request<PieceAnswer>({ op: "attach", agent_id: agentId, name, data, key, offset, total });
    } catch (err) {
      if (!failedOnTheWay(err) || Date.now() - heard > GIVE_UP_AFTER_MS) throw err;
      // The piece may or may not have arrived: the next try asks first.
      size = Math.max(SMALLEST_PIECE, size / 2);
      asking = true;
      await sleep(RETRY_AFTER_MS);
      continue;
    }
    heard = Date.now();
    if ("id" in answer) return answer;
    const took = heard - began;
    if (!asking) {
      if (took < GROW_BELOW_MS) size = Math.min(LARGEST_PIECE, size * 2);
      else if (took > SHRINK_ABOVE_MS) size = Math.max(SMALLEST_PIECE, size / 2);
    }
    asking = false;
    const received = Math.max(0, Math.min(total, Math.floor(Number(answer.received) || 0)));
    standstill = received > offset ? 0 : standstill + 1;
    if (standstill >= STANDSTILL_ANSWERS) throw new Error(`${name} didn't arrive whole`);
    // From a whole piece: what is held past it is sent again, and only its
    // new part kept.
    offset = received - (received % 3);
  }
}
