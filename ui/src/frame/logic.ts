// The frame's decisions and texts, kept apart from the components so that
// they can be tested without a page: the status bar, whether the connect
// screen, the tour, the notice and the update card show, the new agent's
// slug, the help search and the links handed in.

import { MAKER_SITE } from "../connection/address";
import { errorText } from "../connection/bridge";
import type { AgentStatus, CallInfo, Snapshot } from "../types";

export type Tab = "chat" | "village" | "petitions" | "settings" | "library" | "ledger" | "growth" | "terminal" | "help";

export const MAIN_TABS: Tab[] = ["chat", "village", "petitions", "settings"];
export const EXTRA_TABS: Tab[] = ["library", "ledger", "growth", "terminal", "help"];

/**
 * The tab a key moves to in a tab list of `count` tabs from the one at
 * `index`: the arrows go round, Home and End go to the ends; other keys
 * move nowhere (null).
 */
export function tabKeyTarget(key: string, index: number, count: number): number | null {
  if (count <= 0) return null;
  switch (key) {
    case "ArrowRight":
      return (index + 1) % count;
    case "ArrowLeft":
      return (index - 1 + count) % count;
    case "Home":
      return 0;
    case "End":
      return count - 1;
    default:
      return null;
  }
}

/** The tab a "vorlen-open" event or a service-worker message names, or null. */
export function tabFromName(name: unknown): Tab | null {
  return typeof name === "string" && ([...MAIN_TABS, ...EXTRA_TABS] as string[]).includes(name) ? (name as Tab) : null;
}

export function firstTab(search: string): Tab {
  return new URLSearchParams(search).get("panel") === "petitions" ? "petitions" : "chat";
}

/** A back end older than this page lacks these snapshot members. */
export function backEndTooOld(snap: Snapshot): boolean {
  return !Array.isArray(snap.catalog) || !Array.isArray(snap.villages) || !Array.isArray(snap.materials);
}

export function currentAgents(snap: Snapshot): AgentStatus[] {
  return snap.agents.filter((a) => a.vorlen_id === snap.current_vorlen);
}

export function currentMayor(snap: Snapshot): AgentStatus | null {
  return currentAgents(snap).find((a) => a.is_mayor) ?? null;
}

export function money(n: number | null | undefined, digits = 2): string {
  return typeof n === "number" && Number.isFinite(n) ? n.toFixed(digits) : "–";
}

/** Tokens shortened: one decimal and "M" from a million, rounded thousands and "k" from a thousand. */
export function shortTokens(n: number): string {
  if (n >= 1_000_000) return (n / 1_000_000).toFixed(1) + "M";
  if (n >= 1_000) return Math.round(n / 1_000) + "k";
  return String(n);
}

export function runState(snap: Pick<Snapshot, "halted" | "stopped" | "busy">): string {
  if (snap.halted) return "Halted (budget)";
  if (snap.stopped) return "Stopped";
  if (snap.busy > 0) return `Running, ${snap.busy} busy`;
  return "Running, idle";
}

export function lastCallText(call: CallInfo | null): string {
  if (!call) return "No calls yet";
  return [call.agent, call.model, shortTokens(call.tokens) + " tokens", "$" + money(call.cost, 4), (call.ms / 1000).toFixed(1) + "s"].join(" · ");
}

export interface StatusBar {
  warning: string | null;
  spend: string;
  run: string;
  tooltip: string;
}

/** The status bar's run state while the page is not connected to the program. */
export const NOT_CONNECTED = "Not connected";

/**
 * The status bar. The run state is the snapshot's only while the page is
 * connected: a page cut off from its program can't know whether it still
 * runs.
 */
export function statusBar(snap: Snapshot, selected: AgentStatus | null, connected = true): StatusBar {
  const who = selected ?? currentMayor(snap);
  return {
    warning: who && !who.connected ? `${who.slug.toUpperCase()} isn't connected: see Settings` : null,
    spend: `Dunmir today: $${money(snap.today)} of $${money(snap.budget)}`,
    run: connected ? runState(snap) : NOT_CONNECTED,
    tooltip: [
      "Sandbox: " + snap.settings.sandbox_mode,
      "Model: " + (who?.model ?? snap.settings.default_model),
      "Last call: " + lastCallText(snap.last_call),
    ].join("\n"),
  };
}

