import { describe, expect, it } from "vitest";
import { agent } from "../store/fixtures";
import { COMMANDS, composerHeading, moveChoice, palette, paletteKey, parseAmount, parseNewAgent, planSend } from "./parse";

const agents = [agent(1, 1, "mayor"), agent(2, 1, "scribe"), agent(4, 1, "scout-2"), agent(5, 1, "Sage")];

describe("palette", () => {
  it.each([
    ["/", COMMANDS.map((c) => "/" + c.name)],
    ["/s", ["/stop", "/session"]],
    ["/ST", ["/stop"]],
    ["/n", ["/new-agent", "/night"]],
    ["/zzz", []],
    ["/stop now", []],
    ["@", ["@mayor", "@scribe", "@scout-2", "@Sage"]],
    ["@sc", ["@scribe", "@scout-2"]],
    ["@SC", ["@scribe", "@scout-2"]],
    ["@sa", ["@Sage"]],
    ["@scribe hello", []],
    ["hello @sc", []],
    ["", []],
  ])("%j lists %j", (text, want) => {
    expect(palette(text, agents).map((e) => e.insert)).toEqual(want);
  });

  it("has the slash commands of the composer", () => {
    expect(COMMANDS.map((c) => c.name)).toEqual([
      "new-agent", "remove", "stop", "budget", "raise", "session", "model", "vorlen",
      "found", "library", "realm", "ledger", "day", "night", "clock", "quick",
    ]);
  });

  it.each([
    [0, 3, 1, 1],
    [2, 3, 1, 0],
    [0, 3, -1, 2],
    [1, 3, -1, 0],
    [0, 0, 1, 0],
  ] as const)("moving from %d of %d by %d lands on %d", (from, count, step, want) => {
    expect(moveChoice(from, count, step)).toBe(want);
  });

  const two = palette("/s", agents);
  it.each([
    ["Tab", "/s", 0, "complete"],
    ["Enter", "/s", 0, "complete"],
    ["Enter", "/stop", 0, "none"],
    ["ArrowUp", "/s", 0, "up"],
    ["ArrowDown", "/s", 1, "down"],
    ["Escape", "/s", 0, "clear"],
    ["a", "/s", 0, "none"],
  ])("%s on %j with choice %d is %s", (key, text, index, want) => {
    expect(paletteKey(key, text, two, index)).toBe(want);
  });

  it("Escape clears even without a palette; Enter then sends", () => {
    expect(paletteKey("Escape", "hello", [], 0)).toBe("clear");
    expect(paletteKey("Enter", "hello", [], 0)).toBe("none");
  });
});

describe("what Enter sends", () => {
  it.each([
    ["", 0, { kind: "nothing" }],
    ["   ", 0, { kind: "nothing" }],
    ["", 2, { kind: "say", text: "" }],
    ["hello", 0, { kind: "say", text: "hello" }],
    ["  hello there \n", 0, { kind: "say", text: "hello there" }],
    ["/stop", 0, { kind: "command", name: "stop", arg: "" }],
    ["/BUDGET $7.50", 0, { kind: "command", name: "budget", arg: "$7.50" }],
    ["/new-agent translator — Translates text", 0, { kind: "command", name: "new-agent", arg: "translator — Translates text" }],
    ["/frobnicate now", 0, { kind: "unknown", word: "/frobnicate" }],
    ["/", 0, { kind: "unknown", word: "/" }],
    ["@scribe write this", 0, { kind: "mention", slug: "scribe", text: "@scribe write this" }],
    ["@nobody hi", 1, { kind: "mention", slug: "nobody", text: "@nobody hi" }],
    ["@ hi", 0, { kind: "mention", slug: "", text: "@ hi" }],
    ["mail @scribe", 0, { kind: "say", text: "mail @scribe" }],
  ])("%j with %d files", (text, files, want) => {
    expect(planSend(text, files)).toEqual(want);
  });

  it.each([
    ["5", 5],
    ["5.00", 5],
    ["$7.50", 7.5],
    [" $ 12 ", 12],
    [".5", 0.5],
    ["", null],
    ["five", null],
    ["-3", null],
    ["1e3", null],
    ["7.5.1", null],
  ])("amount %j reads %j", (text, want) => {
    expect(parseAmount(text)).toBe(want);
  });

  it.each([
    ["translator — Translates text between languages", { name: "translator", role: "Translates text between languages" }],
    ["translator - Translates", { name: "translator", role: "Translates" }],
    ["translator Translates", { name: "translator", role: "Translates" }],
    ["translator", { name: "translator", role: "A helper." }],
    ["   ", null],
  ])("new agent %j", (arg, want) => {
    expect(parseNewAgent(arg)).toEqual(want);
  });

  it("heads the composer with its addressee", () => {
    expect(composerHeading(null)).toBe("TO THE MAYOR");
    expect(composerHeading(agents[0])).toBe("TO THE MAYOR");
    expect(composerHeading(agents[1])).toBe("TO SCRIBE");
  });
});
