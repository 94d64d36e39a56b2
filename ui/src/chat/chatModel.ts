// The chat's model box: which model it shows and which it offers. The box
// names the model the chat will use next: the one chosen for this chat
// (the snapshot's `chat_model` of the agent, kept with the chat and read
// again by every page), else the agent's own.

import type { AgentStatus, ModelChoice } from "../types";

export interface ModelOption {
  value: string;
  label: string;
}

export interface ModelBox {
  /** The option shown: "" for the agent's own model, else a model id. */
  value: string;
  options: ModelOption[];
}

/**
 * The box for `agent`'s chat. `picked` is a choice sent and not yet
 * answered, shown meanwhile. A chosen model the catalogue doesn't list (an
 * older name, a model of its own) is offered too, so that the box can show it.
 */
export function chatModelBox(agent: Pick<AgentStatus, "model" | "chat_model">, models: readonly Pick<ModelChoice, "id">[], picked: string | null = null): ModelBox {
  const value = picked ?? agent.chat_model ?? "";
  const ids = models.map((m) => m.id);
  if (value !== "" && !ids.includes(value)) ids.push(value);
  return { value, options: [{ value: "", label: "the agent's own (" + agent.model + ")" }, ...ids.map((id) => ({ value: id, label: id }))] };
}

/** The agent's status with the chat's model as stored by a choice just answered. */
export function withChatModel<A extends { id: number; chat_model?: string | null }>(agents: readonly A[], agentId: number, model: string | null): A[] {
  return agents.map((a) => (a.id === agentId ? { ...a, chat_model: model } : a));
}
