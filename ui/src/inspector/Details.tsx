// An agent's details: model, spend, role and prompt, tool groups, its own
// key, effort, and pulling its cottage down. What only this computer may
// change is disabled (with a note) on phones.

import { useEffect, useState } from "react";
import { act } from "../chat/act";
import { request } from "../connection";
import { onThisComputer } from "../frame/Guidance";
import { store, useVorlen } from "../store";
import type { AgentStatus } from "../types";
import { confirmsRemoval, effortChoices, keepLabel, keyProvider, modelChoices, parseKeep, spendLine, toggledTools, toolGroupsFor, type RemovalAsk } from "./logic";

const PROVIDER_NAME = { anthropic: "Anthropic", openai: "OpenAI" } as const;

function update(agent: AgentStatus, patch: Record<string, unknown>, where?: HTMLElement) {
  return act({ op: "update_agent", agent_id: agent.id, ...patch }, undefined, where);
}

/** Saved when the field loses focus with a changed value; a failure shows beside the field. */
function FieldOnBlur({ value, multiline, onSave, label }: { value: string; multiline?: boolean; onSave(v: string, field: HTMLElement): void; label: string }) {
  const [text, setText] = useState(value);
  useEffect(() => setText(value), [value]);
  const blur = (e: { currentTarget: HTMLElement }) => {
    if (text !== value) onSave(text, e.currentTarget);
  };
  return (
    <label className="field">
      <span>{label}</span>
      {multiline ? (
        <textarea rows={4} value={text} onChange={(e) => setText(e.target.value)} onBlur={blur} />
      ) : (
        <input value={text} onChange={(e) => setText(e.target.value)} onBlur={blur} />
      )}
    </label>
  );
}

export function startRemoval(agent: AgentStatus): void {
  const SLUG = agent.slug.toUpperCase();
  store().ask(`Pull down ${SLUG}'s cottage?`, "Type the name to confirm", "", (typed) => {
    if (!confirmsRemoval(typed, agent.slug)) return `Type ${agent.slug} to confirm, or Cancel.`;
    return request<{ ask?: RemovalAsk }>({ op: "remove_agent", agent_id: agent.id }).then((r) => {
      const ask = r?.ask ?? { notes_chars: 0, files: 0, chats: 0 };
      const finish = (keep: { notes: boolean; files: boolean; chats: boolean }) =>
        request({ op: "remove_agent", agent_id: agent.id, keep }).then(() => store().setToast("The cottage has been taken down."));
      const label = keepLabel(ask);
      if (label === null) return finish({ notes: false, files: false, chats: false });
      store().ask(`Keep anything from ${SLUG}?`, label, "all", (answer) => finish(parseKeep(answer)));
    });
  });
}

export function Details({ agent }: { agent: AgentStatus }) {
  const models = useVorlen((s) => s.snap?.models ?? []);
  const [key, setKey] = useState("");
  const here = onThisComputer();
  const provider = keyProvider(agent.model, models);
  const hasOwnKey = provider !== null && agent.own_keys.includes(provider);

  const saveKey = (value: string | null) =>
    act({ op: "agent_key", agent_id: agent.id, provider, key: value }, () => {
      setKey("");
      store().setToast(value ? `${agent.slug.toUpperCase()} has its own ${PROVIDER_NAME[provider!]} key now.` : `${agent.slug.toUpperCase()} uses the shared key again.`);
    });

  return (
    <div className="details">
      <label className="field">
        <span>model</span>
        <select value={agent.model} onChange={(e) => void update(agent, { model: e.target.value })}>
          {modelChoices(models, agent.model).map((m) => (
            <option key={m} value={m}>
              {m}
            </option>
          ))}
        </select>
      </label>
      <p className="spend">{spendLine(agent.spend)}</p>
      <FieldOnBlur label="role" value={agent.role} onSave={(role, field) => void update(agent, { role }, field)} />
      <FieldOnBlur label="role prompt" value={agent.prompt} multiline onSave={(prompt, field) => void update(agent, { prompt }, field)} />
      <p className="hint">Prompt, tools and model take effect from the next session.</p>

      <fieldset className="tools" disabled={!here}>
        <legend>tools</legend>
        {toolGroupsFor(agent).map((g) => (
          <label key={g.key} className="check">
            <input
              type="checkbox"
              checked={agent.tools.includes(g.key)}
              onChange={(e) => void update(agent, { tools: toggledTools(agent.tools, g.key, e.target.checked) })}
            />
            {g.label}
          </label>
        ))}
        {!here && <p className="hint">An agent's tools are changed on the computer Dunmir runs on.</p>}
      </fieldset>

      {provider !== null &&
        (here ? (
          <form
            className="own-key"
            onSubmit={(e) => {
              e.preventDefault();
              if (key.trim()) void saveKey(key.trim());
            }}
          >
            <label className="field">
              <span>{`its own ${PROVIDER_NAME[provider]} key`}</span>
              <input type="password" autoComplete="off" value={key} onChange={(e) => setKey(e.target.value)} />
            </label>
            <button type="submit" disabled={!key.trim()}>
              Save
            </button>
            {hasOwnKey && (
              <button type="button" onClick={() => void saveKey(null)}>
                Remove
              </button>
            )}
          </form>
        ) : (
          <p className="hint">An agent's key is set on the computer Dunmir runs on.</p>
        ))}

      <label className="field">
        <span>effort</span>
        <select value={agent.effort ?? ""} onChange={(e) => void update(agent, { effort: e.target.value })}>
          {effortChoices(agent.is_mayor).map(([value, label]) => (
            <option key={value} value={value}>
              {label}
            </option>
          ))}
        </select>
      </label>

      {!agent.is_mayor && (
        <button type="button" className="danger" onClick={() => startRemoval(agent)}>
          pull down the cottage…
        </button>
      )}
    </div>
  );
}
