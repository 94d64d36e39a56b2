/// <reference types="vite/client" />
import { describe, expect, it } from "vitest";
import { agent, snapshot } from "../store/fixtures";
import type { Snapshot } from "../types";
import { HELP_CARDS } from "./Help";
import {
  backEndTooOld,
  DEMO_ONE,
  demoPlan,
  firstTab,
  isTradeLink,
  lastCallText,
  mayorCannotThink,
  meetingHallStands,
  noticeToShow,
  NOT_CONNECTED,
  offerUpdate,
  offlineBanner,
  OFFLINE_TEXT,
  pollConnect,
  runState,
  searchHelp,
  seedMakesIsland,
  shortTokens,
  slugify,
  startupNotices,
  statusBar,
  tabFromName,
  tabKeyTarget,
  tourOpensByItself,
  type ConnectPoll,
  type ConnectState,
} from "./logic";
import { fullTour, landmarkSteps, shortTour } from "./tour";

describe("status bar", () => {
  it.each([
    [{ halted: true, stopped: true, busy: 3 }, "Halted (budget)"],
    [{ halted: false, stopped: true, busy: 3 }, "Stopped"],
    [{ halted: false, stopped: false, busy: 2 }, "Running, 2 busy"],
    [{ halted: false, stopped: false, busy: 0 }, "Running, idle"],
  ])("run state of %j", (s, want) => {
    expect(runState(s)).toBe(want);
  });

  it.each([
    [999, "999"],
    [1_000, "1k"],
    [12_499, "12k"],
    [999_499, "999k"],
    [1_000_000, "1.0M"],
    [2_345_678, "2.3M"],
  ])("tokens %d read %s", (n, want) => {
    expect(shortTokens(n)).toBe(want);
  });

  it("reads the spend, the warning for an agent that is not connected and the tooltip", () => {
    const snap = snapshot({
      today: 1.234,
      budget: 5,
      last_call: { agent: "scribe", model: "claude-haiku", tokens: 12_345, cost: 0.01234, ms: 2_340 },
      agents: [agent(1, 1, "mayor", { connected: false }), agent(2, 1, "scribe", { model: "claude-haiku" })],
    });
    const mayorView = statusBar(snap, null);
    expect(mayorView.spend).toBe("Dunmir today: $1.23 of $5.00");
    expect(mayorView.warning).toBe("MAYOR isn't connected: see Settings");
    expect(mayorView.tooltip).toBe("Sandbox: restricted\nModel: rehearsal\nLast call: scribe · claude-haiku · 12k tokens · $0.0123 · 2.3s");
    const scribeView = statusBar(snap, snap.agents[1]);
    expect(scribeView.warning).toBeNull();
    expect(scribeView.tooltip).toContain("Model: claude-haiku");
    expect(lastCallText(null)).toBe("No calls yet");
  });

  it("shows a run state only while connected", () => {
    const snap = snapshot({ busy: 2, agents: [agent(1, 1, "mayor")] });
    expect(statusBar(snap, null).run).toBe("Running, 2 busy");
    expect(statusBar(snap, null, true).run).toBe("Running, 2 busy");
    expect(statusBar({ ...snap, busy: 0 }, null, false).run).toBe(NOT_CONNECTED);
    expect(statusBar(snap, null, false).run).not.toMatch(/Running|Stopped|Halted/);
  });
});

describe("the banner of a page that can't reach its program", () => {
  const browser = { desktop: false, phoneApp: false };
  const phone = { desktop: false, phoneApp: true };
  const desktop = { desktop: true, phoneApp: false };
  it.each([
    ["a browser, connected", browser, { unreachable: false, failures: 0 }, null],
    ["a browser between a closed socket and its first reconnect", browser, { unreachable: false, failures: 0 }, null],
    ["a browser whose reconnect failed", browser, { unreachable: true, failures: 1 }, OFFLINE_TEXT],
    ["a browser still failing", browser, { unreachable: true, failures: 40 }, OFFLINE_TEXT],
    ["the phone app before its own banner", phone, { unreachable: true, failures: 2 }, OFFLINE_TEXT],
    ["the phone app with its own banner up", phone, { unreachable: true, failures: 3 }, null],
    ["the desktop window", desktop, { unreachable: true, failures: 5 }, null],
  ])("%s", (_what, host, link, want) => {
    expect(offlineBanner(link, host)).toBe(want);
  });
  it("reads plainly", () => expect(OFFLINE_TEXT).toBe("Can't reach Dunmir. Trying again…"));
});

