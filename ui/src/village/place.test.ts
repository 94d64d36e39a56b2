import { describe, expect, it } from "vitest";
import { agent, snapshot } from "../store/fixtures";
import type { Snapshot } from "../types";
import { plotPosition, type KindSpot } from "./layout";
import { spotsOf } from "./logic";
import {
  afterPlaced,
  autoConstruction,
  bannerText,
  cottagesToPlace,
  hintLine,
  newCottagesText,
  isDrag,
  keepLayoutSpots,
  modeAfterSnapshot,
  placeRequest,
  spotRefusal,
  type PlaceMode,
} from "./place";

const catalog = [
  { id: "meeting_hall", name: "Meeting Hall", era: 1, kind: "landmark", cost: [], needs: null },
  { id: "quarry", name: "Quarry", era: 1, kind: "building", cost: [], needs: null },
  { id: "bench", name: "Garden Bench", era: 1, kind: "decoration", cost: [], needs: null },
  { id: "mystery_kind", name: "Mystery", era: 1, kind: "landmark", cost: [], needs: null },
  { id: "other_mystery", name: "Other", era: 1, kind: "landmark", cost: [], needs: null },
] as Snapshot["catalog"];

const placement = (id: number, thing: string, x: number, z: number, agent_id: number | null = null) => ({
  id,
  vorlen_id: 1,
  thing,
  agent_id,
  x,
  z,
  rot: 0,
  status: "built",
});

function village(extra: Partial<Snapshot> = {}): Snapshot {
  return snapshot({
    catalog,
    agents: [agent(1, 1, "mayor"), agent(2, 1, "scribe"), agent(4, 1, "smith", { plot: 4 }), agent(3, 2, "mayor")],
    placements: [placement(10, "cottage", 20, 20, 2), placement(11, "meeting_hall", -30, 0)],
    unplaced: [],
    construction: null,
    ...extra,
  });
}

describe("checking a spot", () => {
  const cottage: PlaceMode = { kind: "cottage", agentId: 4 };
  const bench: PlaceMode = { kind: "existing", thing: "bench", agentId: null };
  const hall: PlaceMode = { kind: "existing", thing: "mystery_kind", agentId: null };
  it.each([
    [cottage, 58.5, 0, "outside the village"],
    [cottage, 57.9, 0, null],
    [bench, 7.1, 0, null],
    [bench, 6.9, 0, "on the village square"],
    [hall, 10, 0, null],
    [hall, 9.9, 0, "on the village square"],
    [cottage, 0, 45, "on the marshy shore"],
    [cottage, -40, -35, "on the steep bluff"],
    [cottage, 23.9, 20, "too close to a cottage"],
    [cottage, 24, 20, null],
    [cottage, -30, 5.9, "too close to meeting hall"],
    [cottage, -30, 6, null],
  ] as [PlaceMode, number, number, string | null][])("%j at (%d, %d)", (mode, x, z, want) => {
    expect(spotRefusal(village(), mode, { x, z })).toBe(want);
  });

  it("lets a moved placement stand where it stood", () => {
    expect(spotRefusal(village(), { kind: "move", placementId: 10 }, { x: 20, z: 20 })).toBeNull();
    expect(spotRefusal(village(), { kind: "cottage", agentId: 2 }, { x: 21, z: 20 })).toBeNull();
  });

  it("keeps clear of the plot of another agent whose cottage is still unplaced", () => {
    const snap = village({ unplaced: [{ thing: "cottage", agent_id: 4 }] });
    const plot = plotPosition(4);
    expect(spotRefusal(snap, bench, { x: plot.x + 2.5, z: plot.z })).toBe("on @smith's cottage");
    expect(spotRefusal(snap, { kind: "existing", thing: "cottage", agentId: 4 }, { x: plot.x, z: plot.z })).toBeNull();
  });
});

