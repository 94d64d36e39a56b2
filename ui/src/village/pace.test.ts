import { describe, expect, it } from "vitest";
import { agent, snapshot } from "../store/fixtures";
import { frameCost, IDLE_MAX_MS, IDLE_MIN_MS, idleDelay, neediest, type Need } from "./pace";
import { modeOfEvent, placeMode, placeModeAfterSnapshot, setPlaceMode } from "./placeMode";

describe("pacing the village's frames", () => {
  it.each<[Need[], Need]>([
    [[], null],
    [[null, null], null],
    [[null, "idle"], "idle"],
    [["idle", "full", null], "full"],
    [["full"], "full"],
  ])("the neediest of %j is %j", (needs, want) => {
    expect(neediest(needs)).toBe(want);
  });

  it.each([
    [0, IDLE_MIN_MS],
    [Number.NaN, IDLE_MIN_MS],
    [-5, IDLE_MIN_MS],
    [2, IDLE_MIN_MS],
    [15, 500],
    [60, 2000],
    [5_000, IDLE_MAX_MS],
    [Infinity, IDLE_MAX_MS],
  ])("a frame of %d ms waits %d ms before the next idle one", (cost, wait) => {
    expect(idleDelay(cost)).toBe(wait);
  });

  it("keeps idle frames within a small share of the page's time wherever the wait is not capped", () => {
    for (const cost of [1, 7, 13, 40, 99, 300]) {
      const wait = idleDelay(cost);
      if (wait < IDLE_MAX_MS) expect(cost / (cost + wait)).toBeLessThanOrEqual(0.05);
    }
  });

  it("counts a frame's cost by the median of the last few, so one slow frame does not slow the idle frames", () => {
    const costs: number[] = [];
    // The first frame compiles every shader.
    expect(frameCost(costs, 4_000)).toBe(4_000);
    for (let i = 0; i < 4; i++) frameCost(costs, 10);
    expect(frameCost(costs, 10)).toBe(10);
    expect(costs).toHaveLength(5);
    // A garbage collection in one frame: still the usual cost.
    expect(frameCost(costs, 900)).toBe(10);
    // A heavier scene from now on: the cost follows within three frames.
    frameCost(costs, 80);
    expect(frameCost(costs, 80)).toBe(80);
    // Not a number: ignored.
    expect(frameCost(costs, Number.NaN)).toBe(80);
    expect(frameCost([], Number.NaN)).toBe(0);
  });
});

describe("the placing mode without a village view", () => {
  it.each([
    ["dunmir-place-construction", undefined, { kind: "construction" }],
    ["dunmir-place-cottage", { agentId: 4 }, { kind: "cottage", agentId: 4 }],
    ["dunmir-place-cottage", { agentId: "x" }, null],
    ["dunmir-place-cottage", null, null],
    ["dunmir-move-placement", { placementId: 9 }, { kind: "move", placementId: 9 }],
    ["dunmir-move-placement", { placementId: 1.5 }, null],
    ["dunmir-place-existing", { thing: "quarry", agent_id: 2 }, { kind: "existing", thing: "quarry", agentId: 2 }],
    ["dunmir-place-existing", { thing: "quarry" }, { kind: "existing", thing: "quarry", agentId: null }],
    ["dunmir-place-existing", { thing: 3 }, null],
    ["dunmir-something-else", { agentId: 4 }, null],
  ])("%s with %j asks for %j", (name, detail, want) => {
    expect(modeOfEvent(name, detail)).toEqual(want);
  });

  it("keeps a request made before the view exists across snapshots, ends it when the settlement changes, and opens a new project once", () => {
    setPlaceMode(null);
    placeModeAfterSnapshot(snapshot());
    // A new agent's cottage, asked for while the chat tab shows.
    setPlaceMode({ kind: "cottage", agentId: 2 });
    placeModeAfterSnapshot(snapshot({ today: 1 }));
    expect(placeMode()).toEqual({ kind: "cottage", agentId: 2 });
    // Another settlement becomes the current one: the mode ends.
    placeModeAfterSnapshot(snapshot({ current_vorlen: 2 }));
    expect(placeMode()).toBeNull();
    // A project without a spot opens its mode once; a cancel is kept.
    const project = { thing: "quarry", cost: [], progress: [], placement: null, waiting: "" } as never;
    placeModeAfterSnapshot(snapshot({ construction: project }));
    expect(placeMode()).toEqual({ kind: "construction" });
    setPlaceMode(null);
    placeModeAfterSnapshot(snapshot({ construction: project, today: 2 }));
    expect(placeMode()).toBeNull();
    // The cottage's agent is gone: its mode ends.
    setPlaceMode({ kind: "cottage", agentId: 2 });
    placeModeAfterSnapshot(snapshot({ agents: [agent(1, 1, "mayor")] }));
    expect(placeMode()).toBeNull();
  });
});