const ACCOUNT_OF_PREFIX: [string, string][] = [
  ["claude-code:", "claude"],
  ["chatgpt:", "chatgpt"],
  ["gemini:", "gemini"],
];

/**
 * The current Mayor cannot think: it is on the rehearsal model with no
 * account signed in and no Anthropic key, or on a coding-agent program's
 * model whose account is not signed in.
 */
export function mayorCannotThink(snap: Snapshot): boolean {
  const mayor = currentMayor(snap);
  if (!mayor) return false;
  const accounts = snap.settings.accounts ?? {};
  if (mayor.model === "rehearsal") {
    const anySignedIn = Object.values(accounts).some((a) => a?.signed_in);
    return !anySignedIn && !snap.settings.anthropic_key_set;
  }
  const prefix = ACCOUNT_OF_PREFIX.find(([p]) => mayor.model.startsWith(p));
  if (!prefix) return false;
  return accounts[prefix[1]]?.signed_in !== true;
}

/** The short tour opens by itself only once, and never over the connect screen. */
export function tourOpensByItself(opts: { haveSnapshot: boolean; connectUp: boolean; seen: boolean }): boolean {
  return opts.haveSnapshot && !opts.connectUp && !opts.seen;
}

export interface Notice {
  id: string;
  title?: string;
  body?: string;
  link?: string;
  link_text?: string;
}

/** The maker's notice, unless it was closed before; its link only when it leads to the maker's site. */
export function noticeToShow(result: unknown, closedId: string | null, site = MAKER_SITE): Notice | null {
  if (!result || typeof result !== "object") return null;
  const n = result as Record<string, unknown>;
  if (typeof n.id !== "string" || n.id === closedId) return null;
  const text = (v: unknown) => (typeof v === "string" ? v : undefined);
  const link = text(n.link);
  return {
    id: n.id,
    title: text(n.title),
    body: text(n.body),
    link: link && isSiteAddress(link, site) ? link : undefined,
    link_text: text(n.link_text),
  };
}

function isSiteAddress(link: string, site: string): boolean {
  // "Begins with the site's address", but a look-alike host such as
  // site.example.evil must not pass: the next character has to end the host.
  if (!link.startsWith(site)) return false;
  const rest = link.slice(site.length);
  return rest === "" || rest.startsWith("/") || rest.startsWith("?") || rest.startsWith("#");
}

/** Whether the update card offers a version: not one put off for this tab, unless checked by hand. */
export function offerUpdate(version: unknown, laterVersion: string | null, manual: boolean): string | null {
  if (typeof version !== "string" || version === "") return null;
  if (!manual && version === laterVersion) return null;
  return version;
}

export const UPDATE_EVERY_MS = 60 * 60 * 1000;
export const UPDATE_FIRST_MS = 20_000;
export const UPDATE_ON_FOCUS_AFTER_MS = 15 * 60 * 1000;

/** A new agent's slug: lower case, runs of other characters as "-", no "-" at the ends. */
export function slugify(name: string): string {
  return name
    .toLowerCase()
    .replace(/[^\p{L}\p{N}-]+/gu, "-")
    .replace(/^-+|-+$/g, "");
}

export const DEMO_ONE = "Write a 200-word post about the Bevy engine";

/** The demo prompt's text: the value 1 stands for the stock example. */
export function demoText(prompt: string | null): string | null {
  if (prompt === null || prompt.trim() === "") return null;
  return prompt.trim() === "1" ? DEMO_ONE : prompt;
}

export interface DemoPlan {
  text: string;
  /** Only the desktop window sends a demo by itself; elsewhere it is typed for the human to send. */
  send: boolean;
}

/**
 * The demo prompt: the `demo` address parameter, else (desktop window only)
 * the program's own demo prompt; once per tab.
 */
export function demoPlan(opts: { param: string | null; command: string | null; desktop: boolean; doneThisTab: boolean }): DemoPlan | null {
  if (opts.doneThisTab) return null;
  const text = demoText(opts.param) ?? (opts.desktop ? demoText(opts.command) : null);
  return text === null ? null : { text, send: opts.desktop };
}

export interface HelpCard {
  title: string;
  keywords: string;
  body: string;
}

