// The back end's answers as they come over the socket (taken from the
// program with the cloud service's stand-in), read by the shop.
import { describe, expect, it } from "vitest";
import {
  afterApprove,
  canApprove,
  canDrop,
  chooseWantsSpot,
  chosenToast,
  friendsOf,
  linkAnswer,
  linkAnswerLine,
  notesOf,
  offerLine,
  offersOf,
  readTradeLink,
  reserveAsked,
  reserveLine,
  savedToast,
  socialOf,
  visitorNames,
} from "./logic";
import { storeGoods } from "./view";

const TRADING = {
  friends: [{ id: "f-1", name: "Brookmere" }],
  offers: [
    { give: { hay: 5 }, id: 1, mine: true, status: "open", to: "f-1", want: { wool: 2 } },
    { from: "f-1", give: { egg: 3 }, id: 2, mine: false, status: "open", want: {} },
    { from: "f-9", give: { rope: 1 }, id: 3, mine: false, status: "open", want: { hay: 2 } },
  ],
  share_url: null,
};

describe("the trading answer", () => {
  it("lists friends by their text id and name", () => {
    expect(friendsOf(TRADING)).toEqual([{ id: "f-1", name: "Brookmere" }]);
    expect(friendsOf({ friends: [{ id: "f-2", name: "" }, { name: "no id" }, "junk", { id: 7, name: "Sevens" }] })).toEqual([
      { id: "f-2", name: "f-2" },
      { id: "7", name: "Sevens" },
    ]);
    expect(friendsOf({ friends: [{ id: "f-3", name: "y".repeat(500) }] })[0].name).toBe("y".repeat(60));
    expect(friendsOf({ friends: null })).toEqual([]);
    expect(friendsOf(null)).toEqual([]);
  });

  it("names the other village of each offer by the friend's name and says it from our side", () => {
    const offers = offersOf(TRADING, friendsOf(TRADING));
    expect(offers.map(offerLine)).toEqual([
      "You offer Brookmere 5 hay for 2 wool.",
      "Brookmere gives you 3 egg.",
      "f-9 offers 1 rope for 2 hay.",
    ]);
    expect(offers.map((o) => [o.id, o.mine])).toEqual([
      [1, true],
      [2, false],
      [3, false],
    ]);
  });

  it.each([
    ["an id in text", { id: "1", mine: true, to: "f-1", give: { hay: 1 }, want: {} }],
    ["a fractional id", { id: 1.5, mine: true, to: "f-1", give: { hay: 1 }, want: {} }],
    ["no id", { mine: true, to: "f-1", give: { hay: 1 }, want: {} }],
  ])("leaves out an offer with %s, which can't be answered", (_name, offer) => {
    expect(offersOf({ offers: [offer] }, [])).toEqual([]);
  });

  it("keeps only whole positive counts of the goods", () => {
    const [o] = offersOf({ offers: [{ id: 4, mine: false, from: "f-1", give: { hay: 2, egg: -1, wool: 0.5, rope: "3" }, want: null }] }, []);
    expect(o.give).toEqual({ hay: 2 });
    expect(o.want).toEqual({});
  });
});