describe("the hint and the operations", () => {
  it.each([
    [{ kind: "construction" }, null, false, "Choose a clear spot for the quarry"],
    [{ kind: "cottage", agentId: 4 }, null, false, "Choose a clear spot for @smith's cottage"],
    [{ kind: "cottage", agentId: 2 }, null, false, "Choose a new spot for @scribe's cottage"],
    [{ kind: "move", placementId: 11 }, "outside the village", false, "Choose a new spot for meeting hall · can't go here: outside the village"],
    [{ kind: "existing", thing: "bench", agentId: null }, null, false, "Choose a clear spot for garden bench (2 left)"],
    [{ kind: "cottage", agentId: 4 }, null, true, "Placing @smith's cottage…"],
  ] as [PlaceMode, string | null, boolean, string][])("%j", (mode, refusal, busy, want) => {
    const snap = village({
      construction: { thing: "quarry", placement: null },
      unplaced: [
        { thing: "bench", agent_id: null },
        { thing: "cottage", agent_id: 4 },
      ],
    });
    expect(hintLine(snap, mode, refusal, busy)).toBe(want);
  });

  it.each([
    [{ kind: "construction" }, { op: "place_construction", x: 1.5, z: -2, rot: 0 }],
    [{ kind: "cottage", agentId: 4 }, { op: "place_cottage", agent_id: 4, x: 1.5, z: -2, rot: 0 }],
    [{ kind: "move", placementId: 11 }, { op: "relocate", placement_id: 11, x: 1.5, z: -2, rot: 0 }],
    [{ kind: "existing", thing: "bench", agentId: null }, { op: "place_existing", spots: [{ thing: "bench", agent_id: null, x: 1.5, z: -2, rot: 0 }] }],
  ] as [PlaceMode, object][])("%j sends its operation", (mode, want) => {
    expect(placeRequest(mode, { x: 1.5, z: -2 })).toEqual(want);
  });

  it("leads on to the next unplaced thing, else ends", () => {
    const mode: PlaceMode = { kind: "existing", thing: "bench", agentId: null };
    expect(afterPlaced(mode, village({ unplaced: [{ thing: "cottage", agent_id: 4 }] }))).toEqual({
      next: { kind: "existing", thing: "cottage", agentId: 4 },
      toast: "Placed. Now choose a spot for the next one.",
    });
    expect(afterPlaced(mode, village())).toEqual({ next: null, toast: "Placed. You can move it again any time." });
    expect(afterPlaced({ kind: "cottage", agentId: 4 }, village({ unplaced: [{ thing: "bench", agent_id: null }] })).next).toBeNull();
  });
});

describe("new agents whose cottage waits for a spot", () => {
  // Two agents made one after another: neither is an older village's
  // thing, so `unplaced` is empty and only `placed` tells of them.
  const two = (placed5: boolean) =>
    village({
      agents: [
        agent(1, 1, "mayor"),
        agent(2, 1, "scribe"),
        agent(6, 1, "baker", { placed: false }),
        agent(5, 1, "miller", { placed: placed5 }),
        agent(7, 2, "far", { placed: false }),
        agent(8, 1, "gone", { placed: false, removed_at: "2025-01-01T00:00:00Z" }),
      ],
    });

  it("lists every one of the shown settlement, oldest first", () => {
    expect(cottagesToPlace(two(false)).map((a) => a.slug)).toEqual(["miller", "baker"]);
    expect(cottagesToPlace(two(true)).map((a) => a.slug)).toEqual(["baker"]);
  });

  it("offers the next one after a cottage is placed, then ends", () => {
    // The second agent's cottage placed (the dialog opened its mode): the first is offered.
    expect(afterPlaced({ kind: "cottage", agentId: 6 }, two(false))).toEqual({
      next: { kind: "cottage", agentId: 5 },
      toast: "Placed. Now choose a spot for the next one.",
    });
    // An older village's last thing placed leads on to the new cottages too.
    expect(afterPlaced({ kind: "existing", thing: "bench", agentId: null }, two(true)).next).toEqual({ kind: "cottage", agentId: 6 });
    expect(afterPlaced({ kind: "cottage", agentId: 6 }, two(true))).toEqual({ next: null, toast: "Placed. You can move it again any time." });
    // Moving a building offers nothing else.
    expect(afterPlaced({ kind: "move", placementId: 11 }, two(false)).next).toBeNull();
  });

  it("counts those left in the hint and names them in the banner", () => {
    expect(hintLine(two(false), { kind: "cottage", agentId: 5 }, null, false)).toBe("Choose a clear spot for @miller's cottage (2 left)");
    expect(hintLine(two(true), { kind: "cottage", agentId: 6 }, null, false)).toBe("Choose a clear spot for @baker's cottage");
    expect(newCottagesText(cottagesToPlace(two(true)))).toBe("@baker's cottage needs a spot in the village before it can work.");
    expect(newCottagesText(cottagesToPlace(two(false)))).toBe("2 new cottages need spots in the village before their agents can work.");
  });

  it.each([
    [1, "1 cottage or building needs a map location."],
    [3, "3 cottages or buildings need map locations."],
  ])("banner for %d", (n, want) => {
    expect(bannerText(n)).toBe(want);
  });
});

