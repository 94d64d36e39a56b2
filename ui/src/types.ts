// The records the back end sends to the interface: the snapshot, its agent
// entries and the events. Only the members the interface reads are typed;
// the rest of each record passes through untouched. The interface never
// depends on the order of keys.

export type AgentState = "at_rest" | "thinking" | "working" | "waiting_on_you" | "halted";

export interface AgentSpend {
  calls: number;
  tokens: number;
  cost: number | null;
}

export interface CallInfo {
  agent: string;
  model: string;
  tokens: number;
  cost: number | null;
  ms: number;
  at?: string;
}

export interface AgentStatus {
  id: number;
  vorlen_id: number;
  slug: string;
  role: string;
  prompt: string;
  model: string;
  temperature: number | null;
  effort: string | null;
  tools: string[];
  plot: number;
  is_mayor: boolean;
  created_at: string;
  removed_at: string | null;
  merged: string[];
  state: AgentState;
  state_label: string;
  activity: string;
  task_id?: number | null;
  spend: AgentSpend;
  connected: boolean;
  own_keys: string[];
  session_id: number;
  /** False while the agent's cottage waits for a spot: no turn runs until it has one. */
  placed?: boolean;
  /** The model chosen for the agent's open chat; null when it uses the agent's own. */
  chat_model?: string | null;
}

export interface VorlenView {
  id: number;
  name: string;
  x: number;
  z: number;
  seed: number | null;
  [key: string]: unknown;
}

export interface Petition {
  id: number;
  vorlen_id: number;
  agent_id: number | null;
  agent: string | null;
  kind: string;
  ask: string;
  detail: unknown;
  status: string;
  reply: string | null;
  created_at: string;
  resolved_at: string | null;
}

export interface AccountStatus {
  installed: boolean;
  signed_in: boolean;
  note: string | null;
}

export interface SettingsView {
  default_model: string;
  reference_model: string;
  daily_budget: number | null;
  budget_reset_hour: number;
  sandbox_mode: string;
  theme: string;
  time_of_day: string;
  anthropic_key_set: boolean;
  openai_key_set: boolean;
  claude_code_installed: boolean;
  accounts: Record<string, AccountStatus>;
  openai_base_url: string;
  ollama_url: string;
  public_url: string;
  phone_port: number;
  quiet_hours: string;
  cloud_url: string;
  cloud_address: boolean;
  usage_count: boolean;
  settings_path: string;
}

export interface ModelChoice {
  id: string;
  provider: string;
  price: { input: number | null; output: number | null };
  note?: string;
}

export interface Thing {
  id: string;
  name: string;
  era: number;
  kind: string;
  cost: [string, number][];
  needs: string | null;
  [key: string]: unknown;
}

export interface Recipe {
  id: string;
  name: string;
  at: string;
  takes: [string, number][];
  gives: [string, number][];
}

export interface VillageState {
  vorlen_id?: number;
  era: number;
  era_name?: string;
  next_landmark?: string | null;
  [key: string]: unknown;
}

export interface Snapshot {
  vorlens: VorlenView[];
  current_vorlen: number;
  agents: AgentStatus[];
  empty_plots: [number, number][];
  petitions: Petition[];
  settings: SettingsView;
  today: number | null;
  budget: number | null;
  halted: boolean;
  stopped: boolean;
  busy: number;
  last_call: CallInfo | null;
  roads: unknown[];
  routes: unknown[];
  stock: unknown[];
  recovered_from: string | null;
  /** A restore staged by the last run was put in place at this start (until read). */
  restored_backup?: boolean;
  /** A restore is staged and waits for the next start (every page, a reloaded one included). */
  restore_waiting?: boolean;
  /** A restored village could not be opened and gave way to the one it replaced: why (until read). */
  restore_gave_way?: string | null;
  /** A village no start could read, with no daily copy for it, was set aside for a new one at this start: why and where it is kept. */
  village_set_aside?: string | null;
  /** The connect screen was turned away on some page of this data folder. */
  connect_dismissed?: boolean;
  /** The village's own identity: what the page keeps for a village it keeps under it. */
  village_identity?: string;
  catalog?: Thing[];
  recipes?: Recipe[];
  materials?: [string, string][];
  eras?: string[];
  villages?: VillageState[];
  built?: unknown[];
  models: ModelChoice[];
  app_version?: string;
  [key: string]: unknown;
}

export interface ChatItem {
  id: string;
  at: string;
  kind: string;
  peer: string | null;
  text: string;
  is_error: boolean;
}

export interface TermLine {
  id: number;
  at: string;
  agent_id: number;
  slug: string;
  by: string;
  command: string;
  output: string | null;
  code: number | null;
  note: string | null;
}

export interface DeviceView {
  id: number;
  name: string;
  created_at: string;
  last_seen: string | null;
  push: boolean;
  passkey: boolean;
  passkey_setup: boolean;
}

/** One event from the back end, tagged by "type". */
export type VorlenEvent =
  | { type: "agent_state"; agent_id: number; state: AgentState; label: string; activity: string; task_id: number | null }
  | { type: "stream"; agent_id: number; session_id: number; text: string }
  | { type: "stream_end"; agent_id: number; session_id: number }
  | { type: "chat"; agent_id: number; session_id: number; items: ChatItem[] }
  | { type: "ribbon"; from: number; to: number; kind: string }
  | { type: "spend"; agent_id: number; spend: AgentSpend; today: number | null; budget: number | null; call: CallInfo }
  | { type: "petitions"; open: Petition[] }
  | { type: "agents" }
  | { type: "library"; vorlen_id?: number }
  | { type: "notes"; agent_id: number }
  | { type: "run"; busy: number; stopped: boolean; halted: boolean }
  | { type: "budget"; today: number | null; budget: number | null; halted: boolean }
  | { type: "roads" }
  | { type: "session"; agent_id: number }
  | { type: "settings" }
  | { type: "reloaded" }
  | { type: "devices" }
  | { type: "notice"; text: string }
  | { type: "terminal"; line: TermLine };

/** An operation request: "op" and the operation's fields. */
export interface Req {
  op: string;
  [field: string]: unknown;
}