describe("connect screen and tour", () => {
  const accounts = (signed: string[]) =>
    Object.fromEntries(["claude", "chatgpt", "gemini"].map((n) => [n, { installed: true, signed_in: signed.includes(n), note: null }]));
  const withMayor = (model: string, signed: string[], keySet = false): Snapshot => {
    const s = snapshot({ agents: [agent(1, 1, "mayor", { model }), agent(2, 1, "scribe")] });
    return { ...s, settings: { ...s.settings, accounts: accounts(signed), anthropic_key_set: keySet } };
  };
  it.each([
    ["rehearsal, nothing set up", withMayor("rehearsal", []), true],
    ["rehearsal with an Anthropic key", withMayor("rehearsal", [], true), false],
    ["rehearsal with any account signed in", withMayor("rehearsal", ["gemini"]), false],
    ["Claude Code, not signed in", withMayor("claude-code:sonnet", ["chatgpt"]), true],
    ["Claude Code, signed in", withMayor("claude-code:sonnet", ["claude"]), false],
    ["ChatGPT, not signed in", withMayor("chatgpt:gpt-5", []), true],
    ["Gemini, signed in", withMayor("gemini:pro", ["gemini"]), false],
    ["an API model", withMayor("claude-haiku-5-5", []), false],
  ])("%s: cannot think = %s", (_name, snap, want) => {
    expect(mayorCannotThink(snap)).toBe(want);
  });

  it.each([
    [{ haveSnapshot: true, connectUp: false, seen: false }, true],
    [{ haveSnapshot: true, connectUp: true, seen: false }, false],
    [{ haveSnapshot: true, connectUp: false, seen: true }, false],
    [{ haveSnapshot: false, connectUp: false, seen: false }, false],
  ])("the short tour opens by itself for %j: %s", (opts, want) => {
    expect(tourOpensByItself(opts)).toBe(want);
  });

  it("short tour asks to connect an AI when the Mayor cannot think, else offers the example", () => {
    expect(shortTour(withMayor("rehearsal", [])).map((s) => s.title)).toEqual(["Meet the Mayor", "Your work builds the village", "Connect an AI to begin"]);
    expect(shortTour(withMayor("rehearsal", ["claude"]))[2]).toMatchObject({ title: "Try it", action: { kind: "example" } });
  });

  const village = (given: Record<string, number>, stock: Record<string, number>, built: string[] = []): Snapshot =>
    snapshot({
      catalog: [
        { id: "hall", name: "Meeting Hall", era: 0, kind: "landmark", cost: [["lumber", 10], ["plank", 4], ["rope", 2], ["stone", 6], ["cloth", 1]], needs: null },
        { id: "carpenters_bench", name: "Carpenter's Bench", era: 0, kind: "building", cost: [], needs: null },
        { id: "ropewalk", name: "Ropewalk", era: 1, kind: "building", cost: [], needs: null },
      ],
      recipes: [
        { id: "plank", name: "Planks", at: "carpenters_bench", takes: [["lumber", 2]], gives: [["plank", 1]] },
        { id: "rope", name: "Rope", at: "ropewalk", takes: [["hay", 3]], gives: [["rope", 1]] },
      ],
      materials: [["lumber", "logs"], ["plank", "planks"], ["rope", "rope"], ["stone", "stone"], ["cloth", "cloth"]],
      villages: [{ vorlen_id: 1, era: 0, next_landmark: "hall", landmarks: { hall: given } }],
      stock: [{ vorlen_id: 1, ...stock }],
      built: built.map((kind) => ({ vorlen_id: 1, kind, level: 1 })),
    });

  it("lists at most four missing goods for the next landmark, each with how to get it", () => {
    const { landmark, steps } = landmarkSteps(village({ lumber: 4 }, { lumber: 2 }, ["carpenters_bench"]));
    expect(landmark).toBe("Meeting Hall");
    expect(steps).toEqual([
      "4 more logs: the coppice gives logs every 10 finished turns.",
      "4 more planks: make it at the Carpenter's Bench (Shop → Workshops).",
      "2 more rope: build the Ropewalk, which makes it.",
      "6 more stone: the quarry gives stone every 3 finished turns.",
    ]);
  });

  it("says the landmark can be built when nothing is missing, and that the village is complete without one", () => {
    const ready = village({ lumber: 10, plank: 4, rope: 2 }, { stone: 6, cloth: 1 });
    expect(fullTour(ready)[4]).toEqual({ title: "Next for you: the Meeting Hall", lines: ["You have everything: open the Shop and build it."] });
    const done = { ...ready, villages: [{ vorlen_id: 1, era: 4, next_landmark: null }] };
    expect(fullTour(done)[4].title).toBe("Your village is complete");
  });

  it("lists the recipes of the current and the next era, built or not", () => {
    expect(fullTour(village({}, {}, ["carpenters_bench"]))[2].lines).toEqual([
      "Planks at the Carpenter's Bench",
      "Rope at the Ropewalk (not built yet)",
    ]);
  });
});

