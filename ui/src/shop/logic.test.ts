import { describe, expect, it } from "vitest";
import type { Thing } from "../types";
import {
  ActionHolds,
  DOUBLE_CLICK_MS,
  allButton,
  canSend,
  cartCount,
  cartNeighbours,
  catalogueOf,
  coinText,
  contributeToast,
  countText,
  downloadName,
  goodsText,
  isSwitchWord,
  liveVisitorsText,
  lockReason,
  priceShown,
  readTradeLink,
  shopOpen,
  switchToast,
  tradeLinkLine,
} from "./logic";

const SITE = "https://dunmir.invalid";
const link = (frag: string, path = "/t") => `${SITE}${path}#${frag}`;

describe("trade links", () => {
  it.each([
    ["a plain link", link("code=DUNM-FR-AB12&give=hay:3,lumber:10&want=wool:1"), { code: "DUNM-FR-AB12", give: { hay: 3, lumber: 10 }, want: { wool: 1 }, from: "A village" }],
    ["a named village", link("code=DUNM-FR-ABCDEFGHIJ&give=bread:9999&want=egg:2&from=Hollow%20Brook"), { code: "DUNM-FR-ABCDEFGHIJ", give: { bread: 9999 }, want: { egg: 2 }, from: "Hollow Brook" }],
    ["a lower-case code", link("code=dunm-fr-ab12&give=hay:3&want=wool:1"), null],
    ["a code too short", link("code=DUNM-FR-AB1&give=hay:3&want=wool:1"), null],
    ["a code too long", link("code=DUNM-FR-ABCDEFGHIJK&give=hay:3&want=wool:1"), null],
    ["a good outside the list", link("code=DUNM-FR-AB12&give=fish:3&want=wool:1"), null],
    ["a 5-digit count", link("code=DUNM-FR-AB12&give=hay:10000&want=wool:1"), null],
    ["a negative count", link("code=DUNM-FR-AB12&give=hay:-1&want=wool:1"), null],
    ["nothing wanted", link("code=DUNM-FR-AB12&give=hay:3"), null],
    ["an empty give", link("code=DUNM-FR-AB12&give=&want=wool:1"), null],
    ["a trailing comma", link("code=DUNM-FR-AB12&give=hay:3,&want=wool:1"), null],
    ["a good named twice", link("code=DUNM-FR-AB12&give=hay:3,hay:4&want=wool:1"), null],
    ["another path", link("code=DUNM-FR-AB12&give=hay:3&want=wool:1", "/p"), null],
    ["another site", "https://dunmir.example/t#code=DUNM-FR-AB12&give=hay:3&want=wool:1", null],
    ["plain http on the site's name", "http://dunmir.invalid/t#code=DUNM-FR-AB12&give=hay:3&want=wool:1", null],
    ["not a link", "DUNM-FR-AB12", null],
  ])("reads %s", (_name, text, want) => {
    expect(readTradeLink(text, SITE)).toEqual(want);
  });

  it("cuts the sender's name at 60 characters and says the offer", () => {
    const t = readTradeLink(link(`code=DUNM-FR-AB12&give=lumber:1,cut_stone:2&want=seed_grain:1&from=${"x".repeat(80)}`), SITE);
    expect(t?.from).toBe("x".repeat(60));
    expect(tradeLinkLine({ ...t!, from: "Hollow Brook" })).toBe("Hollow Brook would give 1 log, 2 cut stone for 1 seed.");
  });
});

describe("counts and money", () => {
  it.each([
    [1, "logs", "1 log"],
    [2, "logs", "2 logs"],
    [0, "logs", "0 logs"],
    [1, "wool", "1 wool"],
    [1, "cut stone", "1 cut stone"],
  ])("%i %s reads %s", (n, name, want) => {
    expect(countText(n, name)).toBe(want);
  });

  it("names goods by their shown names and skips none-counts", () => {
    expect(goodsText({ lumber: 3, seed_grain: 1, cut_stone: 2, hay: 0 })).toBe("3 logs, 1 seed, 2 cut stone");
  });

  it.each([
    [0, "under $0.01"],
    [0.0099, "under $0.01"],
    [0.01, "$0.01"],
    [12.345, "$12.35"],
    [Number.NaN, "under $0.01"],
  ])("coins of %s read %s", (d, want) => {
    expect(coinText(d)).toBe(want);
  });
});