describe("visits, notes and live visitors", () => {
  it.each([
    ["a visit request", { requests: [{ id: 3, from: "Ada" }] }, "requests", [{ id: 3, who: "Ada", text: "" }]],
    ["a note", { guestbook: [{ id: 7, text: "hi", from: "Brookmere" }] }, "guestbook", [{ id: 7, who: "Brookmere", text: "hi" }]],
    ["a note without a sender", { guestbook: [{ id: 7, text: "hi" }] }, "guestbook", [{ id: 7, who: "A friend", text: "hi" }]],
    ["a long note", { guestbook: [{ id: 8, text: "z".repeat(1000), from: "x".repeat(99) }] }, "guestbook", [{ id: 8, who: "x".repeat(60), text: "z".repeat(280) }]],
    ["an answered request", { requests: [{ id: 3, from: "Ada", status: "approved" }] }, "requests", []],
    ["an id in text", { requests: [{ id: "3", from: "Ada" }] }, "requests", []],
    ["no list", { requests: null }, "requests", []],
  ] as const)("reads %s", (_name, answer, member, want) => {
    expect(socialOf(answer, member)).toEqual(want);
  });

  it("reads a friend's visitors' book as the service keeps it", () => {
    const visit = { guestbook: [{ from: "Hamlet 1", text: "lovely mill" }, { text: "" }], village: { name: "Brookmere" } };
    expect(notesOf(visit)).toEqual([{ who: "Hamlet 1", text: "lovely mill" }]);
    expect(notesOf({ guestbook: null, village: null })).toEqual([]);
  });

  it.each([
    ["friends as records", { visitors: [{ id: "f-1", name: "Brookmere" }] }, ["Brookmere"]],
    ["friend ids", { visitors: ["f-1", "f-2"] }, ["Brookmere", "f-2"]],
    ["nobody", { visitors: [] }, []],
    ["a missing list", { visitors: null }, []],
  ])("names live visitors given %s", (_name, answer, want) => {
    expect(visitorNames(answer, [{ id: "f-1", name: "Brookmere" }])).toEqual(want);
  });
});

describe("placing after a choice or an approval", () => {
  const catalog = [
    { id: "lighthouse", kind: "building" },
    { id: "bench", kind: "decoration" },
    { id: "lantern", kind: "item" },
  ] as const;
  it.each([
    ["a site to place", { thing: "lighthouse", placement: null, progress: {}, cost: [["stone", 20]], waiting: "place it in the village first", plan_id: null }, true],
    ["a site already placed", { thing: "lighthouse", placement: { id: 4 }, progress: {}, cost: [], waiting: null, plan_id: null }, false],
    ["a decoration", { thing: "bench", placement: null, waiting: "place it in the village first" }, true],
    ["an item", { thing: "lantern", placement: null, waiting: null }, false],
    ["finished at once", null, false],
  ])("%s", (_name, answer, want) => {
    expect(chooseWantsSpot(answer, catalog)).toBe(want);
  });

  it("says what a chosen project without a spot waits for", () => {
    expect(chosenToast("lantern", { thing: "lantern", placement: null, waiting: "waiting for 2 rope" })).toBe("Building the lantern: waiting for 2 rope.");
    expect(chosenToast("lantern", null)).toBe("The lantern is finished!");
  });

  const agents = [
    { id: 11, slug: "mayor", vorlen_id: 1 },
    { id: 12, slug: "gardener", vorlen_id: 1 },
    { id: 13, slug: "gardener", vorlen_id: 2 },
  ];
  const cottagePlan = { id: 5, vorlen_id: 2, kind: "cottage", what: "gardener", detail: { role: "grows things" }, status: "built", waiting: null, cost: [] };
  const buildingPlan = { id: 6, vorlen_id: 1, kind: "building", what: "bakery", status: "approved", waiting: "place it in the village first", cost: [] };
  it.each([
    ["the new agent's cottage", cottagePlan, { current_vorlen: 1, agents, unplaced: [{ thing: "cottage", agent_id: 13 }] }, { place: "cottage", agentId: 13 }],
    ["no cottage waiting", cottagePlan, { current_vorlen: 1, agents, unplaced: [] }, null],
    ["the plan's site", buildingPlan, { current_vorlen: 1, agents, construction: { thing: "bakery", placement: null, plan_id: 6 } }, { place: "construction" }],
    ["a site placed already", buildingPlan, { current_vorlen: 1, agents, construction: { thing: "bakery", placement: { id: 2 }, plan_id: 6 } }, null],
    ["a plan waiting its turn", buildingPlan, { current_vorlen: 1, agents, construction: { thing: "lighthouse", placement: null, plan_id: null } }, null],
  ])("after approval: %s", (_name, plan, snap, want) => {
    expect(afterApprove(plan, snap)).toEqual(want);
  });

  it.each([
    ["planned", true, true],
    ["approved", false, true],
    ["built", false, false],
    ["dropped", false, false],
  ])("a %s plan: approve %s, remove %s", (status, approve, drop) => {
    expect([canApprove(status), canDrop(status)]).toEqual([approve, drop]);
  });
});

