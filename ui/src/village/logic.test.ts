import { describe, expect, it } from "vitest";
import { agent, snapshot } from "../store/fixtures";
import {
  budgetMeter,
  cameraGoal,
  caption,
  cartProgress,
  cottageColours,
  defaultSpots,
  doorPoint,
  drawSettings,
  fieldOfView,
  nameHash,
  nearestFree,
  nearestFreeFullScan,
  plotPath,
  plotPosition,
  reducedMode,
  roadsBetween,
  routeLevel,
  seededRandom,
  settlementLabel,
  spotsOf,
  sunAt,
  timeOfDay,
  woodlandPoints,
  worldOf,
  type Pt,
} from "./logic";

const near = (a: number, b: number, eps = 1e-6) => expect(Math.abs(a - b)).toBeLessThan(eps);

describe("layout", () => {
  it.each([
    [0, 0, -12, 0],
    [1, Math.PI + 1.25, 16.5, null],
    [2, Math.PI + 1.25 + 2.39996, 18.5, null],
  ])("plot %d stands at its angle and radius, facing the plaza", (n, a, r, rot) => {
    const p = plotPosition(n);
    if (n === 0) {
      expect(p).toEqual({ x: 0, z: -12, rot: 0 });
      return;
    }
    near(p.x, Math.sin(a) * r);
    near(p.z, Math.cos(a) * r);
    near(Math.hypot(p.x, p.z), r);
    // Facing the centre: a step along the facing comes nearer the plaza.
    const d = doorPoint(n);
    near(Math.hypot(d.x, d.z), r - 2);
    expect(rot).toBeNull();
  });

  it("runs each plot's path from the plaza's edge to the door in 31 points", () => {
    for (const n of [0, 1, 5]) {
      const path = plotPath(n);
      expect(path).toHaveLength(31);
      near(Math.hypot(path[0].x, path[0].z), 6.7);
      const door = doorPoint(n);
      near(path[30].x, door.x);
      near(path[30].z, door.z);
    }
  });

  it("keeps the coppice ordered from the wood's centre and away from plots and the plaza", () => {
    const wood = woodlandPoints();
    expect(wood.length).toBeGreaterThan(60);
    for (let i = 1; i < wood.length; i++) {
      expect(Math.hypot(wood[i].x + 26, wood[i].z + 12)).toBeGreaterThanOrEqual(Math.hypot(wood[i - 1].x + 26, wood[i - 1].z + 12));
    }
    for (const p of wood) {
      expect(Math.hypot(p.x, p.z)).toBeGreaterThanOrEqual(13);
      for (let n = 0; n < 16; n++) expect(Math.hypot(p.x - plotPosition(n).x, p.z - plotPosition(n).z)).toBeGreaterThanOrEqual(5.5);
    }
  });
});

describe("spot search", () => {
  // Free points scattered by a fixed rule, so the nearest is somewhere in the square.
  const scatter = (salt: number) => (p: Pt) => ((Math.abs(p.x * 31 + p.z * 17 + salt) % 23) === 0 && (p.x + p.z) % 2 === 0);
  it.each([
    [{ x: 0, z: 0 }, 16, 1],
    [{ x: 35, z: 14 }, 16, 5],
    [{ x: -37, z: -24 }, 16, 9],
    [{ x: 0, z: 0 }, 58, 3],
    [{ x: 3, z: -4 }, 5, 11],
  ])("around %j within %d finds what the full scan finds (salt %d)", (c, R, salt) => {
    expect(nearestFree(c, R, scatter(salt))).toEqual(nearestFreeFullScan(c, R, scatter(salt)));
  });

  it("prefers dx before dz on ties, and answers none when nothing is free", () => {
    // (−1, 0), (0, −1), (0, 1) and (1, 0) are all at distance 1: (−1, 0) wins.
    const ring = (p: Pt) => Math.hypot(p.x, p.z) === 1;
    expect(nearestFree({ x: 0, z: 0 }, 3, ring)).toEqual({ x: -1, z: 0 });
    expect(nearestFreeFullScan({ x: 0, z: 0 }, 3, ring)).toEqual({ x: -1, z: 0 });
    expect(nearestFree({ x: 0, z: 0 }, 3, () => false)).toBeNull();
  });

  it("stops early when a near point is free", () => {
    let asked = 0;
    nearestFree({ x: 0, z: 0 }, 58, () => (++asked, true));
    expect(asked).toBe(1);
  });
});

