import { describe, expect, it } from "vitest";
import { around, dialogKey, menuButtonKey, menuKey } from "./keys";

describe("dialogKey", () => {
  // [key, shift, index, count, canClose, expected]
  const cases: [string, boolean, number, number, boolean, ReturnType<typeof dialogKey>][] = [
    ["Tab", false, 0, 3, true, { kind: "focus", index: 1 }],
    ["Tab", false, 2, 3, true, { kind: "focus", index: 0 }],
    ["Tab", false, -1, 3, true, { kind: "focus", index: 0 }],
    ["Tab", true, 0, 3, true, { kind: "focus", index: 2 }],
    ["Tab", true, -1, 3, true, { kind: "focus", index: 2 }],
    ["Tab", true, 2, 3, true, { kind: "focus", index: 1 }],
    ["Tab", false, -1, 0, true, { kind: "focus", index: -1 }],
    ["Escape", false, 1, 3, true, { kind: "close" }],
    ["Escape", false, 1, 3, false, { kind: "none" }],
    ["Enter", false, 1, 3, true, { kind: "none" }],
    ["a", false, 1, 3, true, { kind: "none" }],
  ];
  it.each(cases)("%s (shift %s) on %i of %i, way out %s", (key, shift, index, count, canClose, want) => {
    expect(dialogKey(key, shift, index, count, canClose)).toEqual(want);
  });
});

describe("menuKey", () => {
  const plain = { hasSub: false, inSub: false };
  const onSub = { hasSub: true, inSub: false };
  const inSub = { hasSub: false, inSub: true };
  const cases: [string, number, number, typeof plain, ReturnType<typeof menuKey>][] = [
    ["ArrowDown", 0, 4, plain, { kind: "focus", index: 1 }],
    ["ArrowDown", 3, 4, plain, { kind: "focus", index: 0 }],
    ["ArrowDown", -1, 4, plain, { kind: "focus", index: 0 }],
    ["ArrowUp", 0, 4, plain, { kind: "focus", index: 3 }],
    ["ArrowUp", 2, 4, plain, { kind: "focus", index: 1 }],
    ["Home", 3, 4, plain, { kind: "focus", index: 0 }],
    ["End", 0, 4, plain, { kind: "focus", index: 3 }],
    ["Escape", 1, 4, plain, { kind: "close", refocus: true }],
    ["Escape", 1, 4, inSub, { kind: "close-sub" }],
    ["Tab", 1, 4, plain, { kind: "close", refocus: false }],
    ["ArrowRight", 1, 4, onSub, { kind: "open-sub" }],
    ["ArrowRight", 1, 4, plain, { kind: "sideways", step: 1 }],
    ["ArrowLeft", 1, 4, plain, { kind: "sideways", step: -1 }],
    ["ArrowLeft", 1, 4, inSub, { kind: "close-sub" }],
    ["Escape", -1, 0, plain, { kind: "close", refocus: true }],
    ["ArrowDown", -1, 0, plain, { kind: "none" }],
    ["x", 1, 4, plain, { kind: "none" }],
  ];
  it.each(cases)("%s on %i of %i", (key, index, count, opts, want) => {
    expect(menuKey(key, index, count, opts)).toEqual(want);
  });

  it("opens a closed menu from its button", () => {
    expect(["ArrowDown", "Enter", " ", "ArrowUp", "Tab"].map(menuButtonKey)).toEqual(["first", "first", "first", "last", null]);
  });

  it("moves round the bar's menus", () => {
    expect([around(0, -1, 3), around(2, 1, 3), around(1, 1, 3), around(0, 1, 0)]).toEqual([2, 0, 2, -1]);
  });
});