describe("modes across snapshots", () => {
  const cottage: PlaceMode = { kind: "cottage", agentId: 4 };
  const move: PlaceMode = { kind: "move", placementId: 11 };
  const bench: PlaceMode = { kind: "existing", thing: "bench", agentId: null };
  it.each([
    ["a cottage, same settlement", cottage, village(), true],
    ["a cottage, another settlement", cottage, village({ current_vorlen: 2 }), false],
    ["a cottage whose agent left", cottage, village({ agents: [agent(1, 1, "mayor")] }), false],
    ["a move whose placement left", move, village({ placements: [] }), false],
    ["a thing no longer unplaced", bench, village({ unplaced: [] }), false],
    ["a thing still unplaced", bench, village({ unplaced: [{ thing: "bench", agent_id: null }] }), true],
  ] as [string, PlaceMode, Snapshot, boolean][])("%s", (_, mode, fresh, stays) => {
    const prev = village({ unplaced: [{ thing: "bench", agent_id: null }] });
    expect(modeAfterSnapshot(mode, prev, fresh)).toEqual(stays ? mode : null);
  });

  it("opens construction by itself once per project, so a cancel stays cancelled", () => {
    const opened = new Set<string>();
    const snap = village({ construction: { thing: "quarry", placement: null, plan_id: 3 } });
    const key = autoConstruction(snap, opened);
    expect(key).not.toBeNull();
    opened.add(key!);
    expect(autoConstruction(snap, opened)).toBeNull();
    expect(autoConstruction(village({ construction: { thing: "inn", placement: null, plan_id: 4 } }), opened)).not.toBeNull();
    expect(autoConstruction(village({ construction: { thing: "quarry", placement: placement(12, "quarry", 1, 1) } }), new Set())).toBeNull();
  });

  it.each([
    [null, { x: 10, y: 10 }, false],
    [{ x: 10, y: 10 }, { x: 13, y: 14 }, false],
    [{ x: 10, y: 10 }, { x: 14, y: 14 }, true],
  ])("a press at %j let go at %j is a drag: %s", (down, up, want) => {
    expect(isDrag(down, up)).toBe(want);
  });
});

describe("keep my layout", () => {
  // Default spots as the layout would give them; laying out a settlement is
  // tested with the layout, so these cases stay instant.
  const spots: KindSpot[] = [
    { kind: "meeting_hall", r: 5.4, x: 19, z: 13, rot: 0.5 },
    { kind: "quarry", r: 4.6, x: 35, z: 14, rot: -1.2 },
    { kind: "bench", r: 1, x: -20, z: 30, rot: 2 },
  ];
  const unplaced = [
    { thing: "quarry", agent_id: null },
    { thing: "cottage", agent_id: 4 },
    { thing: "cottage", agent_id: 99 },
    { thing: "mystery_kind", agent_id: null },
    { thing: "bench", agent_id: null },
    { thing: "cottage", agent_id: 1 },
  ];

  it("puts cottages on their plots, the Mayor's hall on plot 0, and buildings at their default spots", () => {
    const plot = plotPosition(4);
    const hall = plotPosition(0);
    expect(keepLayoutSpots(village({ unplaced }), spots)).toEqual([
      { thing: "quarry", agent_id: null, x: 35, z: 14, rot: -1.2 },
      { thing: "cottage", agent_id: 4, x: plot.x, z: plot.z, rot: plot.rot },
      // The fifth entry stands two steps of 4 along z from its spot.
      { thing: "bench", agent_id: null, x: -20, z: 30 + 8, rot: 2 },
      { thing: "cottage", agent_id: 1, x: hall.x, z: hall.z, rot: hall.rot },
    ]);
  });

  it.each([
    ["a cottage of an agent that is gone", [{ thing: "cottage", agent_id: 99 }]],
    ["two kinds without default spots", [{ thing: "mystery_kind", agent_id: null }, { thing: "other_mystery", agent_id: null }]],
    ["nothing unplaced", []],
  ])("places nothing for %s", (_, unplacedHere) => {
    expect(keepLayoutSpots(village({ unplaced: unplacedHere }), spots)).toEqual([]);
  });

  it("lays out the current settlement when no spots are given", () => {
    const snap = village({ unplaced: [{ thing: "quarry", agent_id: null }] });
    const quarry = spotsOf(snap, 1).find((s) => s.kind === "quarry")!;
    expect(keepLayoutSpots(snap)).toEqual([{ thing: "quarry", agent_id: null, x: quarry.x, z: quarry.z, rot: quarry.rot }]);
  });
});
