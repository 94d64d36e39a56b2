// What the composer makes of the typed text, kept apart from the component
// so that it can be tested without a page: the palette of slash commands and
// mentions with its keys, and what Enter does with the text.

import type { AgentStatus } from "../types";

export interface CommandInfo {
  name: string;
  /** What the command's argument looks like, shown beside it in the palette. */
  hint: string;
}

/** The slash commands, in the palette's order. */
export const COMMANDS: readonly CommandInfo[] = [
  { name: "new-agent", hint: "name — role" },
  { name: "remove", hint: "name" },
  { name: "stop", hint: "" },
  { name: "budget", hint: "5.00" },
  { name: "raise", hint: "7.50" },
  { name: "session", hint: "" },
  { name: "model", hint: "model-id" },
  { name: "vorlen", hint: "new name" },
  { name: "found", hint: "name" },
  { name: "library", hint: "" },
  { name: "realm", hint: "" },
  { name: "ledger", hint: "" },
  { name: "day", hint: "" },
  { name: "night", hint: "" },
  { name: "clock", hint: "" },
  { name: "quick", hint: "" },
];

export interface PaletteEntry {
  /** What the choice puts into the field (a blank follows it). */
  insert: string;
  hint: string;
}

const MENTION_PREFIX = /^@[A-Za-z0-9_-]*$/;

/**
 * The palette for the typed text: text that starts with "/" and has no blank
 * lists the commands whose names start with it; "@" and a run of letters,
 * digits, "_" or "-" lists the agents whose slugs start with it.
 */
export function palette(text: string, agents: readonly AgentStatus[]): PaletteEntry[] {
  if (text.startsWith("/") && !/\s/.test(text)) {
    const typed = text.slice(1).toLowerCase();
    return COMMANDS.filter((c) => c.name.startsWith(typed)).map((c) => ({ insert: "/" + c.name, hint: c.hint }));
  }
  if (MENTION_PREFIX.test(text)) {
    const typed = text.slice(1).toLowerCase();
    return agents.filter((a) => a.slug.toLowerCase().startsWith(typed)).map((a) => ({ insert: "@" + a.slug, hint: a.role }));
  }
  return [];
}

/** Up and Down move the choice, wrapping at both ends. */
export function moveChoice(index: number, count: number, step: 1 | -1): number {
  if (count <= 0) return 0;
  return (((index + step) % count) + count) % count;
}

export type PaletteKey = "up" | "down" | "complete" | "clear" | "none";

/**
 * What a key does while the palette shows: Tab always completes, Enter only
 * when the text differs from the choice (otherwise it sends), Escape clears.
 */
export function paletteKey(key: string, text: string, entries: readonly PaletteEntry[], index: number): PaletteKey {
  if (entries.length === 0) return key === "Escape" ? "clear" : "none";
  switch (key) {
    case "ArrowUp":
      return "up";
    case "ArrowDown":
      return "down";
    case "Tab":
      return "complete";
    case "Enter":
      return text !== entries[Math.min(index, entries.length - 1)].insert ? "complete" : "none";
    case "Escape":
      return "clear";
    default:
      return "none";
  }
}

export type SendPlan =
  | { kind: "nothing" }
  | { kind: "command"; name: string; arg: string }
  | { kind: "unknown"; word: string }
  | { kind: "mention"; slug: string; text: string }
  | { kind: "say"; text: string };

const KNOWN = new Set(COMMANDS.map((c) => c.name));

/** What Enter does with the text and the number of chosen files. */
export function planSend(raw: string, files: number): SendPlan {
  const text = raw.trim();
  if (text === "" && files === 0) return { kind: "nothing" };
  if (text.startsWith("/")) {
    const m = /^\/(\S*)\s*([\s\S]*)$/.exec(text)!;
    const name = m[1].toLowerCase();
    if (!KNOWN.has(name)) return { kind: "unknown", word: "/" + m[1] };
    return { kind: "command", name, arg: m[2].trim() };
  }
  if (text.startsWith("@")) {
    const m = /^@([A-Za-z0-9_-]+)/.exec(text);
    return { kind: "mention", slug: m ? m[1] : "", text };
  }
  return { kind: "say", text };
}

/** The text sent with files when nothing was typed. */
export const FILES_ONLY_TEXT = "Please review these attachments.";

/** The agent of the current settlement a mention names (any case), if any. */
export function mentioned(slug: string, agents: readonly AgentStatus[]): AgentStatus | null {
  const want = slug.toLowerCase();
  return agents.find((a) => a.slug.toLowerCase() === want) ?? null;
}

/** An amount of dollars as typed: "7.50", "$7.50", " $ 7 "; null when it is not one. */
export function parseAmount(arg: string): number | null {
  const t = arg.replace(/\$/g, "").trim();
  if (!/^\d+(\.\d*)?$|^\.\d+$/.test(t)) return null;
  const n = Number(t);
  return Number.isFinite(n) ? n : null;
}

/**
 * "/new-agent translator — Translates text": the first word is the name and
 * the rest, without a leading dash, the role ("A helper." when there is none).
 */
export function parseNewAgent(arg: string): { name: string; role: string } | null {
  const m = /^(\S+)\s*([\s\S]*)$/.exec(arg.trim());
  if (!m) return null;
  const role = m[2].replace(/^[—–-]+\s*/, "").trim();
  return { name: m[1], role: role || "A helper." };
}

/** The heading over the composer. */
export function composerHeading(selected: AgentStatus | null): string {
  if (!selected || selected.is_mayor) return "TO THE MAYOR";
  return "TO " + selected.slug.toUpperCase();
}

export const COMPOSER_PLACEHOLDER = "/ for commands, @ to address others";
