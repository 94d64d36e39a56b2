// The shop's decisions and texts, kept apart from React so each can be
// checked on its own: goods and coins, price arrows, why a catalogue entry is
// locked, how many times a recipe can run, where carts may go, which trade
// links are taken, the saved file's name and the toast of every answer.

import { MAKER_SITE } from "../connection/address";
import type { Recipe, Thing, VorlenView } from "../types";

/** Goods that can be traded, in the order they are offered. */
export const TRADABLE = [
  "hay",
  "lumber",
  "stone",
  "seed_grain",
  "wheat",
  "plank",
  "cut_stone",
  "flour",
  "rope",
  "egg",
  "feather",
  "wool",
  "cloth",
  "bread",
] as const;

const SHOWN: Record<string, string> = { lumber: "logs", seed_grain: "seeds", cut_stone: "cut stone" };

export const goodName = (good: string): string => SHOWN[good] ?? good.replace(/_/g, " ");

/** "N name", dropping a final "s" of the name for one. */
export function countText(n: number, name: string): string {
  return `${n} ${n === 1 && name.endsWith("s") ? name.slice(0, -1) : name}`;
}

export type Goods = Record<string, number>;

/** Goods as "3 logs, 1 plank" in the order given, leaving out counts of 0. */
export function goodsText(goods: Goods | [string, number][]): string {
  const pairs = Array.isArray(goods) ? goods : Object.entries(goods);
  return pairs
    .filter(([, n]) => typeof n === "number" && n !== 0)
    .map(([g, n]) => countText(n, goodName(g)))
    .join(", ");
}

/** Coins as money: "under $0.01" below one cent, else dollars to two places. */
export function coinText(dollars: number): string {
  if (!Number.isFinite(dollars) || dollars < 0.01) return "under $0.01";
  return `$${dollars.toFixed(2)}`;
}

export interface PriceShown {
  price: string;
  arrow: "▲" | "▼" | "·";
  change: string;
}

/** A price to two places with its change from the previous price. */
export function priceShown(price: number | null, previous: number | null): PriceShown {
  const p = typeof price === "number" && Number.isFinite(price) ? price : 0;
  const prev = typeof previous === "number" && Number.isFinite(previous) ? previous : 0;
  const pct = prev > 0 ? ((p - prev) / prev) * 100 : 0;
  const arrow = pct > 0.05 ? "▲" : pct < -0.05 ? "▼" : "·";
  return { price: p.toFixed(2), arrow, change: `${Math.abs(pct).toFixed(1)}%` };
}

export interface BuiltRec {
  vorlen_id: number;
  kind: string;
  level: number;
}

export interface LockContext {
  era: number;
  eras: readonly string[];
  catalog: readonly Thing[];
  /** What stands in this settlement, by kind. */
  built: readonly BuiltRec[];
  vorlenId: number;
}

const eraName = (eras: readonly string[], era: number) => eras[era - 1] ?? `era ${era}`;

/** Why an entry can't be made now, or null when it can. */
export function lockReason(t: Thing, c: LockContext): string | null {
  if (t.era > c.era) return `opens in the ${eraName(c.eras, t.era)} era`;
  const mine = c.built.filter((b) => b.vorlen_id === c.vorlenId && b.level > 0);
  if (t.needs && !mine.some((b) => b.kind === t.needs)) {
    const needed = c.catalog.find((x) => x.id === t.needs);
    return `needs a ${(needed?.name ?? t.needs).toLowerCase()}`;
  }
  const max = typeof t.max === "number" ? t.max : 0;
  const have = mine.filter((b) => b.kind === t.id).length;
  if (max === 1 && have >= 1) return "built";
  if (max > 1 && have >= max) return `${max} placed, the most`;
  return null;
}

const HIDDEN_KINDS = new Set(["starter", "landmark", "charter"]);

/** The entries of one era shown in the catalogue, decorations last. */
export function catalogueOf(catalog: readonly Thing[], era: number): Thing[] {
  const shown = catalog.filter((t) => t.era === era && !HIDDEN_KINDS.has(t.kind));
  return [...shown.filter((t) => t.kind !== "decoration"), ...shown.filter((t) => t.kind === "decoration")];
}

const BUTTON: Record<string, string> = { building: "Build", item: "Make", land: "Open", decoration: "Place" };
export const buttonWord = (kind: string): string => BUTTON[kind] ?? "Make";

