import { describe, expect, it } from "vitest";
import { foldedBody, emptyBoard, noteByline } from "../library/logic";
import { leftLine, rowCells, spentLine } from "../ledger/logic";
import { barHeights, daySize, figure, recordedText } from "./logic";

describe("growth", () => {
  it("counts one recorded day in words", () => {
    expect(recordedText(1, "2025-03-01")).toBe("One day recorded. Slide to see the village on 2025-03-01.");
    expect(recordedText(12, "2025-03-12")).toBe("12 days recorded. Slide to see the village on 2025-03-12.");
  });

  it("sizes a day by cottages, roads, buildings, grain and trees, 0 where missing", () => {
    expect(daySize({ cottages: 3, roads: 2, buildings: 1, grain: 4, trees: 5, hay: 99 })).toBe(15);
    expect(daySize(null)).toBe(0);
    expect(daySize({ cottages: "3" })).toBe(0);
    expect(figure({ prompts: 7 }, "prompts")).toBe(7);
    expect(figure({}, "prompts")).toBe(0);
    expect(barHeights([{ day: "a", data: { cottages: 1 } }, { day: "b", data: { cottages: 4 } }, { day: "c", data: null }])).toEqual([0.25, 1, 0]);
    expect(barHeights([{ day: "a", data: {} }])).toEqual([0]);
  });
});

describe("ledger", () => {
  it("shows today's spend, what is left (never below 0) and each row", () => {
    expect(spentLine(1.23456, 5)).toBe("$1.2346 of $5.00");
    expect(leftLine(1.25, 5)).toBe("$3.75 left before every agent halts.");
    expect(leftLine(7, 5)).toBe("$0.00 left before every agent halts.");
    expect(rowCells({ agent: "scribe", model: "claude-haiku", calls: 3, tokens: 12_345, cost: 0.01234 })).toEqual(["SCRIBE", "claude-haiku", "3", "12k", "$0.0123"]);
  });
});

describe("library", () => {
  it("folds a note to 110 characters and names who filed it", () => {
    expect(foldedBody("x".repeat(110))).toBe("x".repeat(110));
    expect(foldedBody("x".repeat(111))).toBe("x".repeat(110) + "…");
    expect(noteByline({ id: 1, title: "t", body: "", tags: "bevy, facts", author: "news-watcher", created_at: "" })).toBe("filed by NEWS-WATCHER · bevy, facts");
    expect(noteByline({ id: 1, title: "t", body: "", tags: " ", author: "you", created_at: "" })).toBe("filed by YOU");
    expect(emptyBoard(" bevy ")).toBe("Nothing on the board matches.");
    expect(emptyBoard("")).toBe("The board is bare. When an agent files a note, it is pinned here.");
  });
});
