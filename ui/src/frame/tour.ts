// The village guide's steps, worked out from the snapshot: what is in the
// stores, which workshops make what, and what the next landmark still needs.

import type { Snapshot } from "../types";
import { currentMayor, mayorCannotThink } from "./logic";

export const EXAMPLE_PROMPT = "Help me plan a gentle first week for my village.";

export type TourAction = "example" | "accounts";

export interface TourStep {
  title: string;
  lines: string[];
  action?: { kind: TourAction; label: string };
}

const RAW: [string, string][] = [
  ["hay", "hay"],
  ["lumber", "logs"],
  ["stone", "stone"],
  ["wheat", "wheat"],
];

const HOW_WORK_BRINGS: Record<string, string> = {
  hay: "a meadow space of the grain patch gives 3 hay every 6 finished turns",
  lumber: "the coppice gives logs every 10 finished turns",
  stone: "the quarry gives stone every 3 finished turns",
  wheat: "a wheat space of the grain patch gives 2 wheat every 6 finished turns",
};

type Goods = Record<string, unknown>;

interface Village {
  snap: Snapshot;
  era: number;
  stock: Goods;
  built: Set<string>;
  names: Map<string, string>;
}

function village(snap: Snapshot): Village {
  const v = (snap.villages ?? []).find((x) => x.vorlen_id === snap.current_vorlen) ?? (snap.villages ?? [])[0];
  const stock = ((snap.stock ?? []) as Goods[]).find((s) => s.vorlen_id === snap.current_vorlen) ?? {};
  const built = new Set<string>();
  for (const b of (snap.built ?? []) as { vorlen_id?: number; kind?: string; level?: number }[]) {
    if (b.vorlen_id === snap.current_vorlen && b.kind && (b.level ?? 0) > 0) built.add(b.kind);
  }
  for (const t of snap.catalog ?? []) if (t.kind === "starter") built.add(t.id);
  const names = new Map<string, string>((snap.materials ?? []).map(([id, name]) => [id, name]));
  return { snap, era: typeof v?.era === "number" ? v.era : 0, stock, built, names };
}

function amount(goods: Goods, good: string): number {
  const n = goods[good];
  return typeof n === "number" && Number.isFinite(n) ? n : 0;
}

function goodName(v: Village, good: string): string {
  return v.names.get(good) ?? good.replace(/_/g, " ");
}

function thingName(v: Village, id: string): string {
  return v.snap.catalog?.find((t) => t.id === id)?.name ?? id.replace(/_/g, " ");
}

/** What the next landmark still needs, at most four steps, each saying how to get the good. */
export function landmarkSteps(snap: Snapshot): { landmark: string | null; steps: string[] } {
  const v = village(snap);
  const state = (snap.villages ?? []).find((x) => x.vorlen_id === snap.current_vorlen);
  const id = typeof state?.next_landmark === "string" ? state.next_landmark : null;
  if (!id) return { landmark: null, steps: [] };
  const thing = snap.catalog?.find((t) => t.id === id);
  const given = ((state?.landmarks as Record<string, Goods> | undefined) ?? {})[id] ?? {};
  const steps: string[] = [];
  for (const [good, need] of thing?.cost ?? []) {
    const missing = need - amount(given, good) - amount(v.stock, good);
    if (missing <= 0) continue;
    if (steps.length === 4) break;
    const name = goodName(v, good);
    if (good in HOW_WORK_BRINGS) {
      steps.push(`${missing} more ${name}: ${HOW_WORK_BRINGS[good]}.`);
      continue;
    }
    const recipe = snap.recipes?.find((r) => r.gives.some(([g]) => g === good));
    if (!recipe) steps.push(`${missing} more ${name}: trade with friends for it.`);
    else if (v.built.has(recipe.at)) steps.push(`${missing} more ${name}: make it at the ${thingName(v, recipe.at)} (Shop → Workshops).`);
    else steps.push(`${missing} more ${name}: build the ${thingName(v, recipe.at)}, which makes it.`);
  }
  return { landmark: thing?.name ?? thingName(v, id), steps };
}

function meetTheMayor(snap: Snapshot): TourStep {
  const mayor = currentMayor(snap);
  return {
    title: "Meet the Mayor",
    lines: [
      `The Mayor${mayor ? " (@" + mayor.slug + ")" : ""} takes what you ask, breaks it into errands and hands them to the neighbours. Type below to begin; mention @someone to write to them instead.`,
    ],
  };
}

export function fullTour(snap: Snapshot): TourStep[] {
  const v = village(snap);
  const raw = RAW.map(([good, name]) => `${name}: ${amount(v.stock, good)}`).join(" · ");
  const recipes = (snap.recipes ?? [])
    .filter((r) => {
      const era = snap.catalog?.find((t) => t.id === r.at)?.era ?? 0;
      return era === v.era || era === v.era + 1;
    })
    .map((r) => `${r.name} at the ${thingName(v, r.at)}${v.built.has(r.at) ? "" : " (not built yet)"}`);
  const next = landmarkSteps(snap);
  return [
    meetTheMayor(snap),
    {
      title: "Work brings in raw goods",
      lines: ["Every finished turn of your agents brings hay, logs, stone and wheat into the stores.", "In store now: " + raw + "."],
    },
    {
      title: "Workshops turn them into better goods",
      lines: recipes.length > 0 ? recipes : ["Workshops open as the village grows."],
    },
    {
      title: "Goods pay for buildings and landmarks",
      lines: ["Open the Shop to choose a project. Goods go into it as they come in; each landmark opens the next era."],
    },
    next.landmark
      ? {
          title: "Next for you: the " + next.landmark,
          lines: next.steps.length > 0 ? next.steps : ["You have everything: open the Shop and build it."],
        }
      : { title: "Your village is complete", lines: ["Every era is open. Keep building, trading and celebrating."] },
    {
      title: "Try a labelled demo",
      lines: ["Put an example request into the Mayor's composer; nothing is sent until you press Enter."],
      action: { kind: "example", label: "Try the example" },
    },
    {
      title: "Set up your provider when you're ready",
      lines: ["Sign in to Claude or ChatGPT, or add an API key, in Settings → Accounts. Until then the Mayor rehearses."],
      action: { kind: "accounts", label: "Open Settings → Accounts" },
    },
  ];
}

export function shortTour(snap: Snapshot): TourStep[] {
  const needsAi = mayorCannotThink(snap);
  return [
    meetTheMayor(snap),
    {
      title: "Your work builds the village",
      lines: ["Each finished task brings goods into the stores, and the goods build cottages, workshops and landmarks."],
    },
    needsAi
      ? {
          title: "Connect an AI to begin",
          lines: ["The Mayor needs a model to think with."],
          action: { kind: "accounts", label: "Open Settings → Accounts" },
        }
      : {
          title: "Try it",
          lines: ["Put an example request into the composer and send it when you like."],
          action: { kind: "example", label: "Try the example" },
        },
  ];
}