/** How many times the stores allow a recipe: its scarcest ingredient decides. */
export function mostTimes(r: Pick<Recipe, "takes">, stock: Goods | null): number {
  if (!r.takes.length) return 0;
  let most = Infinity;
  for (const [good, need] of r.takes) {
    if (need <= 0) continue;
    most = Math.min(most, Math.floor((stock?.[good] ?? 0) / need));
  }
  return Number.isFinite(most) ? Math.max(0, most) : 0;
}

/** "All" runs the recipe as often as it can, and only when that is at least twice. */
export function allButton(r: Pick<Recipe, "takes">, stock: Goods | null): { label: string; times: number; disabled: boolean } {
  const times = mostTimes(r, stock);
  return { label: `All ×${times}`, times, disabled: times < 2 };
}

export interface RoadEnds {
  a: number;
  b: number;
}

/** Where carts can go: the settlements before and after this one, and any joined by a road. */
export function cartNeighbours(vorlens: readonly Pick<VorlenView, "id" | "name">[], current: number, roads: readonly RoadEnds[]): Pick<VorlenView, "id" | "name">[] {
  const at = vorlens.findIndex((v) => v.id === current);
  if (at < 0) return [];
  const ids = new Set<number>();
  if (at > 0) ids.add(vorlens[at - 1].id);
  if (at + 1 < vorlens.length) ids.add(vorlens[at + 1].id);
  for (const r of roads) {
    if (r.a === current) ids.add(r.b);
    if (r.b === current) ids.add(r.a);
  }
  ids.delete(current);
  return vorlens.filter((v) => ids.has(v.id));
}

export const CART_MIN = 1;
export const CART_MAX = 20;

/** A cart's count kept between 1 and 20 whatever was typed. */
export function cartCount(n: number): number {
  if (!Number.isFinite(n)) return CART_MIN;
  return Math.min(CART_MAX, Math.max(CART_MIN, Math.trunc(n)));
}

/** "Send" needs a count within the bounds and that many of the good in the stores. */
export const canSend = (stock: Goods | null, good: string, n: number): boolean =>
  Number.isInteger(n) && n >= CART_MIN && n <= CART_MAX && (stock?.[good] ?? 0) >= n;

export const NO_NEIGHBOUR = "Found another dunmir to send carts to.";

// ---- trade links ------------------------------------------------------------------

export interface TradeLink {
  code: string;
  give: Goods;
  want: Goods;
  from: string;
}

const TRADABLE_SET = new Set<string>(TRADABLE);

function readGoodsList(text: string | null): Goods | null {
  if (!text) return null;
  const out: Goods = {};
  for (const part of text.split(",")) {
    const m = /^([a-z_]+):([0-9]{1,4})$/.exec(part);
    if (!m || !TRADABLE_SET.has(m[1]) || m[1] in out) return null;
    out[m[1]] = Number(m[2]);
  }
  return Object.keys(out).length ? out : null;
}

