// The growth panel's figures: a day's size for its bar and the figures shown
// for the chosen day, 0 where the record lacks one.

export interface GrowthDay {
  day: string;
  data: unknown;
}

export const FIGURES: readonly [string, string][] = [
  ["Cottages", "cottages"],
  ["Roads", "roads"],
  ["Road levels", "road_levels"],
  ["Buildings", "buildings"],
  ["Grain planted", "grain"],
  ["Trees planted", "trees"],
  ["Hay", "hay"],
  ["Wheat", "wheat"],
  ["Logs", "logs"],
  ["Stone", "stone"],
  ["Prompts sent", "prompts"],
];

const SIZE_KEYS = ["cottages", "roads", "buildings", "grain", "trees"];

export const NO_DAYS = "The village's first day is being written down. Come back tomorrow to see it grow.";

export function figure(data: unknown, key: string): number {
  if (!data || typeof data !== "object") return 0;
  const v = (data as Record<string, unknown>)[key];
  return typeof v === "number" && Number.isFinite(v) ? v : 0;
}

export function daySize(data: unknown): number {
  return SIZE_KEYS.reduce((sum, k) => sum + figure(data, k), 0);
}

/** Each bar's height relative to the largest day (0 to 1). */
export function barHeights(days: readonly GrowthDay[]): number[] {
  const sizes = days.map((d) => daySize(d.data));
  const most = Math.max(0, ...sizes);
  return sizes.map((s) => (most > 0 ? s / most : 0));
}

export function recordedText(count: number, day: string): string {
  const n = count === 1 ? "One day recorded" : `${count} days recorded`;
  return `${n}. Slide to see the village on ${day}.`;
}
