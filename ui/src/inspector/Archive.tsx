// The archive of an agent's earlier sessions: searched 150 ms after the last
// keystroke; a row opens that session's items, read-only.

import { useEffect, useState } from "react";
import { errorText, request } from "../connection";
import { act } from "../chat/act";
import { itemView } from "../chat/items";
import type { AgentStatus, ChatItem } from "../types";

interface SessionRow {
  id: number;
  title: string | null;
  started_at: string;
  count: number;
}

export const ARCHIVE_DELAY_MS = 150;

export function Archive({ agent }: { agent: AgentStatus }) {
  const [query, setQuery] = useState("");
  const [rows, setRows] = useState<SessionRow[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState<{ id: number; items: ChatItem[] } | null>(null);

  useEffect(() => {
    let live = true;
    const t = setTimeout(() => {
      request<SessionRow[]>({ op: "archive", agent_id: agent.id, query }).then(
        (list) => {
          if (!live) return;
          setRows(Array.isArray(list) ? list : []);
          setError(null);
        },
        (err) => live && setError(errorText(err)),
      );
    }, ARCHIVE_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(t);
    };
  }, [agent.id, query]);

  // A session that cannot be opened says why beside its row.
  const show = (id: number) => act<{ items: ChatItem[] }>({ op: "chat", agent_id: agent.id, session_id: id }, (r) => setOpen({ id, items: r.items ?? [] }));

  return (
    <div className="archive">
      <input value={query} dir="auto" aria-label="Search earlier sessions" placeholder="Search earlier sessions" onChange={(e) => setQuery(e.target.value)} />
      {error && <p className="chat-error">{error}</p>}
      {rows && rows.length === 0 && (
        <p className="hint">{query.trim() ? "Nothing in the archive matches." : "No sessions yet. What is said to this agent is kept here."}</p>
      )}
      <ul className="sessions">
        {(rows ?? []).map((r) => (
          <li key={r.id}>
            <button type="button" className="link" onClick={() => void show(r.id)}>
              <span dir="auto">{r.title || "untitled"}</span>
            </button>
            <span className="hint">{` ${r.started_at} · ${r.count} entries`}</span>
            {open?.id === r.id && (
              <ol className="items read-only">
                {open.items.map((it) => {
                  const v = itemView(it, agent.slug);
                  return (
                    <li key={it.id} className={"item " + v.cls}>
                      {v.label && <div className="item-label">{v.label}</div>}
                      <div className="item-text" dir="auto">
                        {v.text}
                      </div>
                    </li>
                  );
                })}
              </ol>
            )}
          </li>
        ))}
      </ul>
    </div>
  );
}
