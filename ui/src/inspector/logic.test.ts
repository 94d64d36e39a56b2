import { describe, expect, it } from "vitest";
import { agent } from "../store/fixtures";
import type { ModelChoice } from "../types";
import {
  confirmsRemoval,
  effortChoices,
  keepLabel,
  keyProvider,
  mergeCandidates,
  mergedModel,
  modelChoices,
  notConnectedHint,
  parseKeep,
  spendLine,
  stateLine,
  toggledTools,
  toolGroupsFor,
} from "./logic";

const models: ModelChoice[] = [
  { id: "claude-haiku", provider: "anthropic", price: { input: 1, output: 5 } },
  { id: "claude-opus", provider: "anthropic", price: { input: 15, output: 75 } },
  { id: "openai:gpt-mini", provider: "openai", price: { input: 0.1, output: 0.4 } },
  { id: "ollama:llama", provider: "ollama", price: { input: null, output: null } },
];

describe("the inspector's head", () => {
  it.each([
    [{ state: "at_rest", state_label: "At rest", activity: "old" }, "At rest"],
    [{ state: "working", state_label: "Working", activity: "reading a page" }, "Working · reading a page"],
    [{ state: "thinking", state_label: "Thinking", activity: "" }, "Thinking"],
  ] as const)("%j", (extra, want) => {
    expect(stateLine(agent(2, 1, "s", extra))).toBe(want);
    // Cut off from the program, the page claims no state: it says what it last heard.
    expect(stateLine(agent(2, 1, "s", extra), false)).toBe("Last known: " + want);
  });

  it.each([
    ["claude-code:sonnet", "sign in to Claude in Settings"],
    ["chatgpt:gpt-5", "sign in to ChatGPT in Settings"],
    ["gemini:pro", "sign in to Gemini in Settings"],
    ["claude-haiku", "no key: add one in Settings, or give this agent its own under details"],
  ])("an agent on %s that is not connected", (model, want) => {
    expect(notConnectedHint(agent(2, 1, "s", { model, connected: false }))).toBe(want);
    expect(notConnectedHint(agent(2, 1, "s", { model, connected: true }))).toBeNull();
  });
});

describe("details", () => {
  it.each([
    [{ calls: 0, tokens: 0, cost: 0 }, "No model calls yet"],
    [{ calls: 1, tokens: 950, cost: 0.004 }, "1 call · 950 tokens · $0.00"],
    [{ calls: 12, tokens: 45_600, cost: 1.238 }, "12 calls · 46k tokens · $1.24"],
    [{ calls: 3, tokens: 2_500_000, cost: null }, "3 calls · 2.5M tokens · $–"],
  ])("spend %j", (spend, want) => {
    expect(spendLine(spend)).toBe(want);
  });

  it("offers building cottages to the Mayor only", () => {
    expect(toolGroupsFor(agent(1, 1, "mayor")).map((g) => g.key)).toContain("found");
    expect(toolGroupsFor(agent(2, 1, "scribe")).map((g) => g.key)).not.toContain("found");
  });

  it("sends the whole new tool list", () => {
    expect(toggledTools(["mail", "notes"], "web", true)).toEqual(["mail", "notes", "web"]);
    expect(toggledTools(["mail", "notes"], "mail", false)).toEqual(["notes"]);
    expect(toggledTools(["mail"], "mail", true)).toEqual(["mail"]);
  });

  it("lists the agent's own model when the catalogue lacks it", () => {
    expect(modelChoices(models, "claude-haiku")).toEqual(models.map((m) => m.id));
    expect(modelChoices(models, "retired-model")[0]).toBe("retired-model");
  });

  it("names the default effort by role", () => {
    expect(effortChoices(true)[0]).toEqual(["", "medium (default)"]);
    expect(effortChoices(false)[0]).toEqual(["", "low (default)"]);
  });

  it.each([
    ["claude-haiku", "anthropic"],
    ["openai:gpt-mini", "openai"],
    ["ollama:llama", null],
    ["rehearsal", null],
    ["claude-unknown", "anthropic"],
  ])("%s may have its own %s key", (model, want) => {
    expect(keyProvider(model, models)).toBe(want);
  });
});

describe("merging", () => {
  it.each([
    ["claude-haiku", "claude-opus", "claude-opus"],
    ["claude-opus", "claude-haiku", "claude-opus"],
    ["rehearsal", "openai:gpt-mini", "openai:gpt-mini"],
    ["ollama:llama", "claude-haiku", "claude-haiku"],
    ["ollama:llama", "openai:gpt-mini", "ollama:llama"],
    ["claude-haiku", "claude-haiku", "claude-haiku"],
  ])("%s with %s thinks with %s", (keep, absorb, want) => {
    expect(mergedModel(agent(2, 1, "a", { model: keep }), agent(3, 1, "b", { model: absorb }), models)).toBe(want);
  });

  it("offers the other agents of the same settlement, never the Mayor", () => {
    const all = [agent(1, 1, "mayor"), agent(2, 1, "a"), agent(3, 1, "b"), agent(4, 2, "c"), agent(5, 1, "gone", { removed_at: "2025-01-02" })];
    expect(mergeCandidates(all[1], all).map((a) => a.slug)).toEqual(["b"]);
  });
});

describe("removing", () => {
  it.each([
    ["scribe", true],
    ["  SCRIBE ", true],
    ["scrib", false],
    ["", false],
  ])("typing %j confirms: %j", (typed, want) => {
    expect(confirmsRemoval(typed, "scribe")).toBe(want);
  });

  it.each([
    ["all", { notes: true, files: true, chats: true }],
    ["ALL", { notes: true, files: true, chats: true }],
    ["notes", { notes: true, files: false, chats: false }],
    ["notes and chats", { notes: true, files: false, chats: true }],
    ["file", { notes: false, files: true, chats: false }],
    ["none", { notes: false, files: false, chats: false }],
    ["", { notes: false, files: false, chats: false }],
  ])("%j keeps %j", (answer, want) => {
    expect(parseKeep(answer)).toEqual(want);
  });

  it("asks only about what there is", () => {
    expect(keepLabel({ notes_chars: 120, files: 3, chats: 1 })).toBe("notes, 3 files, 1 chat — type all, notes, files, chats, or none");
    expect(keepLabel({ notes_chars: 0, files: 0, chats: 2 })).toBe("2 chats — type all, notes, files, chats, or none");
    expect(keepLabel({ notes_chars: 0, files: 0, chats: 0 })).toBeNull();
  });
});
