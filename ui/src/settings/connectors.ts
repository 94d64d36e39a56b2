// The connector settings' decisions as plain functions: which rows show
// and in what order, what a row says, which requests "Save" sends, and the
// texts of the service-access and shared-context sections.

import type { Req } from "../types";

/** A service of the connector catalogue, as `connector_presets` lists it. */
export interface Preset {
  name: string;
  title: string;
  base_url: string;
  auth: { kind: string; scope?: string };
  token_help: string;
  example: string;
  own_address: boolean;
}

/** A sign-in provider, as `connector_presets` lists it. */
export interface SignInProvider {
  name: string;
  title: string;
  services: string[];
  opens: string;
  writes: boolean;
  ready: boolean;
  why_not: string | null;
  signed_in: boolean;
  write_signed_in: boolean;
}

export interface WriteAction {
  connector: string;
  name: string;
  title: string;
}

export interface Presets {
  presets: Preset[];
  providers: SignInProvider[];
  writes: WriteAction[];
  write_help: Record<string, string>;
}

/** A configured connector, from the snapshot's `connectors`. */
export interface ConnectorEntry {
  name: string;
  base_url: string;
  token: boolean;
  title: string | null;
  sign_in: string | null;
  via_sign_in: boolean;
  write: boolean;
}

export interface ConnectorRow {
  name: string;
  title: string;
  preset: Preset | null;
  entry: ConnectorEntry | null;
  /** The sign-in provider that covers it, when there is one. */
  provider: SignInProvider | null;
}

/** Reads the snapshot's `connectors`, keeping only well-formed entries. */
export function connectorEntries(v: unknown): ConnectorEntry[] {
  if (!Array.isArray(v)) return [];
  return v.filter((e): e is ConnectorEntry => typeof e === "object" && e !== null && typeof (e as ConnectorEntry).name === "string");
}

const connected = (r: ConnectorRow) => r.entry?.token === true;

/**
 * One row per preset and per configured connector without a preset; the
 * connected ones first, each group in catalogue order, then by name.
 */
export function connectorRows(p: Presets, entries: readonly ConnectorEntry[]): ConnectorRow[] {
  const byName = new Map(entries.map((e) => [e.name, e]));
  const providerOf = (name: string, entry: ConnectorEntry | null) =>
    p.providers.find((v) => (entry?.sign_in ? v.name === entry.sign_in : v.services.includes(name))) ?? null;
  const rows: ConnectorRow[] = p.presets.map((preset) => {
    const entry = byName.get(preset.name) ?? null;
    return { name: preset.name, title: preset.title, preset, entry, provider: providerOf(preset.name, entry) };
  });
  const known = new Set(p.presets.map((x) => x.name));
  const others = entries
    .filter((e) => !known.has(e.name))
    .sort((a, b) => a.name.localeCompare(b.name))
    .map((entry) => ({ name: entry.name, title: entry.title ?? entry.name, preset: null, entry, provider: providerOf(entry.name, entry) }));
  const all = [...rows, ...others];
  return [...all.filter(connected), ...all.filter((r) => !connected(r))];
}

/** What a row says of its connector. */
export function connectorState(r: ConnectorRow): string {
  const e = r.entry;
  if (e?.token && e.write) return "reads · writes";
  if (e?.token && e.via_sign_in) return "via " + (r.provider?.title ?? e.sign_in ?? "a sign-in");
  if (e?.token) return "connected";
  return "no token";
}

/** What a sign-in provider's line says: "reads · writes", "signed in", or nothing. */
export function providerState(v: SignInProvider): string | null {
  if (v.write_signed_in) return "reads · writes";
  if (v.signed_in) return "signed in";
  return null;
}

/**
 * The requests "Save" sends, in order: for a preset its address
 * (`connector_set`, the own address or null for the catalogue's) then the
 * token; for a connector without a preset the token alone. Null with the
 * reason when there is nothing to send.
 */
export function saveRequests(r: ConnectorRow, token: string, address: string): { reqs: Req[] } | { why: string } {
  const t = token.trim();
  if (!t) return { why: "paste the token" };
  const tokenReq: Req = { op: "connector_token", name: r.name, token: t };
  if (!r.preset) return { reqs: [tokenReq] };
  const own = r.preset.own_address ? address.trim() : "";
  if (r.preset.own_address && !own) return { why: `give ${r.name}'s https address` };
  return { reqs: [{ op: "connector_set", name: r.name, base_url: own || null }, tokenReq] };
}

/** "Agents may ask to …" for a connector with write actions, else null. */
export function writeList(writes: readonly WriteAction[], name: string): string | null {
  const mine = writes.filter((w) => w.connector === name).map((w) => w.title);
  return mine.length > 0 ? "Agents may ask to " + mine.join("; ") : null;
}

/** The token field's placeholder: basic authentication takes an email and a token. */
export function tokenPlaceholder(p: Preset | null): string {
  return p?.auth.kind === "basic" ? "email:api-token" : "Paste the token";
}

/** A write's status shown green when it is 2xx. */
export const writeSucceeded = (status: number) => status >= 200 && status <= 299;

/** What is left after a revoke, as `revoke_service` answers it. */
export interface KeptCopies {
  notes: { id: number; title: string }[];
  agent_notes: number[];
}

export function keptText(k: KeptCopies): string {
  return `After revoking, Dunmir still has ${k.notes.length} library note(s) and ${k.agent_notes.length} agent memory reference(s). `;
}

// ---- Project context ----

export interface ContextShare {
  id: number;
  from_project: number;
  from_name: string;
  to_project: number;
  to_name: string;
  mode: string;
  labels: string[];
  created_at: string;
  revoked_at: string | null;
}

export function shareLine(s: ContextShare): string {
  return `${s.from_name} → ${s.to_name} · ${s.mode} · ${s.labels.join(", ")}${s.revoked_at ? " · revoked" : ""}`;
}

/** The `share_context` request, or null while the projects are the same or nothing is chosen. */
export function shareRequest(from: number | null, to: number | null, mode: string, chosen: readonly number[]): Req | null {
  if (from === null || to === null || from === to || chosen.length === 0) return null;
  return { op: "share_context", from_project: from, to_project: to, mode, items: chosen.map((id) => ({ kind: "conversation", id })) };
}

export const sharedText = (mode: string) => (mode === "ongoing" ? "Ongoing access was shared." : "A copy was shared.");

// ---- The background service ----

export interface ServiceStatus {
  supported: boolean;
  installed: boolean;
  running: boolean;
  inside: boolean;
}

/** The background-service row shows only when the program says it can offer one. */
export function serviceRowShown(s: unknown): s is ServiceStatus {
  return typeof s === "object" && s !== null && (s as ServiceStatus).supported === true;
}

export function serviceState(s: ServiceStatus): string {
  if (!s.installed) return "off";
  return s.running ? "on, running" : "on, not running";
}
