// An agent's notes: loaded again whenever they change (unless the human is
// editing them) and saved when the field loses focus after a change.

import { useEffect, useRef, useState } from "react";
import { errorText, request } from "../connection";
import { act } from "../chat/act";
import { useVorlen } from "../store";
import type { AgentStatus } from "../types";

export function Notes({ agent }: { agent: AgentStatus }) {
  const version = useVorlen((s) => s.notesVersion[agent.id] ?? 0);
  const [body, setBody] = useState("");
  const [error, setError] = useState<string | null>(null);
  const editing = useRef(false);
  const saved = useRef("");

  useEffect(() => {
    if (editing.current) return;
    let live = true;
    request<{ body: string }>({ op: "notes", agent_id: agent.id }).then(
      (r) => {
        if (!live || editing.current) return;
        saved.current = r.body ?? "";
        setBody(saved.current);
        setError(null);
      },
      (err) => live && setError(errorText(err)),
    );
    return () => {
      live = false;
    };
  }, [agent.id, version]);

  return (
    <div className="notes">
      {error && <p className="chat-error">{error}</p>}
      <textarea
        value={body}
        rows={14}
        aria-label={`${agent.slug}'s notes`}
        onFocus={() => {
          editing.current = true;
        }}
        onChange={(e) => setBody(e.target.value)}
        onBlur={(e) => {
          editing.current = false;
          if (body === saved.current) return;
          const text = body;
          // A failure shows beside the notes, not beside whatever took the focus.
          void act(
            { op: "set_notes", agent_id: agent.id, body: text },
            () => {
              saved.current = text;
            },
            e.currentTarget,
          );
        }}
      />
    </div>
  );
}
