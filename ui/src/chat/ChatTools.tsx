// The tools over an agent's chat: stop its task, a fresh chat (also a
// temporary one, or one in a project), ask again and the other answers, the
// chat's model, search across chats and the library, and the files.

import { useCallback, useEffect, useState } from "react";
import { useStore } from "zustand";
import { linkStore } from "../connection";
import { store, useVorlen } from "../store";
import type { AgentStatus } from "../types";
import { act } from "./act";
import { chatModelBox, withChatModel } from "./chatModel";
import { Files } from "./Files";

interface Project {
  id: number;
  name: string;
}

interface Alternative {
  id: number;
  text: string;
  created_at: string;
}

interface SearchHit {
  kind: string;
  id: number;
  title?: string;
  text: string;
  at: string;
}

const head = (text: string, n: number) => {
  const chars = Array.from(text);
  return chars.length > n ? chars.slice(0, n).join("") + "…" : text;
};

export function ChatTools({ agent }: { agent: AgentStatus }) {
  const models = useVorlen((s) => s.snap?.models ?? []);
  const [open, setOpen] = useState<null | "more" | "alternatives" | "search" | "files">(null);
  const [alternatives, setAlternatives] = useState<Alternative[]>([]);
  const [query, setQuery] = useState("");
  const [hits, setHits] = useState<SearchHit[] | null>(null);
  const [projects, setProjects] = useState<Project[] | null>(null);
  const loadProjects = useProjectsLater(setProjects);
  // "stop" only for a task known to run: a page cut off from its program can't know, nor reach it.
  const linked = useStore(linkStore, (l) => l.connected);
  const busy = linked && (agent.state === "thinking" || agent.state === "working");

  const newChat = (temporary: boolean, project: Project | null) =>
    act<{ retained?: string | null }>({ op: "new_chat", agent_id: agent.id, temporary, project_id: project?.id ?? null }, async (r) => {
      store().setToast(r?.retained ?? (project ? `A fresh chat in ${project.name} is ready.` : "A fresh chat is ready."));
      // A chat that cannot be shown afresh says so beside the button.
      await store().loadChat(agent.id);
    });

  const toggle = (what: typeof open) => setOpen(open === what ? null : what);

  // The box shows the chat's model as stored (the snapshot's), a choice
  // meanwhile; a choice refused goes back to what is stored.
  const [picked, setPicked] = useState<{ agentId: number; model: string } | null>(null);
  const box = chatModelBox(agent, models, picked?.agentId === agent.id ? picked.model : null);
  const chooseModel = async (value: string) => {
    const model = value || null;
    setPicked({ agentId: agent.id, model: value });
    await act<{ limits?: string[] }>({ op: "set_chat_model", agent_id: agent.id, model }, (r) => {
      // Stored: shown at once, before the snapshot every page reads again.
      const snap = store().snap;
      if (snap) store().set({ snap: { ...snap, agents: withChatModel(snap.agents, agent.id, model) } });
      store().setToast(r?.limits && r.limits.length > 0 ? r.limits.join(" ") : "Chat model changed.");
    });
    setPicked((p) => (p?.agentId === agent.id && p.model === value ? null : p));
  };

  return (
    <div className="chat-tools">
      <div className="tool-row">
        {busy && (
          <button type="button" onClick={() => void act({ op: "stop_task", agent_id: agent.id }, () => store().setToast("This task will stop at its next safe boundary."))}>
            stop
          </button>
        )}
        <button type="button" onClick={() => void newChat(false, null)}>
          new chat
        </button>
        <button
          type="button"
          onClick={() => {
            toggle("more");
            if (projects === null) loadProjects();
          }}
        >
          more…
        </button>
        <button type="button" onClick={() => void act({ op: "try_again", agent_id: agent.id })}>
          try again
        </button>
        <button
          type="button"
          onClick={() => {
            toggle("alternatives");
            void act<Alternative[]>({ op: "alternatives", agent_id: agent.id }, (list) => setAlternatives(Array.isArray(list) ? list : []));
          }}
        >
          other answers
        </button>
        <button type="button" onClick={() => toggle("search")}>
          search
        </button>
        <button type="button" onClick={() => toggle("files")}>
          files
        </button>
        <label className="chat-model">
          <span>chat model</span>
          <select value={box.value} onChange={(e) => void chooseModel(e.target.value)}>
            {box.options.map((o) => (
              <option key={o.value} value={o.value}>
                {o.label}
              </option>
            ))}
          </select>
        </label>
      </div>

      {open === "more" && (
        <div className="tool-pane">
          <button type="button" onClick={() => void newChat(true, null)}>
            temporary chat
          </button>
          {projects && projects.length >= 2 && (
            <div className="projects">
              <span className="hint">new chat in…</span>
              {projects.map((p) => (
                <button key={p.id} type="button" onClick={() => void newChat(false, p)}>
                  {p.name}
                </button>
              ))}
            </div>
          )}
        </div>
      )}

      {open === "alternatives" && (
        <div className="tool-pane">
          {alternatives.length === 0 ? (
            <p className="hint">No other answers yet.</p>
          ) : (
            <>
              <span className="hint">Other answers: </span>
              {alternatives.map((a) => (
                <button
                  key={a.id}
                  type="button"
                  onClick={() =>
                    void act({ op: "use_alternative", agent_id: agent.id, alternative_id: a.id }, async () => {
                      setOpen(null);
                      await store().loadChat(agent.id);
                    })
                  }
                >
                  {Array.from(a.text).slice(0, 70).join("")}
                </button>
              ))}
            </>
          )}
        </div>
      )}

      {open === "search" && (
        <form
          className="tool-pane"
          onSubmit={(e) => {
            e.preventDefault();
            // The last search's hits go at once: beside a refusal of this one
            // they would read as its answer.
            setHits(null);
            void act<SearchHit[]>({ op: "search", query }, (list) => setHits(Array.isArray(list) ? list : []));
          }}
        >
          <input value={query} placeholder="Search every chat and the library" onChange={(e) => setQuery(e.target.value)} />
          {hits && hits.length === 0 && <p className="hint">Nothing found.</p>}
          {hits && hits.length > 0 && (
            <ul className="hits">
              {hits.map((h) => (
                <li key={h.kind + h.id}>
                  <b>{h.title || h.kind}</b> {head(h.text, 120)}
                </li>
              ))}
            </ul>
          )}
        </form>
      )}

      {open === "files" && <Files agent={agent} />}
    </div>
  );
}

/** The projects, asked for when "more…" first opens and again on "dunmir-projects". */
function useProjectsLater(set: (p: Project[]) => void): () => void {
  const load = useCallback(() => {
    void act<Project[]>({ op: "projects" }, (list) => set(Array.isArray(list) ? list : []));
  }, [set]);
  useEffect(() => {
    window.addEventListener("dunmir-projects", load);
    return () => window.removeEventListener("dunmir-projects", load);
  }, [load]);
  return load;
}