// These lay out whole settlements: a fraction of a second, but the suite
// shares the machine with parallel builds, so they get more than vitest's
// usual five seconds.
describe("default spots", { timeout: 20_000 }, () => {
  it("gives the same spots on every call and keeps them apart and off the river", () => {
    const a = defaultSpots({ x: 0, z: 0 }, [], "t1");
    const b = defaultSpots({ x: 0.2, z: -0.3 }, [], "t2");
    expect(b).toEqual(a);
    for (const s of a) {
      expect(Math.hypot(s.x, s.z)).toBeGreaterThanOrEqual(7 + s.r + 3);
      for (const o of a) if (o !== s) expect(Math.hypot(s.x - o.x, s.z - o.z)).toBeGreaterThanOrEqual(s.r + o.r + 2.5);
    }
    // The boatyard wishes for (44, 4), beside the river: it is moved away.
    const boat = a.find((s) => s.kind === "boatyard");
    if (boat) expect(Math.abs(boat.x - (64 + 11 * Math.sin(boat.z / 27) + 5 * Math.sin(boat.z / 11 + 1.3)))).toBeGreaterThanOrEqual(boat.r + 12);
  });

  it("matches the recorded layout of a fixed origin", () => {
    const spots = defaultSpots({ x: 0, z: 0 }, [], "recorded");
    const short = spots.slice(0, 6).map((s) => [s.kind, s.x, s.z]);
    expect(short).toMatchInlineSnapshot(`
      [
        [
          "quarry",
          35,
          14,
        ],
        [
          "carpenters_bench",
          -39,
          -31,
        ],
        [
          "flour_mill",
          2,
          -43,
        ],
        [
          "meeting_hall",
          19,
          13,
        ],
        [
          "ropewalk",
          30,
          -26,
        ],
        [
          "henhouse",
          29,
          -38,
        ],
      ]
    `);
  });

  it("looks near the origin when the wished spot and its mirror are both blocked", () => {
    // Road points every 5 units over both squares the quarry searches first.
    const road: Pt[] = [];
    for (const [cx, cz] of [[35, 14], [-35, -14]]) {
      for (let x = cx - 20; x <= cx + 20; x += 5) for (let z = cz - 20; z <= cz + 20; z += 5) road.push({ x, z });
    }
    const quarry = defaultSpots({ x: 0, z: 0 }, road, "quarry-blocked").find((s) => s.kind === "quarry")!;
    expect(quarry).toBeDefined();
    expect(Math.hypot(quarry.x, quarry.z)).toBeLessThanOrEqual(58 * Math.SQRT2);
    for (const [cx, cz] of [[35, 14], [-35, -14]]) {
      expect(Math.abs(quarry.x - cx) > 16 || Math.abs(quarry.z - cz) > 16).toBe(true);
    }
  });
});