describe("price arrows", () => {
  it.each([
    [1.0006, 1, "▲", "0.1%"],
    [1.0005, 1, "·", null],
    [1.0004, 1, "·", "0.0%"],
    [0.9994, 1, "▼", "0.1%"],
    [0.9995, 1, "·", null],
    [2.5, 2, "▲", "25.0%"],
    [3, 0, "·", "0.0%"],
    [3, null, "·", "0.0%"],
  ])("%s after %s shows %s", (p, prev, arrow, change) => {
    const s = priceShown(p, prev);
    expect(s.arrow).toBe(arrow);
    if (change) expect(s.change).toBe(change);
  });

  it("shows the price to two places", () => {
    expect(priceShown(1.005, 1).price).toBe("1.00");
    expect(priceShown(12.3, 1).price).toBe("12.30");
    expect(priceShown(null, 1).price).toBe("0.00");
  });
});

const thing = (id: string, over: Partial<Thing> = {}): Thing => ({ id, name: id[0].toUpperCase() + id.slice(1), era: 1, kind: "building", cost: [], needs: null, ...over });

describe("the catalogue", () => {
  const catalog = [
    thing("mill"),
    thing("bakery", { needs: "mill" }),
    thing("well", { max: 1 }),
    thing("bench", { kind: "decoration", max: 3 }),
    thing("forge", { era: 2 }),
    thing("hall", { kind: "landmark" }),
    thing("start", { kind: "starter" }),
    thing("deed", { kind: "charter" }),
    thing("lantern", { kind: "decoration" }),
    thing("basket", { kind: "item" }),
  ];
  const ctx = (built: { kind: string; vorlen_id?: number }[]) => ({
    era: 1,
    eras: ["Hamlet", "Market Town"],
    catalog,
    vorlenId: 1,
    built: built.map((b) => ({ vorlen_id: b.vorlen_id ?? 1, kind: b.kind, level: 1 })),
  });
  const find = (id: string) => catalog.find((t) => t.id === id)!;

  it.each([
    ["a later era", "forge", [], "opens in the Market Town era"],
    ["a missing building", "bakery", [], "needs a mill"],
    ["a building standing only in another settlement", "bakery", [{ kind: "mill", vorlen_id: 2 }], "needs a mill"],
    ["the needed building standing", "bakery", [{ kind: "mill" }], null],
    ["one of one built", "well", [{ kind: "well" }], "built"],
    ["one of one not yet built", "well", [], null],
    ["the most placed", "bench", [{ kind: "bench" }, { kind: "bench" }, { kind: "bench" }], "3 placed, the most"],
    ["fewer than the most", "bench", [{ kind: "bench" }, { kind: "bench" }], null],
  ])("locks for %s", (_name, id, built, want) => {
    expect(lockReason(find(id), ctx(built))).toBe(want);
  });

  it("lists the era's entries without starters, landmarks and charters, decorations last", () => {
    expect(catalogueOf(catalog, 1).map((t) => t.id)).toEqual(["mill", "bakery", "well", "basket", "bench", "lantern"]);
    expect(catalogueOf(catalog, 2).map((t) => t.id)).toEqual(["forge"]);
  });
});

describe("workshops' All", () => {
  const bread = { takes: [["flour", 2], ["egg", 1]] as [string, number][] };
  it.each([
    ["the scarcest ingredient decides", { flour: 9, egg: 3 }, 3, false],
    ["the other way round", { flour: 4, egg: 30 }, 2, false],
    ["enough for one only", { flour: 3, egg: 5 }, 1, true],
    ["an ingredient missing", { flour: 10 }, 0, true],
    ["empty stores", null, 0, true],
  ])("%s", (_name, stock, times, disabled) => {
    const b = allButton(bread, stock);
    expect(b.times).toBe(times);
    expect(b.disabled).toBe(disabled);
    expect(b.label).toBe(`All ×${times}`);
  });
});

describe("carts", () => {
  const vorlens = [
    { id: 1, name: "Ash" },
    { id: 2, name: "Birch" },
    { id: 3, name: "Cedar" },
    { id: 4, name: "Dale" },
  ];
  it.each([
    ["the first has only its next", 1, [], ["Birch"]],
    ["a middle one has both sides", 2, [], ["Ash", "Cedar"]],
    ["a road adds a farther one", 1, [{ a: 4, b: 1 }], ["Birch", "Dale"]],
    ["a road to itself adds nothing", 4, [{ a: 4, b: 4 }], ["Cedar"]],
    ["an unknown settlement has none", 9, [], []],
  ])("%s", (_name, current, roads, want) => {
    expect(cartNeighbours(vorlens, current, roads).map((v) => v.name)).toEqual(want);
  });

  it("has no neighbour when alone", () => {
    expect(cartNeighbours([{ id: 1, name: "Ash" }], 1, [])).toEqual([]);
  });

  it.each([
    [0, 1],
    [-5, 1],
    [1, 1],
    [20, 20],
    [21, 20],
    [7.8, 7],
    [Number.NaN, 1],
  ])("keeps a count of %s at %s", (n, want) => {
    expect(cartCount(n)).toBe(want);
  });

  it.each([
    [{ hay: 5 }, "hay", 5, true],
    [{ hay: 4 }, "hay", 5, false],
    [{ hay: 50 }, "hay", 21, false],
    [{ hay: 50 }, "hay", 0, false],
    [{ hay: 50 }, "wool", 1, false],
  ])("sends from %j %s ×%i: %s", (stock, good, n, want) => {
    expect(canSend(stock, good, n)).toBe(want);
  });
});

