// Small snapshots for tests: two settlements, a Mayor and a neighbour in the
// first, a Mayor in the second.

import type { AgentStatus, Snapshot } from "../types";

export function agent(id: number, vorlenId: number, slug: string, extra: Partial<AgentStatus> = {}): AgentStatus {
  return {
    id,
    vorlen_id: vorlenId,
    slug,
    role: "",
    prompt: "",
    model: "rehearsal",
    temperature: null,
    effort: null,
    tools: [],
    plot: slug === "mayor" ? 0 : id,
    is_mayor: slug === "mayor",
    created_at: "2025-01-01T09:00:00+00:00",
    removed_at: null,
    merged: [],
    state: "at_rest",
    state_label: "At rest",
    activity: "",
    task_id: null,
    spend: { calls: 0, tokens: 0, cost: 0 },
    connected: true,
    own_keys: [],
    session_id: 1,
    ...extra,
  };
}

export function snapshot(extra: Partial<Snapshot> = {}): Snapshot {
  return {
    vorlens: [
      { id: 1, name: "Brookfield", x: 0, z: 0, seed: 7 },
      { id: 2, name: "Ashby", x: 200, z: 0, seed: 9 },
    ],
    current_vorlen: 1,
    agents: [agent(1, 1, "mayor"), agent(2, 1, "scribe"), agent(3, 2, "mayor")],
    empty_plots: [],
    petitions: [],
    settings: {
      default_model: "rehearsal",
      reference_model: "rehearsal",
      daily_budget: 5,
      budget_reset_hour: 4,
      sandbox_mode: "restricted",
      theme: "ledger",
      time_of_day: "clock",
      anthropic_key_set: false,
      openai_key_set: false,
      claude_code_installed: false,
      accounts: {},
      openai_base_url: "",
      ollama_url: "",
      public_url: "",
      phone_port: 7777,
      quiet_hours: "",
      cloud_url: "",
      cloud_address: false,
      usage_count: true,
      settings_path: "/home/u/.local/share/Vorlen/settings.toml",
    },
    today: 0.5,
    budget: 5,
    halted: false,
    stopped: false,
    busy: 0,
    last_call: null,
    roads: [],
    routes: [],
    stock: [],
    recovered_from: null,
    catalog: [],
    recipes: [],
    materials: [],
    villages: [],
    models: [],
    ...extra,
  };
}