/** A trade link of the maker's site, or null for anything else. */
export function readTradeLink(link: string, site = MAKER_SITE): TradeLink | null {
  let u: URL;
  try {
    u = new URL(link);
  } catch {
    return null;
  }
  if (u.origin !== new URL(site).origin || !u.pathname.startsWith("/t")) return null;
  const p = new URLSearchParams(u.hash.replace(/^#/, ""));
  const code = p.get("code") ?? "";
  if (!/^DUNM-FR-[A-Z0-9]{4,10}$/.test(code)) return null;
  const give = readGoodsList(p.get("give"));
  const want = readGoodsList(p.get("want"));
  if (!give || !want) return null;
  const from = (p.get("from") ?? "").trim().slice(0, 60);
  return { code, give, want, from: from || "A village" };
}

export const tradeLinkLine = (t: TradeLink): string => `${t.from} would give ${goodsText(t.give)} for ${goodsText(t.want)}.`;

export const NO_HALL_FOR_LINK = "Someone sent you a trade. Trading opens once your Meeting Hall stands: build it from the shop.";

// ---- sharing ----------------------------------------------------------------------

const two = (n: number) => String(n).padStart(2, "0");

/** The name of a downloaded capture: the settlement's name and the local time. */
export function downloadName(settlement: string, at: Date, ext: string): string {
  const name = settlement.replace(/[^A-Za-z0-9]/g, "-");
  const time = [at.getFullYear(), two(at.getMonth() + 1), two(at.getDate()), two(at.getHours()), two(at.getMinutes()), two(at.getSeconds())].join("-");
  return `Dunmir-${name}-${time}.${ext}`;
}

export const PICTURE_MAX_WIDTH = 2400;
export const CLIP_MAX_WIDTH = 1920;
export const CLIP_SECONDS = 8;
export const CLIP_FPS = 30;
export const CLIP_BITS = 5_000_000;
export const CLIP_TURN_DEG = 28;
export const NO_FRAME_MS = 3_000;
export const KEEP_ON_SCREEN = "Keep the village on screen while it's captured, then try again.";
export const NO_VIDEO = "This window can't record video; take a picture instead.";
// What a capture says while it runs, until its file is saved.
export const TAKING_PICTURE = "Taking the picture…";
export const RECORDING_CLIP = `Recording ${CLIP_SECONDS} seconds of the village…`;
export const SAVING = "Saving it…";
/**
 * Where a capture was saved: the Downloads folder, or, on a computer
 * without one, the folder `save_share` answered with its path.
 */
export function savedToast(file: string, path?: unknown): string {
  const folder = typeof path === "string" && path.endsWith("/" + file) ? path.slice(0, -file.length - 1) : "";
  if (!folder || /(^|\/)Downloads$/.test(folder)) return `Saved ${file} to Downloads.`;
  return `Saved ${file} to ${folder}.`;
}

// ---- opening and polls ------------------------------------------------------------

/** Whether the shop is unfolded: as the human left it, else by itself when the stores hold anything on a wide window. */
export function shopOpen(remembered: string | null, hasStock: boolean, width: number, pendingLink: boolean): boolean {
  if (pendingLink) return true;
  if (remembered === "open") return true;
  if (remembered === "closed") return false;
  return hasStock && width >= 768;
}

export const POLL_MS = { trading: 20_000, visit_requests: 15_000, guestbook: 15_000, live_host: 3_000, live_visit: 3_000 } as const;

// ---- toasts of answers ------------------------------------------------------------

const obj = (v: unknown): Record<string, unknown> => (v && typeof v === "object" ? (v as Record<string, unknown>) : {});

export function contributeToast(answer: unknown): string {
  const a = obj(answer);
  if (a.finished) return "The project is finished!";
  const waiting = typeof a.waiting === "string" ? a.waiting.trim() : "";
  const added = goodsText(obj(a.added) as Goods);
  if (added) return `Put in ${added}.` + (waiting ? ` ${waiting}` : "");
  return waiting || "Nothing spare to put in yet.";
}

export const chooseToast = (name: string): string => `Choose a spot for the ${name} on the village map.`;

/** Typing the word switch, in any case, lets the switch go on. */
export const isSwitchWord = (typed: string): boolean => typed.trim().toLowerCase() === "switch";
export const switchQuestion = (name: string): string => `Switch to the ${name}?`;

/**
 * The toast after a switch: both steps succeeded, the old project was set
 * aside but the new one not chosen (say both), or nothing changed.
 */
export function switchToast(oldName: string, newName: string, abandonError: string | null, chooseError: string | null): string {
  if (abandonError) return abandonError;
  if (chooseError) return `The ${oldName.toLowerCase()} was set aside and its goods are back in the stores, but the ${newName.toLowerCase()} could not be chosen: ${chooseError}`;
  return `Switched to the ${newName.toLowerCase()}; the ${oldName.toLowerCase()}'s goods are back in the stores.`;
}

export const setAsideToast = (current: boolean): string =>
  current ? "Project set aside; materials remain in their crafted form." : "Project set aside; its contributed materials returned to the stores.";

export const PLAN_APPROVED = "Plan approved.";
export const PLAN_DROPPED = "Plan removed from the board.";
export const DISMANTLED = "Dismantled; half the construction ingredients returned.";

export const patchToast = (space: number, crop: string): string => `Space ${space} will grow ${crop.toLowerCase()} from its next seed.`;
export const fedToast = (flock: string, feed: string): string => `Fed the ${flock} (${feed}).`;
export const flockAutoToast = (flock: string, on: boolean): string => (on ? `The ${flock} feed themselves now.` : `The ${flock} wait to be fed.`);

export function craftToast(r: Pick<Recipe, "gives">): string {
  const first = r.gives[0];
  return first ? `Made ${countText(first[1], goodName(first[0]))}.` : "Made.";
}

export const festivalToast = (name: string): string => `The ${name.toLowerCase()} has begun.`;
export const FESTIVAL_OVER = "The celebration is over; the keepsake stays.";
export const outingToast = (answer: unknown): string => `Back from the water with ${String(obj(answer).found ?? "nothing")}.`;
export const CHARTERED = "Chartered: its Meeting Hall stands.";

export const makeToast = (name: string, coins?: number): string =>
  coins === undefined ? `Made ${name.toLowerCase()}.` : `Placed the ${name.toLowerCase()} for ${coins} coins.`;

export const cartToast = (n: number, good: string, to: string): string => `A cart of ${countText(n, goodName(good))} is on the road to ${to}.`;

export const NEW_CODE = "New code made; the old one no longer works.";
export const FRIENDS_NOW = "Friends now.";
export const TRADED = "Traded.";

export function socialToast(what: "visit" | "note", approve: boolean): string {
  if (what === "visit") return approve ? "Visit approved for a day." : "Visit declined.";
  return approve ? "Note added to your visitors' book." : "Note declined.";
}

export const villageShareToast = (on: boolean): string => (on ? "Your village has a link now." : "Your village isn't shared any more.");

/** Who is visiting live, or "" when nobody is. */
export function liveVisitorsText(names: readonly string[]): string {
  if (!names.length) return "";
  return `${names.join(", ")}${names.length === 1 ? " is" : " are"} visiting live.`;
}

export const GUESTBOOK_MAX = 280;

export const GRAIN_CROPS: readonly { id: string; name: string; yields: string }[] = [
  { id: "grain", name: "Wheat", yields: "2 wheat every 6 turns" },
  { id: "meadow", name: "Meadow grass", yields: "3 hay every 6 turns" },
  { id: "flax", name: "Flax", yields: "2 flax every 8 turns" },
];

export function pendingCoinsText(coins: number, estimate: boolean): string {
  return `${coins} coins pending${estimate ? " · estimate" : ""}`;
}

// ---- answers of the back end, read as they come ------------------------------------

/** A friend as the trading view lists one: the service's id (text) and a name to show. */
export interface FriendEntry {
  id: string;
  name: string;
}

const text = (v: unknown): string => (typeof v === "string" ? v : typeof v === "number" && Number.isFinite(v) ? String(v) : "");

/** Names the service sends are shown cut, as a link's sender is: a long one can't push the shop apart. */
const NAME_MAX = 60;
const nameOf = (v: unknown): string => text(v).trim().slice(0, NAME_MAX);

/** The friends of a `trading` answer; entries without an id are left out, a missing name shows the id. */
export function friendsOf(answer: unknown): FriendEntry[] {
  const list = obj(answer).friends;
  if (!Array.isArray(list)) return [];
  return list.flatMap((f) => {
    const id = text(obj(f).id);
    if (!id) return [];
    return [{ id, name: nameOf(obj(f).name) || id.slice(0, NAME_MAX) }];
  });
}

/** An open offer of a `trading` answer: its number, whose it is, with whom, and the goods each way. */
export interface OfferEntry {
  id: number;
  mine: boolean;
  who: string;
  give: Goods;
  want: Goods;
}

function goodsOf(v: unknown): Goods {
  const out: Goods = {};
  for (const [g, n] of Object.entries(obj(v))) {
    if (typeof n === "number" && Number.isInteger(n) && n > 0) out[g] = n;
  }
  return out;
}

/**
 * The offers of a `trading` answer. The service names the other village by
 * its friend id ("to" on ours, "from" on theirs), shown by the friend's
 * name when the list has it; an offer without a whole number can't be
 * answered and is left out.
 */
export function offersOf(answer: unknown, friends: readonly FriendEntry[]): OfferEntry[] {
  const list = obj(answer).offers;
  if (!Array.isArray(list)) return [];
  return list.flatMap((o) => {
    const r = obj(o);
    if (typeof r.id !== "number" || !Number.isSafeInteger(r.id)) return [];
    const mine = r.mine === true;
    const other = text(mine ? r.to : r.from) || text(mine ? r.from : r.to);
    const who = friends.find((f) => f.id === other)?.name ?? (other.slice(0, NAME_MAX) || "A friend");
    return [{ id: r.id, mine, who, give: goodsOf(r.give), want: goodsOf(r.want) }];
  });
}

/** An offer as a line: ours to a friend, or a friend's to us (what they give first). */
export function offerLine(o: OfferEntry): string {
  const give = goodsText(o.give) || "nothing";
  const want = goodsText(o.want);
  if (o.mine) return want ? `You offer ${o.who} ${give} for ${want}.` : `You give ${o.who} ${give}.`;
  return want ? `${o.who} offers ${give} for ${want}.` : `${o.who} gives you ${give}.`;
}

/** A visit request or a note as the service lists it: who (its "from", else "name") and what it says. */
export interface SocialEntry {
  id: number;
  who: string;
  text: string;
}

/** The entries of a `visit_requests` ("requests") or `guestbook` ("guestbook") answer that can be answered. */
export function socialOf(answer: unknown, member: "requests" | "guestbook"): SocialEntry[] {
  const list = obj(answer)[member];
  if (!Array.isArray(list)) return [];
  return list.flatMap((e) => {
    const r = obj(e);
    if (typeof r.id !== "number" || !Number.isSafeInteger(r.id)) return [];
    if (typeof r.status === "string" && r.status !== "open" && r.status !== "pending") return [];
    return [{ id: r.id, who: nameOf(r.from) || nameOf(r.name) || "A friend", text: text(r.text).slice(0, GUESTBOOK_MAX) }];
  });
}

/** The notes of a friend's visitors' book (`visit`'s "guestbook"): who wrote and what. */
export function notesOf(answer: unknown): { who: string; text: string }[] {
  const list = obj(answer).guestbook;
  if (!Array.isArray(list)) return [];
  return list.map((e) => ({ who: nameOf(obj(e).from) || nameOf(obj(e).name), text: text(obj(e).text).slice(0, GUESTBOOK_MAX) })).filter((n) => n.text);
}

/** Who is watching live (`live_host`'s "visitors"): names, or friend ids shown by the friend's name. */
export function visitorNames(answer: unknown, friends: readonly FriendEntry[]): string[] {
  const list = obj(answer).visitors;
  if (!Array.isArray(list)) return [];
  return list
    .map((v) => {
      if (typeof v === "string") return friends.find((f) => f.id === v)?.name ?? v.slice(0, NAME_MAX);
      const r = obj(v);
      return nameOf(r.name) || friends.find((f) => f.id === text(r.id))?.name || text(r.id).slice(0, NAME_MAX);
    })
    .filter((n) => n);
}

/** Kinds of things that stand on the map, and so need a spot before any goods go in. */
const PLACED_KINDS = new Set(["building", "landmark", "land", "decoration"]);

/**
 * Whether `choose_construction`'s answer asks for a spot: a project (null
 * when it finished at once) without a placement, of a kind that stands on
 * the map.
 */
export function chooseWantsSpot(answer: unknown, catalog: readonly Pick<Thing, "id" | "kind">[]): boolean {
  if (!answer || typeof answer !== "object") return false;
  const a = obj(answer);
  if (a.placement !== null && a.placement !== undefined) return false;
  const kind = catalog.find((t) => t.id === a.thing)?.kind;
  return kind === undefined ? true : PLACED_KINDS.has(kind);
}

/** What placing follows an approved plan, read from the plan answered and a snapshot taken after it. */
export type AfterApprove = { place: "cottage"; agentId: number } | { place: "construction" } | null;

export interface ApproveView {
  current_vorlen: number;
  construction?: unknown;
  unplaced?: unknown;
  agents: readonly { id: number; slug: string; vorlen_id: number }[];
}

export function afterApprove(plan: unknown, snap: ApproveView): AfterApprove {
  const p = obj(plan);
  if (p.kind === "cottage") {
    // The new agent's cottage waits unplaced; the plan names the agent.
    const waiting = Array.isArray(snap.unplaced) ? snap.unplaced.map(obj) : [];
    const agent = snap.agents.find(
      (a) => a.slug === p.what && (p.vorlen_id === undefined || a.vorlen_id === p.vorlen_id) && waiting.some((u) => u.thing === "cottage" && u.agent_id === a.id),
    );
    return agent ? { place: "cottage", agentId: agent.id } : null;
  }
  const c = obj(snap.construction);
  if (p.kind === "building" && c.thing === p.what && c.plan_id === p.id && (c.placement === null || c.placement === undefined)) return { place: "construction" };
  return null;
}

/** Board plans the human can approve: pinned and not yet approved. */
export const canApprove = (status: string): boolean => status === "planned";

export const NO_CODE = "The Dunmir service gave no friend code; try again later.";
export const OFFER_CANCELLED = "Offer called off; its goods are back in the stores.";
export const OFFER_DECLINED = "Offer declined.";
export const offerSentToast = (friend: string): string => `Offer sent to ${friend}; its goods wait aside until they answer.`;
export const fromLinkToast = (friend: string): string => `Friends with ${friend} now, and your offer is on its way.`;
export const askedToast = (friend: string): string => `Asked ${friend} if you may visit.`;
export const removedToast = (friend: string): string => `${friend} is no longer a friend.`;

/** The toast of a project chosen that needs no spot: finished at once, or under way with what it waits for. */
export function chosenToast(name: string, answer: unknown): string {
  if (!answer || typeof answer !== "object") return `The ${name} is finished!`;
  const waiting = obj(answer).waiting;
  return `Building the ${name}` + (typeof waiting === "string" && waiting.trim() ? `: ${waiting.trim()}.` : ".");
}

/** Plans that can still be taken off the board: not built nor dropped already. */
export const canDrop = (status: string): boolean => status === "planned" || status === "approved";

/** A plan's line: the building's name, or the cottage of the agent it names. */
export const planTitle = (kind: string, what: string): string => (kind === "cottage" ? `A cottage for ${what}` : what);

/**
 * A reserve as typed: a whole count of at least 0 and a share of 0 to 100
 * (one left empty counts as 0), or null while neither is typed or either is
 * not such a number, so nothing is sent. Both 0 ends the reserve.
 */
export function reserveAsked(fixed: string, percent: string): { fixed: number; percent: number } | null {
  if (fixed.trim() === "" && percent.trim() === "") return null;
  const read = (s: string) => (s.trim() === "" ? 0 : Number(s));
  const f = read(fixed);
  const p = read(percent);
  if (!Number.isFinite(f) || !Number.isFinite(p) || f < 0 || p < 0 || p > 100 || !Number.isInteger(f)) return null;
  return { fixed: f, percent: p };
}

/** A reserve kept: "hay: at least 5 or 10% of the stores". */
export function reserveLine(name: string, fixed: number, percent: number | null): string {
  const parts = [fixed > 0 ? `at least ${fixed}` : "", percent ? `${percent}% of the stores` : ""].filter((x) => x);
  return `${name}: ${parts.join(" or ") || "nothing"}`;
}

/**
 * The request that answers a trade link. The link speaks for its maker
 * (what they give, what they want); the answer is our offer to them, so it
 * gives what they want and asks for what they give.
 */
export const linkAnswer = (t: TradeLink) => ({ op: "trade_from_link" as const, code: t.code, give: t.want, want: t.give });

/** Our side of a trade link: "You would give 1 wool for 3 hay." */
export const linkAnswerLine = (t: TradeLink): string => `You would give ${goodsText(t.want)} for ${goodsText(t.give)}.`;

/**
 * How long an action's key stays held after its request went out, however
 * quickly the answer came: a person's double click is two clicks up to half a
 * second apart, and on this computer the answer often comes back between them.
 */
export const DOUBLE_CLICK_MS = 500;

/** The actions in flight, by key: one request a key until its answer and the double-click time have both passed. */
export class ActionHolds {
  private readonly since = new Map<string, number>();
  constructor(private readonly now: () => number = Date.now) {}

  /** Takes `key` for a new request; false while it is still held. */
  take(key: string): boolean {
    if (this.since.has(key)) return false;
    this.since.set(key, this.now());
    return true;
  }

  /** How long after its answer `key` must stay held before `release`. */
  remaining(key: string): number {
    const at = this.since.get(key);
    return at === undefined ? 0 : Math.max(0, at + DOUBLE_CLICK_MS - this.now());
  }

  release(key: string): void {
    this.since.delete(key);
  }
}
