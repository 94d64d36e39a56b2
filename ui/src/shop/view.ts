// What the shop reads of the snapshot, each member checked for its shape
// before use: a member the back end does not send yet reads as empty.

import type { Recipe, Snapshot, Thing } from "../types";
import type { BuiltRec, Goods, RoadEnds } from "./logic";

const list = <T>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);

export interface FlockState {
  id: string;
  queued: number;
  progress: number;
  turns: number;
  auto: boolean;
}

export interface Village {
  vorlen_id: number;
  era: number;
  era_name?: string;
  plots_used?: number;
  plots_total?: number;
  coppice?: number;
  quarry?: number;
  dock_next?: number;
  dock_wait?: number;
  flocks?: FlockState[];
  patch_plan?: string[];
  festival?: { id: string; name: string } | null;
  boats?: Goods;
  next_landmark?: string | null;
}

export interface Construction {
  thing: string;
  cost: [string, number][];
  progress: Goods;
  placement: unknown;
  waiting?: string | null;
}

export interface Plan {
  id: number;
  kind: string;
  what: string;
  status: string;
  waiting?: string | null;
}

export interface ShopView {
  vorlenId: number;
  name: string;
  village: Village | null;
  stock: Goods | null;
  coinsPending: { coins: number; basis: string; final_by: string }[];
  prices: [string, number | null, number | null][];
  construction: Construction | null;
  plans: Plan[];
  catalog: Thing[];
  recipes: Recipe[];
  flockKinds: { id: string; feed: [string, number][] }[];
  festivals: { id: string; name: string; cost: [string, number][] }[];
  materials: [string, string][];
  eras: string[];
  built: BuiltRec[];
  roads: RoadEnds[];
  vorlens: { id: number; name: string }[];
}

export function shopView(s: Snapshot): ShopView {
  const vorlenId = s.current_vorlen;
  const row = list<Record<string, unknown>>(s.stock).find((r) => r.vorlen_id === vorlenId) ?? null;
  const stock: Goods | null = row
    ? Object.fromEntries(Object.entries(row).filter(([k, v]) => k !== "vorlen_id" && typeof v === "number") as [string, number][])
    : null;
  const c = s.construction as Construction | null | undefined;
  return {
    vorlenId,
    name: s.vorlens.find((v) => v.id === vorlenId)?.name ?? "",
    village: (s.villages ?? []).find((v) => v.vorlen_id === vorlenId) as Village | null ?? null,
    stock,
    coinsPending: list(s.coins_pending),
    prices: list(s.prices),
    construction: c && typeof c.thing === "string" ? c : null,
    plans: list(s.plans),
    catalog: s.catalog ?? [],
    recipes: s.recipes ?? [],
    flockKinds: list(s.flocks),
    festivals: list(s.festivals),
    materials: s.materials ?? [],
    eras: s.eras ?? [],
    built: list(s.built),
    roads: list(s.roads),
    vorlens: s.vorlens.map((v) => ({ id: v.id, name: v.name })),
  };
}

export const hasStock = (v: ShopView): boolean => !!v.stock && Object.entries(v.stock).some(([k, n]) => k !== "saved_total" && k !== "saved_today" && n > 0);

export const thingName = (v: ShopView, id: string): string => v.catalog.find((t) => t.id === id)?.name ?? id;

/**
 * The goods the stores show, in the order the stock lists them: materials,
 * what workshops and flocks make, and catalogue items, with a count above 0.
 * The stock row also carries counters that are no goods (grown fields,
 * coins, savings); those stay out.
 */
export function storeGoods(v: Pick<ShopView, "stock" | "materials" | "recipes" | "flockKinds" | "catalog">): [string, number][] {
  const known = new Set<string>(v.materials.map(([id]) => id));
  for (const r of v.recipes) for (const [g] of r.gives) known.add(g);
  for (const f of v.flockKinds as { gives?: unknown }[]) if (Array.isArray(f.gives)) for (const p of f.gives) if (Array.isArray(p) && typeof p[0] === "string") known.add(p[0]);
  for (const t of v.catalog) if (t.kind === "item") known.add(t.id);
  return Object.entries(v.stock ?? {}).filter(([k, n]) => n > 0 && known.has(k));
}