describe("reserves", () => {
  it.each([
    ["a count", "5", "", { fixed: 5, percent: 0 }],
    ["a share", "", "12.5", { fixed: 0, percent: 12.5 }],
    ["zeros, ending the reserve", "0", "0", { fixed: 0, percent: 0 }],
    ["nothing typed", "", " ", null],
    ["a fractional count", "2.5", "", null],
    ["a negative count", "-1", "", null],
    ["a share above 100", "", "150", null],
    ["letters", "", "abc", null],
  ])("%s", (_name, fixed, percent, want) => {
    expect(reserveAsked(fixed, percent)).toEqual(want);
  });

  it.each([
    [5, 0, "hay: at least 5"],
    [0, 10, "hay: 10% of the stores"],
    [5, 10, "hay: at least 5 or 10% of the stores"],
  ])("keeps %i or %i%%", (fixed, percent, want) => {
    expect(reserveLine("hay", fixed, percent)).toBe(want);
  });
});

describe("the link trade_link answers", () => {
  it("reads back as the trade it offers", () => {
    // As the back end writes it: the village's name, its code and both goods lists form-encoded.
    const url = "https://dunmir.invalid/t#from=Hamlet+1&code=DUNM-FR-7QX2&give=hay%3A3%2Cwool%3A1&want=plank%3A2";
    expect(readTradeLink(url)).toEqual({ code: "DUNM-FR-7QX2", give: { hay: 3, wool: 1 }, want: { plank: 2 }, from: "Hamlet 1" });
  });

  it("is answered with our offer: what its maker wants for what they give", () => {
    // trade_from_link offers its `give` from our stores, as trade_offer does.
    const t = readTradeLink("https://dunmir.invalid/t#code=DUNM-FR-AB12&give=hay:3&want=wool:1")!;
    expect(linkAnswer(t)).toEqual({ op: "trade_from_link", code: "DUNM-FR-AB12", give: { wool: 1 }, want: { hay: 3 } });
    expect(linkAnswerLine(t)).toBe("You would give 1 wool for 3 hay.");
  });
});

describe("the stores", () => {
  it("show goods, not the other counters of the stock row", () => {
    // A stock row as the snapshot sends it.
    const stock = { coin: 40, fish: 40, grain: 4, hay: 40, prompt: 0, saved_today: 0, saved_total: 0, seed_grain: 0, barrel: 2, egg: 3, lantern: 1 };
    const v = {
      stock,
      materials: [["hay", "hay"], ["fish", "fish"], ["seed_grain", "seeds"]] as [string, string][],
      recipes: [{ id: "cooper", name: "Make barrels", at: "cooperage", takes: [["plank", 4]], gives: [["barrel", 1]] }] as never,
      flockKinds: [{ id: "hens", feed: [["wheat", 1]], gives: [["egg", 2]] }] as never,
      catalog: [{ id: "lantern", kind: "item" }] as never,
    };
    expect(storeGoods(v)).toEqual([
      ["fish", 40],
      ["hay", 40],
      ["barrel", 2],
      ["egg", 3],
      ["lantern", 1],
    ]);
  });
});

describe("a saved capture", () => {
  const file = "Dunmir-hamlet-1-2026-12-14-034908.png";
  it.each([
    ["the Downloads folder", `/home/ada/Downloads/${file}`, `Saved ${file} to Downloads.`],
    ["the home folder, without a Downloads folder", `/home/ada/${file}`, `Saved ${file} to /home/ada.`],
    ["a localised downloads folder", `/home/ada/Téléchargements/${file}`, `Saved ${file} to /home/ada/Téléchargements.`],
    ["no path", undefined, `Saved ${file} to Downloads.`],
    ["a path of another file", "/home/ada/other.png", `Saved ${file} to Downloads.`],
  ])("in %s", (_name, path, want) => {
    expect(savedToast(file, path)).toBe(want);
  });
});