describe("notice and update cards", () => {
  it.each([
    ["a new notice", { id: "n2", title: "Hello", body: "News" }, "n1", { id: "n2", title: "Hello", body: "News" }],
    ["a notice closed before", { id: "n1", title: "Hello" }, "n1", null],
    ["no id", { title: "Hello" }, null, null],
    ["a number for id", { id: 7 }, null, null],
    ["nothing", null, null, null],
  ])("%s", (_name, result, closed, want) => {
    const shown = noticeToShow(result, closed);
    if (want === null) expect(shown).toBeNull();
    else expect(shown).toMatchObject(want);
  });

  it.each([
    ["https://dunmir.invalid/news/1", "https://dunmir.invalid/news/1"],
    ["https://dunmir.invalid", "https://dunmir.invalid"],
    ["https://dunmir.invalid.evil.example/x", undefined],
    ["https://elsewhere.example/", undefined],
    ["javascript:alert(1)", undefined],
  ])("keeps the link %s only on the maker's site", (link, want) => {
    expect(noticeToShow({ id: "n", link }, null)?.link).toBe(want);
  });

  it.each([
    ["1.2.0", null, false, "1.2.0"],
    ["1.2.0", "1.2.0", false, null],
    ["1.2.0", "1.2.0", true, "1.2.0"],
    ["1.3.0", "1.2.0", false, "1.3.0"],
    [null, null, true, null],
  ])("version %s, put off %s, checked by hand %s", (version, later, manual, want) => {
    expect(offerUpdate(version, later, manual)).toBe(want);
  });
});

describe("start-up notices", () => {
  it("says what the start did to the village until it is read", () => {
    expect(startupNotices({ recovered_from: null, restored_backup: false })).toEqual([]);
    expect(startupNotices({ recovered_from: null, restored_backup: true }).map((n) => n.title)).toEqual(["Village restored"]);
    expect(startupNotices({ recovered_from: null, restored_backup: true })[0].text).toMatch(/restored your village from the backup.*backups folder/);
    const both = startupNotices({ recovered_from: "daily-2025-01-13.sqlite", restored_backup: true });
    expect(both.map((n) => n.title)).toEqual(["Recovered from backup", "Village restored"]);
    expect(both[0].text).toContain("daily-2025-01-13.sqlite");
    const undone = startupNotices({ recovered_from: null, restored_backup: false, restore_gave_way: "the restored village could not be opened (no such table)" });
    expect(undone.map((n) => n.title)).toEqual(["Restore undone"]);
    expect(undone[0].text).toMatch(/your village from before is back.*no such table/);
    const aside = startupNotices({ recovered_from: null, restored_backup: false, village_set_aside: "It is kept in backups/village-unreadable-2026-12-17/; load a save of yours to go on." });
    expect(aside.map((n) => n.title)).toEqual(["Village set aside"]);
    expect(aside[0].text).toMatch(/a new one has started.*village-unreadable-2026-12-17.*load a save/);
  });
});

describe("demo prompt", () => {
  it.each([
    ["parameter in a browser is only typed", { param: "Plan my week", command: null, desktop: false, doneThisTab: false }, { text: "Plan my week", send: false }],
    ["parameter in the desktop window is sent", { param: "Plan my week", command: null, desktop: true, doneThisTab: false }, { text: "Plan my week", send: true }],
    ["the program's prompt in the desktop window", { param: null, command: "1", desktop: true, doneThisTab: false }, { text: DEMO_ONE, send: true }],
    ["the program's prompt means nothing outside the window", { param: null, command: "Hello", desktop: false, doneThisTab: false }, null],
    ["once per tab", { param: "Plan my week", command: null, desktop: true, doneThisTab: true }, null],
    ["blank", { param: "  ", command: null, desktop: true, doneThisTab: false }, null],
  ])("%s", (_name, opts, want) => {
    expect(demoPlan(opts)).toEqual(want);
  });
});