export function searchHelp(cards: HelpCard[], query: string): HelpCard[] {
  const q = query.trim().toLowerCase();
  if (!q) return cards;
  return cards.filter((c) => (c.title + "\n" + c.keywords + "\n" + c.body).toLowerCase().includes(q));
}

/** A trade link of the maker's site (its path begins "/t"). */
export function isTradeLink(url: string, site = MAKER_SITE): boolean {
  try {
    const u = new URL(url);
    return u.origin === new URL(site).origin && u.pathname.startsWith("/t");
  } catch {
    return false;
  }
}

export function meetingHallStands(snap: Snapshot): boolean {
  const built = (snap.built ?? []) as { vorlen_id?: number; kind?: string; level?: number }[];
  return built.some((b) => b.vorlen_id === snap.current_vorlen && b.kind === "meeting_hall" && (b.level ?? 0) > 0);
}

/** "A new landscape" says an island when the new seed makes one (the village view's rule). */
export function seedMakesIsland(seed: number): boolean {
  const s = seed >>> 0;
  const h = Math.imul((s ^ (s >>> 16)) >>> 0, 73244475) >>> 0;
  return (h >>> 9) % 3 === 0;
}

/** A coding-agent program's sign-in from inside the window, as the program reports it. */
export interface ConnectState {
  provider: string;
  stage: string;
  url: string | null;
  message: string | null;
}

export type ConnectPoll = { kind: "done" } | { kind: "show"; state: ConnectState } | { kind: "error"; text: string };

/**
 * One look at a sign-in under way (`shown` is what the page shows of it):
 * finished when it is done or has gone after being shown, else its new
 * state, else nothing to change. A look that fails says why; the caller
 * keeps looking, and the next answer clears it.
 */
export async function pollConnect(ask: () => Promise<ConnectState[]>, provider: string, shown: ConnectState | null): Promise<ConnectPoll | null> {
  let list: ConnectState[];
  try {
    list = await ask();
  } catch (err) {
    return { kind: "error", text: "Couldn't ask how the sign-in is going: " + errorText(err) };
  }
  const s = (Array.isArray(list) ? list : []).find((x) => x.provider === provider) ?? null;
  if (s?.stage === "done" || (s === null && shown !== null)) return { kind: "done" };
  return s ? { kind: "show", state: s } : null;
}

/**
 * What the start-up did to the village, said until the person has read it
 * (`dismiss_recovery` puts both away): a damaged database replaced by a
 * daily copy, or a restore staged by the last run put in place.
 */
export function startupNotices(snap: Pick<Snapshot, "recovered_from" | "restored_backup" | "restore_gave_way" | "village_set_aside">): { title: string; text: string }[] {
  const out: { title: string; text: string }[] = [];
  if (snap.recovered_from) {
    out.push({
      title: "Recovered from backup",
      text: `Dunmir's data was damaged, so it was restored from ${snap.recovered_from}. Anything since then is lost; the damaged copy is kept.`,
    });
  }
  if (snap.restored_backup) {
    out.push({ title: "Village restored", text: "Dunmir restored your village from the backup when it started. The village it replaced is kept in the backups folder." });
  }
  if (snap.restore_gave_way) {
    out.push({ title: "Restore undone", text: `Dunmir could not open the village it restored, so your village from before is back. ${snap.restore_gave_way}` });
  }
  if (snap.village_set_aside) {
    out.push({ title: "Village set aside", text: `Dunmir could not read the village it had, so a new one has started. ${snap.village_set_aside}` });
  }
  return out;
}

export const OFFLINE_TEXT = "Can't reach Dunmir. Trying again…";

/**
 * The banner of a page that can't reach its program, or null: shown by
 * every host that connects through the bridge once an attempt to connect
 * has failed, until it signs in again. The phone app says it with its own
 * banner (and "Pair again") from its third failure on; the desktop window is
 * one process with the program.
 */
export function offlineBanner(link: { unreachable: boolean; failures: number }, host: { desktop: boolean; phoneApp: boolean }): string | null {
  if (host.desktop || !link.unreachable) return null;
  if (host.phoneApp && link.failures >= PHONE_BANNER_AFTER) return null;
  return OFFLINE_TEXT;
}

/** Failures in a row after which the phone app shows its own offline banner. */
export const PHONE_BANNER_AFTER = 3;
