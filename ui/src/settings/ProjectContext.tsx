// Project context in the settings: creating a project, sharing chats of one
// project with another (a snapshot copy or ongoing access), and the shares
// made so far with their revoking. The projects are read again when the
// window event "dunmir-projects" says they changed.

import { useEffect, useState } from "react";
import { ErrorLine } from "../kit/Dialog";
import { store } from "../store";
import { shareLine, sharedText, shareRequest, type ContextShare } from "./connectors";
import { send, useLoad } from "./save";

interface Project {
  id: number;
  name: string;
}

interface Chat {
  id: number;
  title: string;
}

export const PROJECTS_EVENT = "dunmir-projects";

function useProjectsVersion(): number {
  const [v, setV] = useState(0);
  useEffect(() => {
    const bump = () => setV((x) => x + 1);
    window.addEventListener(PROJECTS_EVENT, bump);
    return () => window.removeEventListener(PROJECTS_EVENT, bump);
  }, []);
  return v;
}

export function ProjectContext() {
  const version = useProjectsVersion();
  const projects = useLoad<Project[]>({ op: "projects" }, [version]);
  const list = Array.isArray(projects.data) ? projects.data : [];
  const [name, setName] = useState("");
  const [from, setFrom] = useState<number | null>(null);
  const [to, setTo] = useState<number | null>(null);
  const [mode, setMode] = useState("snapshot");
  const [chosen, setChosen] = useState<number[]>([]);
  const fromId = from ?? list[0]?.id ?? null;
  const toId = to ?? list.find((p) => p.id !== fromId)?.id ?? null;
  const chats = useLoad<Chat[]>(fromId === null ? null : { op: "project_conversations", project_id: fromId }, [fromId, version]);
  const shares = useLoad<ContextShare[]>({ op: "context_shares" }, [version]);
  const share = shareRequest(fromId, toId, mode, chosen);

  return (
    <section className="settings-section" aria-labelledby="set-projects">
      <h3 id="set-projects">Project context</h3>
      <form
        className="inline-form"
        onSubmit={(e) => {
          e.preventDefault();
          void send<{ id: number }>({ op: "create_project", name: name.trim() }, () => {
            store().setToast(`Project "${name.trim()}" created.`);
            setName("");
            window.dispatchEvent(new Event(PROJECTS_EVENT));
          });
        }}
      >
        <input aria-label="New project's name" dir="auto" value={name} onChange={(e) => setName(e.target.value)} />
        <button type="submit">Create project</button>
      </form>
      <ErrorLine text={projects.error} />
      <div className="inline-form">
        <label className="settings-field">
          <span>Share from</span>
          <select
            aria-label="Share from"
            value={fromId ?? ""}
            onChange={(e) => {
              setFrom(Number(e.target.value));
              setChosen([]);
            }}
          >
            {list.map((p) => (
              <option key={p.id} value={p.id}>
                {p.name}
              </option>
            ))}
          </select>
        </label>
        <label className="settings-field">
          <span>with</span>
          <select aria-label="Share with" value={toId ?? ""} onChange={(e) => setTo(Number(e.target.value))}>
            {list.map((p) => (
              <option key={p.id} value={p.id}>
                {p.name}
              </option>
            ))}
          </select>
        </label>
        <label className="settings-field">
          <span>as</span>
          <select aria-label="Share as" value={mode} onChange={(e) => setMode(e.target.value)}>
            <option value="snapshot">Snapshot</option>
            <option value="ongoing">Ongoing</option>
          </select>
        </label>
      </div>
      <ErrorLine text={chats.error} />
      <div role="group" aria-label="Conversations to share">
        {(Array.isArray(chats.data) ? chats.data : []).map((c) => (
          <label className="check" key={c.id}>
            <input
              type="checkbox"
              checked={chosen.includes(c.id)}
              onChange={(e) => setChosen(e.target.checked ? [...chosen, c.id] : chosen.filter((x) => x !== c.id))}
            />
            <span dir="auto">{c.title}</span>
          </label>
        ))}
      </div>
      <button
        type="button"
        disabled={share === null}
        onClick={() =>
          share &&
          void send(share, () => {
            store().setToast(sharedText(mode));
            setChosen([]);
            shares.reload();
          })
        }
      >
        Share selected context
      </button>
      <ErrorLine text={shares.error} />
      <ul className="settings-list" aria-label="Shared context">
        {(Array.isArray(shares.data) ? shares.data : []).map((s) => (
          <li key={s.id}>
            <span dir="auto">{shareLine(s)}</span>
            {!s.revoked_at && (
              <button type="button" onClick={() => void send({ op: "revoke_context_share", id: s.id }, shares.reload)}>
                Revoke
              </button>
            )}
          </li>
        ))}
      </ul>
    </section>
  );
}