describe("small rules", () => {
  it.each([
    ["Translator", "translator"],
    ["  Web Reader!! 2 ", "web-reader-2"],
    ["--café crème--", "café-crème"],
    ["a_b", "a-b"],
    ["!!!", ""],
  ])("slug of %j is %j", (name, want) => {
    expect(slugify(name)).toBe(want);
  });

  it("searches the help cards by title, keywords and body, ignoring case", () => {
    expect(searchHelp(HELP_CARDS, "").length).toBe(7);
    expect(searchHelp(HELP_CARDS, "PAIR").map((c) => c.title)).toEqual(["Phone & Message Queue"]);
    expect(searchHelp(HELP_CARDS, "recovery").map((c) => c.title)).toContain("Backups & recovery");
    expect(searchHelp(HELP_CARDS, "zeppelin")).toEqual([]);
  });

  it.each([
    ["https://dunmir.invalid/t#code=DUNM-FR-ABCD&give=hay:2&want=stone:1", true],
    ["https://dunmir.invalid/p#pair=ABCD2345", false],
    ["https://elsewhere.example/t#code=x", false],
    ["not a link", false],
  ])("trade link %s: %s", (url, want) => {
    expect(isTradeLink(url)).toBe(want);
  });

  it("finds the Meeting Hall of the current settlement only", () => {
    expect(meetingHallStands(snapshot({ built: [{ vorlen_id: 2, kind: "meeting_hall", level: 1 }] }))).toBe(false);
    expect(meetingHallStands(snapshot({ built: [{ vorlen_id: 1, kind: "meeting_hall", level: 1 }] }))).toBe(true);
  });

  it("tells island seeds by the village view's rule", () => {
    const islands = Array.from({ length: 300 }, (_, i) => i).filter(seedMakesIsland);
    expect(islands.length).toBeGreaterThan(60);
    expect(islands.length).toBeLessThan(140);
    // h = (seed ^ seed >>> 16) * 73244475 (32-bit); island when (h >>> 9) % 3 == 0.
    expect(seedMakesIsland(1)).toBe(((73244475 >>> 9) % 3) === 0);
  });

  it.each([
    ["?panel=petitions", "petitions"],
    ["?panel=settings", "chat"],
    ["", "chat"],
  ])("first tab for %j", (search, want) => {
    expect(firstTab(search)).toBe(want);
  });

  it("opens only known tabs", () => {
    expect(tabFromName("ledger")).toBe("ledger");
    expect(tabFromName("shop")).toBeNull();
    expect(tabFromName(3)).toBeNull();
  });

  it("tells a back end older than the page", () => {
    expect(backEndTooOld(snapshot())).toBe(false);
    expect(backEndTooOld({ ...snapshot(), villages: undefined })).toBe(true);
  });
});

describe("text from outside stays text", () => {
  // Agents, models, friends and outside services write texts this page
  // shows; none of it may ever be parsed as HTML.
  it("no source file writes HTML into the page", () => {
    const sources = import.meta.glob(["../**/*.ts", "../**/*.tsx", "!../**/*.test.ts"], { query: "?raw", import: "default", eager: true }) as Record<string, string>;
    const offenders = Object.entries(sources)
      .filter(([, text]) => /dangerouslySetInnerHTML|\.innerHTML|\.outerHTML|insertAdjacentHTML|document\.write/.test(text))
      .map(([file]) => file);
    expect(Object.keys(sources).length).toBeGreaterThan(10);
    expect(offenders).toEqual([]);
  });
});

describe("a sign-in under way, looked at again", () => {
  const st = (stage: string): ConnectState => ({ provider: "claude", stage, url: null, message: null });
  it.each<[string, () => Promise<ConnectState[]>, ConnectState | null, ConnectPoll | null]>([
    ["done", async () => [st("done")], st("browser"), { kind: "done" }],
    ["gone after it was shown", async () => [], st("browser"), { kind: "done" }],
    ["not begun", async () => [], null, null],
    ["a new stage", async () => [st("code")], st("browser"), { kind: "show", state: st("code") }],
    [
      "the program cannot be asked: says why",
      async () => {
        throw new Error("bridge closed");
      },
      st("browser"),
      { kind: "error", text: "Couldn't ask how the sign-in is going: bridge closed" },
    ],
  ])("%s", async (_name, ask, shown, want) => {
    expect(await pollConnect(ask, "claude", shown)).toEqual(want);
  });
});

describe("the tab list's keys", () => {
  it.each([
    ["ArrowRight", 0, 4, 1],
    ["ArrowRight", 3, 4, 0],
    ["ArrowLeft", 0, 4, 3],
    ["ArrowLeft", 2, 4, 1],
    ["Home", 2, 4, 0],
    ["End", 0, 4, 3],
    ["ArrowDown", 1, 4, null],
    ["Enter", 1, 4, null],
    ["ArrowRight", 0, 0, null],
  ])("%s from %i of %i", (key, index, count, want) => {
    expect(tabKeyTarget(key, index, count)).toBe(want);
  });
});
