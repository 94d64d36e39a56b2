// The archive of an agent's earlier sessions: searched 150 ms after the last
// keystroke; a row opens that session's items, read-only. A long session
// opens at its newest part and reads back to its first message as the open
// chat does, through the same paging.

import { useEffect, useRef, useState } from "react";
import { errorText, request } from "../connection";
import { EarlierLine, useKeptPlace } from "../chat/Earlier";
import { itemView } from "../chat/items";
import { actedOn, showError } from "../kit/errors";
import { timeText } from "../kit/time";
import { loadEarlierPart, readChat, type ChatRequest } from "../store/paging";
import type { ChatState } from "../store/reducer";
import type { AgentStatus } from "../types";

interface SessionRow {
  id: number;
  title: string | null;
  started_at: string;
  count: number;
}

interface Opened {
  id: number;
  chat: ChatState;
}

export const ARCHIVE_DELAY_MS = 150;

const ask: ChatRequest = (req) => request(req);

export function Archive({ agent }: { agent: AgentStatus }) {
  const [query, setQuery] = useState("");
  const [rows, setRows] = useState<SessionRow[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState<Opened | null>(null);
  // The session shown as it is now, which a part read back meets when it
  // comes; and the row clicked last, the one whose answer is shown.
  const shown = useRef<Opened | null>(null);
  const asked = useRef(0);
  const scroller = useRef<HTMLDivElement>(null);
  const place = useKeptPlace(scroller, open?.chat.items[0]?.id ?? null);

  const showOpened = (next: Opened) => {
    shown.current = next;
    setOpen(next);
  };

  // Read again when the agent's chat closes: it joins the list.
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
  }, [agent.id, agent.session_id, query]);

  // A session that cannot be opened says why beside its row.
  const show = async (id: number) => {
    const anchor = actedOn();
    asked.current = id;
    try {
      const chat = await readChat(ask, agent.id, id);
      if (asked.current === id) showOpened({ id, chat });
    } catch (err) {
      showError(errorText(err), anchor);
    }
  };

  const earlier = (id: number) =>
    loadEarlierPart(
      ask,
      agent.id,
      () => (shown.current?.id === id ? shown.current.chat : undefined),
      (chat) => showOpened({ id, chat }),
    );

  return (
    <div className="archive" ref={scroller}>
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
            <span className="hint">{` ${timeText(r.started_at)} · ${r.count} entries`}</span>
            {open?.id === r.id && (
              <>
                {open.chat.earlier !== undefined && <EarlierLine load={() => earlier(r.id)} keep={place.keep} drop={place.drop} />}
                <ol className="items read-only">
                  {open.chat.items.map((it) => {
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
              </>
            )}
          </li>
        ))}
      </ul>
    </div>
  );
}