describe("derived values", () => {
  it("draws the same seeded numbers on every load, and seed 0 starts from 1", () => {
    const r = seededRandom(42);
    const first = [r(), r(), r()];
    const again = seededRandom(42);
    expect([again(), again(), again()]).toEqual(first);
    expect(seededRandom(0)()).toBe(seededRandom(1)());
    for (const v of first) expect(v >= 0 && v < 1).toBe(true);
  });

  it.each([
    ["", 0x811c9dc5],
    ["a", 0xe40c292c],
    ["foobar", 0xbf9cf968],
  ])("hashes %j with FNV-1a", (text, want) => {
    expect(nameHash(text)).toBe(want);
  });

  it("colours a cottage from its slug", () => {
    expect(cottageColours("scribe")).toEqual(cottageColours("scribe"));
    expect(cottageColours("scribe")).not.toEqual(cottageColours("mayor"));
  });

  it.each([
    ["day", 0, 0, 0.45],
    ["night", 0, 0, 0.93],
    ["quick", 60_000, 0, 0.25],
    ["quick", 240_000 + 120_000, 0, 0.5],
    ["clock", 0, 18, 0.75],
    ["anything", 0, 6, 0.25],
  ])("time of day %s at %d ms, %d h is %d", (setting, ms, hours, want) => {
    near(timeOfDay(setting, ms, hours), want);
  });

  it("lights the day and darkens the night", () => {
    const noon = sunAt(0.5);
    const midnight = sunAt(0);
    expect(noon.daylight).toBe(1);
    expect(noon.night).toBe(0);
    expect(midnight.daylight).toBe(0);
    expect(midnight.night).toBe(1);
    near(Math.hypot(...noon.dir), 1);
    expect(midnight.dir[1]).toBeGreaterThan(0);
  });

  it("joins two settlements by a road even when none is recorded, and takes recorded ones", () => {
    const vs = [
      { id: 1, name: "A", x: 0, z: 0, seed: 1 },
      { id: 2, name: "B", x: 200, z: 0, seed: 2 },
      { id: 3, name: "C", x: 0, z: 200, seed: 3 },
    ];
    expect(roadsBetween(vs.slice(0, 2), [])).toEqual([{ a: 1, b: 2, uses: 0, level: 0 }]);
    expect(roadsBetween(vs, [{ a: 3, b: 2, uses: 9, level: 2 }, { a: 1, b: 3, uses: 1, level: 1 }, { a: 1, b: 99, uses: 1, level: 1 }])).toEqual([
      { a: 1, b: 2, uses: 0, level: 0 },
      { a: 3, b: 2, uses: 9, level: 2 },
      { a: 1, b: 3, uses: 1, level: 1 },
    ]);
  });

  it.each([
    [0, 0],
    [2, 0],
    [3, 1],
    [15, 2],
    [59, 2],
    [60, 3],
  ])("a path used %d times is of level %d", (uses, level) => {
    expect(routeLevel(uses)).toBe(level);
  });

  it.each([
    [500, 1000, 2000, 0],
    [1500, 1000, 2000, 0.5],
    [9000, 1000, 2000, 1],
    [5, 10, 10, 1],
  ])("a cart at %d between %d and %d has gone %d of the way", (now, left, arrives, want) => {
    expect(cartProgress(now, left, arrives)).toBe(want);
  });

  it.each([
    [0.4, 5, 0.92, "#6fbf5a"],
    [3, 5, 0.4, "#e0a030"],
    [4.5, 5, 0.1, "#d9534f"],
    [null, null, 1, "#6fbf5a"],
  ])("the budget meter with %s spent of %s", (today, budget, fill, colour) => {
    const m = budgetMeter(today, budget);
    near(m.fill, fill);
    expect(m.colour).toBe(colour);
  });
});

