import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { getVillageLocal, setVillageLocal } from "./storage";

describe("what the page keeps for a village", () => {
  let map: Map<string, string>;
  beforeEach(() => {
    map = new Map();
    vi.stubGlobal("localStorage", {
      getItem: (k: string) => map.get(k) ?? null,
      setItem: (k: string, v: string) => void map.set(k, v),
      removeItem: (k: string) => void map.delete(k),
    });
  });
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  it("is kept for that village alone: a fresh one starts without it", () => {
    setVillageLocal("dunmir-tutorial-seen", "a1", "1");
    expect(getVillageLocal("dunmir-tutorial-seen", "a1")).toBe("1");
    expect(getVillageLocal("dunmir-tutorial-seen", "b2")).toBeNull();
    expect(getVillageLocal("dunmir-connect-dismissed", "a1")).toBeNull();
  });

  it("a value kept before villages were told apart goes to the first village read, and to no other", () => {
    map.set("dunmir-tutorial-seen", "1");
    // Not before the page knows a village.
    expect(getVillageLocal("dunmir-tutorial-seen", "")).toBeNull();
    expect(getVillageLocal("dunmir-tutorial-seen", "a1")).toBe("1");
    expect(getVillageLocal("dunmir-tutorial-seen", "b2")).toBeNull();
    expect(getVillageLocal("dunmir-tutorial-seen", "a1")).toBe("1");
    expect(map.has("dunmir-tutorial-seen")).toBe(false);
  });

  it("a storage that refuses reads as nothing kept", () => {
    vi.stubGlobal("localStorage", {
      getItem: () => {
        throw new Error("SecurityError");
      },
    });
    expect(getVillageLocal("dunmir-tutorial-seen", "a1")).toBeNull();
    expect(() => setVillageLocal("dunmir-tutorial-seen", "a1", "1")).not.toThrow();
  });
});
