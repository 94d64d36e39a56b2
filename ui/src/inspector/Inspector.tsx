// The agent inspector: the selected agent's head with its buttons, its
// details, and the tabs CHAT, NOTES and ARCHIVE; or the library when the
// /library command chose it.

import { useState } from "react";
import { useStore } from "zustand";
import { hostInfo, linkStore } from "../connection";
import { ChatView } from "../chat/ChatView";
import "../chat/chat.css";
import { act } from "../chat/act";
import { openTab } from "../frame/demo";
import { onThisComputer } from "../frame/Guidance";
import { currentMayor } from "../frame/logic";
import { LibraryPanel } from "../library/Library";
import { store, useVorlen } from "../store";
import type { AgentStatus } from "../types";
import { Archive } from "./Archive";
import { Details } from "./Details";
import { notConnectedHint, stateLine } from "./logic";
import { MergeDialog } from "./Merge";
import { Notes } from "./Notes";
import { hideLibrary, useLibraryShown } from "./view";

const TABS: [string, string][] = [
  ["chat", "CHAT"],
  ["notes", "NOTES"],
  ["archive", "ARCHIVE"],
];

function Head({ agent }: { agent: AgentStatus }) {
  const [details, setDetails] = useState(false);
  const [merging, setMerging] = useState(false);
  const hint = notConnectedHint(agent);
  const linked = useStore(linkStore, (l) => l.connected);
  const SLUG = agent.slug.toUpperCase();
  const canMerge = !agent.is_mayor && onThisComputer() && !hostInfo().phoneApp;

  const toVillage = () => {
    const s = store().snap;
    const m = s ? currentMayor(s) : null;
    store().select(m?.id ?? null);
    store().setCamera("vorlen");
    // From the CHAT tab the camera is out of sight: show the village too.
    openTab("village");
  };

  return (
    <header className="inspector-head">
      <h2 className="slug">{SLUG}</h2>
      <p className="state">{stateLine(agent, linked)}</p>
      {agent.role && <p className="role">{agent.role}</p>}
      {hint && <p className="warning">{hint}</p>}
      <div className="head-buttons">
        <button type="button" onClick={toVillage}>
          ← VILLAGE
        </button>
        <button type="button" onClick={() => void act({ op: "new_session", agent_id: agent.id }, () => store().setToast(`A fresh page for ${SLUG}.`))}>
          NEW SESSION
        </button>
        <button
          type="button"
          onClick={() => {
            openTab("terminal");
            setTimeout(() => window.dispatchEvent(new CustomEvent("dunmir-terminal-agent", { detail: agent.id })), 50);
          }}
        >
          TERMINAL
        </button>
        {canMerge && (
          <button type="button" onClick={() => setMerging(true)}>
            MERGE…
          </button>
        )}
        <button type="button" className={details ? "active" : ""} aria-expanded={details} onClick={() => setDetails(!details)}>
          details
        </button>
      </div>
      {details && <Details agent={agent} />}
      {merging && <MergeDialog keep={agent} onClose={() => setMerging(false)} />}
    </header>
  );
}

export function Inspector() {
  const selected = useVorlen((s) => (s.selected !== null ? s.snap?.agents.find((a) => a.id === s.selected) ?? null : null));
  const tab = useVorlen((s) => s.rightTab);
  const library = useLibraryShown();

  if (library) {
    return (
      <section className="panel inspector" aria-label="The library">
        <LibraryPanel inspector onBack={() => {
          hideLibrary();
          const s = store().snap;
          const m = s ? currentMayor(s) : null;
          if (m) store().select(m.id);
        }} />
      </section>
    );
  }
  if (!selected) {
    return (
      <section className="panel inspector" aria-label="The agent inspector">
        <p className="hint">Click a cottage in the village to look inside.</p>
      </section>
    );
  }
  return (
    <section className="panel inspector" aria-label="The agent inspector">
      <Head agent={selected} />
      <nav className="inspector-tabs">
        {TABS.map(([key, label]) => (
          <button key={key} type="button" className={"tab" + (tab === key ? " active" : "")} onClick={() => store().set({ rightTab: key })}>
            {label}
          </button>
        ))}
      </nav>
      {tab === "notes" ? <Notes agent={selected} /> : tab === "archive" ? <Archive agent={selected} /> : <ChatView agent={selected} />}
    </section>
  );
}