describe("camera", () => {
  const snap = snapshot({
    vorlens: [
      { id: 1, name: "Brookfield", x: 0, z: 0, seed: 7 },
      { id: 2, name: "Ashby", x: 200, z: -100, seed: 9 },
    ],
  });
  const cottage = (a: { id: number }) => ({ x: a.id * 10, z: 5 });
  it.each([
    ["realm", null, { target: { x: 100, z: -50 }, distance: 320, elevation: 0.9 }],
    ["follow", 2, { target: { x: 20, z: 5 }, distance: 19, elevation: 0.72 }],
    ["follow", 1, { target: { x: 0, z: 0 }, distance: 56, elevation: 0.62 }],
    ["follow", null, { target: { x: 0, z: 0 }, distance: 56, elevation: 0.62 }],
    ["vorlen", 2, { target: { x: 0, z: 0 }, distance: 56, elevation: 0.62 }],
  ] as const)("%s with %s selected", (mode, selected, want) => {
    expect(cameraGoal(mode, snap, selected, cottage)).toEqual(want);
  });

  it("keeps the realm at least 190 away when settlements are close", () => {
    expect(cameraGoal("realm", snapshot({ vorlens: [{ id: 1, name: "A", x: 10, z: 10, seed: 1 }] }), null, cottage).distance).toBe(190);
  });

  it.each([
    [1.6, 38],
    [1, 38],
    [0.8, 69.1],
    [0.46, 85],
    [0.2, 85],
  ])("field of view at aspect %d", (aspect, want) => {
    near(fieldOfView(aspect), want, 0.2);
  });
});

describe("reduced mode", () => {
  const desktopUA = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120 Safari/537.36";
  it.each([
    [1440, desktopUA, "ANGLE (NVIDIA GeForce)", false],
    [699, desktopUA, null, true],
    [1440, "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)", null, true],
    [1440, desktopUA, "ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero)), SwiftShader driver)", true],
    [1440, desktopUA, "llvmpipe (LLVM 15.0.6, 256 bits)", true],
  ])("width %d on %s with renderer %s", (w, ua, renderer, want) => {
    expect(reducedMode(w, ua, renderer)).toBe(want);
  });

  it("draws plain shadows, fewer clouds and no effects when reduced", () => {
    expect(drawSettings(true)).toMatchObject({ shadowMapSize: 1024, clouds: 5, effects: false, powerPreference: "low-power" });
    expect(drawSettings(false)).toMatchObject({ shadowMapSize: 4096, clouds: 9, effects: true });
  });
});

describe("texts", () => {
  it("captions the current settlement with its work, era and stock", () => {
    const snap = snapshot({
      agents: [agent(1, 1, "mayor", { state: "thinking" }), agent(2, 1, "scribe"), agent(3, 2, "mayor", { state: "working" })],
      villages: [{ vorlen_id: 1, era: 1, era_name: "Hamlet" }],
      stock: [{ vorlen_id: 1, hay: 3, wheat: 0, stone: 2, lumber: 5, fish: 0, coin: 1 }],
    });
    expect(caption(snap)).toEqual({ name: "BROOKFIELD", line: "2 cottages · 1 at work", era: "Hamlet", stock: "hay 3 · stone 2 · logs 5 · coins 1" });
    expect(caption({ ...snap, agents: [agent(1, 1, "mayor")] }).line).toBe("1 cottage · all quiet");
    // Cut off from the program, the page says neither who works nor that all are quiet.
    expect(caption(snap, false).line).toBe("2 cottages");
    expect(caption({ ...snap, agents: [agent(1, 1, "mayor")] }, false).line).toBe("1 cottage");
  });

  it("labels each settlement and marks the current one", () => {
    const snap = snapshot();
    expect(settlementLabel(snap, snap.vorlens[0])).toBe("BROOKFIELD · 2 cottages · you are here");
    expect(settlementLabel(snap, snap.vorlens[1])).toBe("ASHBY · 1 cottage");
  });

  it("builds a world with a road and a castle from the snapshot alone", () => {
    const w = worldOf(snapshot());
    expect(w.settlements).toHaveLength(2);
    expect(w.roadPts.length).toBeGreaterThan(0);
    expect(worldOf(snapshot())).toEqual(w);
    // One settlement's spots alone are its share of the whole world.
    expect(spotsOf(snapshot(), 2)).toEqual(w.settlements[1].spots);
    expect(spotsOf(snapshot(), 42)).toEqual([]);
  });
});
