import { afterEach, describe, expect, it } from "vitest";
import { dayText } from "./time";

describe("dayText", () => {
  const zone = process.env.TZ;
  afterEach(() => {
    process.env.TZ = zone;
  });

  it.each([
    // Late in the evening in UTC is already the next day east of it, and
    // early in the morning is still the day before west of it.
    ["Asia/Kolkata", "2026-12-18T20:00:00+00:00", [2026, 11, 19]],
    ["America/Los_Angeles", "2026-12-18T03:00:00+00:00", [2026, 11, 17]],
    ["UTC", "2026-12-18T23:59:59+00:00", [2026, 11, 18]],
  ] as const)("reads a stored time as the day it is in %s", (tz, stored, [y, m, d]) => {
    process.env.TZ = tz;
    expect(dayText(stored)).toBe(new Date(y, m, d).toLocaleDateString());
  });

  it("keeps a text that is no time as it is", () => {
    expect(dayText("not a time")).toBe("not a time");
  });
});
