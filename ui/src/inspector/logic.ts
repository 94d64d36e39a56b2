// The agent inspector's decisions and texts, apart from its components for
// tests: the head, the spend line, the tool groups, the model lists, what a
// merge would think with, and the answers to the removal questions.

import { shortTokens } from "../frame/logic";
import type { AgentSpend, AgentStatus, ModelChoice } from "../types";

export const LAST_KNOWN = "Last known: ";

/**
 * The agent's state under its name. A page cut off from its program can't
 * know whether the agent still works: it shows what it last heard, marked
 * as such.
 */
export function stateLine(a: AgentStatus, connected = true): string {
  const line = a.state === "at_rest" || !a.activity ? a.state_label : `${a.state_label} · ${a.activity}`;
  return connected ? line : LAST_KNOWN + line;
}

/** Why an agent that is not connected cannot think, by its model's prefix. */
export function notConnectedHint(a: AgentStatus): string | null {
  if (a.connected) return null;
  if (a.model.startsWith("claude-code:")) return "sign in to Claude in Settings";
  if (a.model.startsWith("chatgpt:")) return "sign in to ChatGPT in Settings";
  if (a.model.startsWith("gemini:")) return "sign in to Gemini in Settings";
  return "no key: add one in Settings, or give this agent its own under details";
}

export function spendLine(s: AgentSpend | undefined): string {
  if (!s || s.calls === 0) return "No model calls yet";
  const cost = typeof s.cost === "number" && Number.isFinite(s.cost) ? s.cost.toFixed(2) : "–";
  return `${s.calls} ${s.calls === 1 ? "call" : "calls"} · ${shortTokens(s.tokens)} tokens · $${cost}`;
}

export interface ToolGroup {
  key: string;
  label: string;
  mayorOnly?: boolean;
}

export const TOOL_GROUPS: readonly ToolGroup[] = [
  { key: "mail", label: "ask & send" },
  { key: "library", label: "library" },
  { key: "notes", label: "notes" },
  { key: "petition", label: "petition" },
  { key: "shell", label: "shell (sandboxed)" },
  { key: "files", label: "files" },
  { key: "web", label: "web search & pages" },
  { key: "net", label: "shell uses the internet" },
  { key: "found", label: "builds new cottages", mayorOnly: true },
];

export function toolGroupsFor(a: AgentStatus): ToolGroup[] {
  return TOOL_GROUPS.filter((g) => !g.mayorOnly || a.is_mayor);
}

/** The agent's whole new list of tool groups after one box changes. */
export function toggledTools(tools: readonly string[], key: string, on: boolean): string[] {
  const rest = tools.filter((t) => t !== key);
  return on ? [...rest, key] : rest;
}

/** The models offered for an agent: the snapshot's, with the agent's own added when missing. */
export function modelChoices(models: readonly ModelChoice[], own: string): string[] {
  const ids = models.map((m) => m.id);
  return ids.includes(own) ? ids : [own, ...ids];
}

export function effortChoices(isMayor: boolean): [string, string][] {
  return [
    ["", isMayor ? "medium (default)" : "low (default)"],
    ["low", "low"],
    ["medium", "medium"],
    ["high", "high"],
  ];
}

/** The provider whose key an agent on this model may have of its own. */
export function keyProvider(model: string, models: readonly ModelChoice[]): "anthropic" | "openai" | null {
  const p = models.find((m) => m.id === model)?.provider ?? (model.startsWith("openai:") ? "openai" : model.startsWith("claude-") ? "anthropic" : "");
  return p === "anthropic" || p === "openai" ? p : null;
}

/** A model's output price for choosing between two: the rehearsal model −1, a model without a price 4. */
export function outputPrice(model: string, models: readonly ModelChoice[]): number {
  if (model === "rehearsal") return -1;
  const p = models.find((m) => m.id === model)?.price?.output;
  return typeof p === "number" && Number.isFinite(p) ? p : 4;
}

/** The model a merged agent thinks with: the one with the higher output price (the kept agent's on a tie). */
export function mergedModel(keep: AgentStatus, absorb: AgentStatus, models: readonly ModelChoice[]): string {
  return outputPrice(absorb.model, models) > outputPrice(keep.model, models) ? absorb.model : keep.model;
}

export function mergeCandidates(a: AgentStatus, agents: readonly AgentStatus[]): AgentStatus[] {
  return agents.filter((b) => b.vorlen_id === a.vorlen_id && b.id !== a.id && !b.is_mayor && b.removed_at === null);
}

export function isQuiet(a: AgentStatus): boolean {
  return a.state !== "thinking" && a.state !== "working";
}

/** Only the slug typed (in any case) confirms pulling a cottage down. */
export function confirmsRemoval(typed: string, slug: string): boolean {
  return typed.trim().toLowerCase() === slug.toLowerCase();
}

export interface RemovalAsk {
  notes_chars: number;
  files: number;
  chats: number;
}

export interface Keep {
  notes: boolean;
  files: boolean;
  chats: boolean;
}

/** The question's label: what is there to keep, then how to answer. Null when nothing is. */
export function keepLabel(ask: RemovalAsk): string | null {
  const present: string[] = [];
  if (ask.notes_chars > 0) present.push("notes");
  if (ask.files > 0) present.push(`${ask.files} ${ask.files === 1 ? "file" : "files"}`);
  if (ask.chats > 0) present.push(`${ask.chats} ${ask.chats === 1 ? "chat" : "chats"}`);
  if (present.length === 0) return null;
  return present.join(", ") + " — type all, notes, files, chats, or none";
}

/** "all" keeps everything; otherwise each whose word the answer holds. */
export function parseKeep(answer: string): Keep {
  const t = answer.toLowerCase();
  if (t.includes("all")) return { notes: true, files: true, chats: true };
  return { notes: t.includes("note"), files: t.includes("file"), chats: t.includes("chat") };
}

export interface MergePreview {
  name?: string;
  role?: string;
  model?: string;
  tools?: string[];
  notes_added_chars?: number;
  files_moved?: number;
  removed?: string;
}