describe("switching the project", () => {
  it.each([
    ["switch", true],
    ["SWITCH", true],
    ["  Switch ", true],
    ["switc", false],
    ["switch now", false],
    ["", false],
  ])("typed %j goes on: %s", (typed, want) => {
    expect(isSwitchWord(typed)).toBe(want);
  });

  it.each([
    ["both steps done", null, null, "Switched to the mill; the well's goods are back in the stores."],
    ["setting aside refused", "nothing to set aside", null, "nothing to set aside"],
    ["the new one refused after the old was set aside", null, "needs a mill", "The well was set aside and its goods are back in the stores, but the mill could not be chosen: needs a mill"],
  ])("%s", (_name, abandonErr, chooseErr, want) => {
    expect(switchToast("Well", "Mill", abandonErr, chooseErr)).toBe(want);
  });
});

describe("answers' toasts", () => {
  it.each([
    ["finished", { finished: true, added: { hay: 2 } }, "The project is finished!"],
    ["goods put in", { added: { lumber: 3, stone: 1 } }, "Put in 3 logs, 1 stone."],
    ["goods put in and waiting", { added: { lumber: 1 }, waiting: "Waiting for rope." }, "Put in 1 log. Waiting for rope."],
    ["only waiting", { added: {}, waiting: "Waiting for rope." }, "Waiting for rope."],
    ["nothing", { added: {} }, "Nothing spare to put in yet."],
    ["no answer", null, "Nothing spare to put in yet."],
  ])("contributing: %s", (_name, answer, want) => {
    expect(contributeToast(answer)).toBe(want);
  });

  it.each([
    [[], ""],
    [["Ash"], "Ash is visiting live."],
    [["Ash", "Birch"], "Ash, Birch are visiting live."],
  ])("live visitors %j", (names, want) => {
    expect(liveVisitorsText(names)).toBe(want);
  });
});

describe("the download's name", () => {
  it.each([
    ["Hollow Brook", "png", "Dunmir-Hollow-Brook-2026-03-04-05-06-07.png"],
    ["Ål/../x", "webm", "Dunmir--l----x-2026-03-04-05-06-07.webm"],
  ])("%s", (name, ext, want) => {
    expect(downloadName(name, new Date(2026, 2, 4, 5, 6, 7), ext)).toBe(want);
  });
});

describe("the shop opening by itself", () => {
  it.each([
    ["stores on a wide window", null, true, 1440, false, true],
    ["a narrow window", null, true, 767, false, false],
    ["empty stores", null, false, 1440, false, false],
    ["folded by the human", "closed", true, 1440, false, false],
    ["left open by the human", "open", false, 500, false, true],
    ["a waiting trade link", "closed", false, 500, true, true],
  ])("%s", (_name, remembered, stock, width, link, want) => {
    expect(shopOpen(remembered, stock, width, link)).toBe(want);
  });
});

describe("an action's hold", () => {
  it("keeps a double click to one request even when the answer comes between the clicks", () => {
    let now = 1_000;
    const holds = new ActionHolds(() => now);
    expect(holds.take("feedhens")).toBe(true);
    now += 5; // the answer is back
    expect(holds.remaining("feedhens")).toBe(DOUBLE_CLICK_MS - 5);
    now += 150; // the second click, still held
    expect(holds.take("feedhens")).toBe(false);
    expect(holds.take("feedsheep")).toBe(true);
    now += DOUBLE_CLICK_MS;
    expect(holds.remaining("feedhens")).toBe(0);
    holds.release("feedhens");
    expect(holds.take("feedhens")).toBe(true);
  });

  it("lets a slow answer hold its key no longer than the answer takes", () => {
    let now = 0;
    const holds = new ActionHolds(() => now);
    holds.take("boat1");
    now += 3 * DOUBLE_CLICK_MS;
    expect(holds.remaining("boat1")).toBe(0);
    expect(holds.take("boat1")).toBe(false);
    holds.release("boat1");
    expect(holds.take("boat1")).toBe(true);
  });
});
