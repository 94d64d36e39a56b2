// The CHAT tab of the inspector: the selected agent's chat with the human,
// the reply being written, who is busy on the Mayor's task, and the tools
// of the chat (stop, new chat, try again, other answers, chat model, search,
// files). Items are kept current by the store's chat and stream events.

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { useStore } from "zustand";
import { errorText, linkStore, request } from "../connection";
import { showError } from "../kit/errors";
import { store, useVorlen } from "../store";
import type { AgentStatus, ChatItem } from "../types";
import { pageOutbox, useOutbox } from "../composer/outboxPage";
import { ChatTools } from "./ChatTools";
import { EarlierLine, useKeptPlace } from "./Earlier";
import { openTab } from "../frame/demo";
import { busyLine, confirmsReplace, editField, streamLabel, emptyChatText, helpingLine, itemView, messageIdOf, splitAttached, unplacedChatText, waitingLines, TEMPORARY_CHAT_TEXT, type AttachedPart } from "./items";

/** Leads to the VILLAGE tab with the agent's cottage to be placed. */
function placeCottage(agentId: number): void {
  openTab("village");
  window.dispatchEvent(new CustomEvent("dunmir-place-cottage", { detail: { agentId } }));
}

/**
 * Loads the agent's chat when it is first shown. When the back end cannot
 * give the chat, its error is shown and the chat starts empty on the
 * agent's current session, so that what is said from now on still appears.
 */
function useChat(agent: AgentStatus): { items: ChatItem[] | null; earlier: boolean; error: string | null } {
  const chat = useVorlen((s) => s.chats[agent.id]);
  const [error, setError] = useState<string | null>(null);
  const loading = useRef(false);

  useEffect(() => {
    setError(null);
  }, [agent.id]);

  useEffect(() => {
    if (chat || loading.current) return;
    loading.current = true;
    // A read of it under way (the sign-in's, or the selection's) serves.
    store()
      .loadChat(agent.id, true)
      .then(
        () => setError(null),
        (err) => {
          setError(errorText(err));
          const chats = store().chats;
          if (!chats[agent.id]) store().set({ chats: { ...chats, [agent.id]: { sessionId: agent.session_id, items: [] } } });
        },
      )
      .finally(() => {
        loading.current = false;
      });
  }, [agent.id, agent.session_id, chat]);

  // Without the back end's chat, a new session starts the shown chat afresh.
  useEffect(() => {
    if (error === null || !chat || chat.sessionId === agent.session_id) return;
    store().set({ chats: { ...store().chats, [agent.id]: { sessionId: agent.session_id, items: [] } } });
  }, [error, chat, agent.id, agent.session_id]);

  return { items: chat?.items ?? null, earlier: chat?.earlier !== undefined, error };
}

function Item({ item, agent }: { item: ChatItem; agent: AgentStatus }) {
  const v = itemView(item, agent.slug);
  const [open, setOpen] = useState(false);
  const folded = v.folds && !open;
  const edit = () => {
    const messageId = messageIdOf(item.id);
    if (messageId === null) {
      showError("This message can't be edited: it isn't stored yet.");
      return;
    }
    const field = editField(item.text);
    store().ask("Edit this message?", field.label, field.value, (text) => {
      if (!text) return "Enter the new message, or Cancel.";
      store().ask("Replace later conversation?", "Type replace to confirm", "", (typed) => {
        if (!confirmsReplace(typed)) return "Type replace to confirm, or Cancel.";
        return request({ op: "edit_message", agent_id: agent.id, message_id: messageId, text, confirm: true }).then(() => store().loadChat(agent.id));
      });
    });
  };
  return (
    <li className={"item " + v.cls + (folded ? " folded" : "")} data-kind={item.kind} onClick={v.folds ? () => setOpen(!open) : undefined}>
      {v.label && (
        <div className="item-label">
          {v.label}
          {v.editable && (
            <button type="button" className="link edit" onClick={edit}>
              edit
            </button>
          )}
        </div>
      )}
      {item.kind === "earned" && <span className="earned-mark">+</span>}
      {item.kind === "human" ? (
        <HumanText text={v.text} />
      ) : (
        <div className="item-text" dir="auto">
          {v.text}
        </div>
      )}
    </li>
  );
}

/**
 * The person's own words, with the files they attached as chips; the words
 * read from each file stay folded behind its chip until asked for.
 */
function HumanText({ text }: { text: string }) {
  const { words, files } = splitAttached(text);
  const [shown, setShown] = useState<number | null>(null);
  if (files.length === 0) {
    return (
      <div className="item-text" dir="auto">
        {text}
      </div>
    );
  }
  const open: AttachedPart | null = shown !== null ? (files[shown] ?? null) : null;
  return (
    <>
      {words && (
        <div className="item-text" dir="auto">
          {words}
        </div>
      )}
      <ul className="attached" aria-label="Attached files">
        {files.map((f, i) => (
          <li key={i} className="chip">
            <span dir="auto">{f.name}</span> <span className="attached-kind">{f.kind}</span>
            {f.text !== null && (
              <button type="button" className="link" aria-expanded={shown === i} onClick={() => setShown(shown === i ? null : i)}>
                {shown === i ? "hide text" : "show text"}
              </button>
            )}
          </li>
        ))}
      </ul>
      {open?.text != null && (
        <pre className="attached-text" dir="auto" tabIndex={0} role="region" aria-label={"Text read from " + open.name}>
          {open.text}
        </pre>
      )}
    </>
  );
}

/**
 * The messages for this chat of the village shown that wait on this device
 * for the program (a page cut off from it), each with "Cancel". Those the
 * program refused, and those of other villages, are shown above the
 * composer (HeldNotices).
 */
function HeldHere({ agentId }: { agentId: number }) {
  const items = useOutbox((v) => v.items);
  const sending = useOutbox((v) => v.sending);
  const village = useVorlen((s) => s.snap?.village_identity ?? "");
  const here = items.filter((x) => x.shownAt === agentId && x.key !== sending && x.refused === undefined && (x.village === village || x.village === ""));
  if (here.length === 0) return null;
  return (
    <ol className="items waiting held" aria-label="Waiting on this device">
      {here.map((x) => (
        <li key={x.key} className="item human waiting">
          <div className="item-label">You · waiting on this device</div>
          <div className="item-text" dir="auto">
            {x.shown}
          </div>
          <button type="button" className="link" onClick={() => pageOutbox()?.cancel(x.key)}>
            Cancel
          </button>
        </li>
      ))}
    </ol>
  );
}

export function ChatView({ agent }: { agent: AgentStatus }) {
  const { items, earlier, error } = useChat(agent);
  const stream = useVorlen((s) => s.streams[agent.id]);
  const waiting = useVorlen((s) => s.waiting[agent.id]);
  const kept = useVorlen((s) => s.chats[agent.id]?.kept);
  const temporary = useVorlen((s) => s.chats[agent.id]?.temporary === true);
  const lines = waitingLines(kept, waiting);
  const held = useOutbox((v) => v.items.length);
  const agents = useVorlen((s) => s.snap?.agents ?? []);
  const end = useRef<HTMLDivElement>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const linked = useStore(linkStore, (l) => l.connected);
  const helping = helpingLine(agent, agents, linked);
  const doing = busyLine(agent, linked);
  const unplaced = unplacedChatText(agent);
  const last = items && items.length > 0 ? items[items.length - 1].id : null;
  const first = items && items.length > 0 ? items[0].id : null;

  // Follows the newest message; an earlier part put in place above leaves
  // the end where it is.
  useLayoutEffect(() => {
    end.current?.scrollIntoView({ block: "end" });
  }, [last, agent.state, stream?.text, lines.length, held]);

  // An earlier part put in place above keeps the view where it was.
  const place = useKeptPlace(scroller, first);

  // A chat drawn while hidden (VILLAGE's side chat under another tab) has
  // no height to scroll in: it goes to its newest item when it is shown.
  useEffect(() => {
    const el = scroller.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    let shown = el.clientHeight > 0;
    const watch = new ResizeObserver(() => {
      const now = el.clientHeight > 0;
      if (now && !shown) el.scrollTop = el.scrollHeight;
      shown = now;
    });
    watch.observe(el);
    return () => watch.disconnect();
  }, []);

  return (
    <div className="chat">
      <ChatTools agent={agent} />
      {temporary && (
        <p className="chat-temporary" role="status">
          {TEMPORARY_CHAT_TEXT}
        </p>
      )}
      {unplaced && (
        <p className="chat-unplaced" role="status">
          {unplaced}{" "}
          <button type="button" onClick={() => placeCottage(agent.id)}>
            Place its cottage
          </button>
        </p>
      )}
      {/* Reachable by Tab, so that the keyboard alone can scroll the chat. */}
      <div ref={scroller} className="chat-scroll" tabIndex={0} role="region" aria-label={`Chat with ${agent.slug.toUpperCase()}`}>
        {error && <p className="chat-error">{"Couldn't load this chat: " + error}</p>}
        {earlier && <EarlierLine load={() => store().loadEarlier(agent.id)} keep={place.keep} drop={place.drop} />}
        {items && items.length === 0 && !stream && <p className="chat-empty">{emptyChatText(agent)}</p>}
        <ol className="items">
          {(items ?? []).map((it) => (
            <Item key={it.id} item={it} agent={agent} />
          ))}
        </ol>
        {stream && (
          <div className="item text streaming" aria-live="polite">
            <div className="item-label">{streamLabel(linked)}</div>
            <div className="item-text" dir="auto">
              {stream.text}
            </div>
          </div>
        )}
        {lines.length > 0 && (
          <ol className="items waiting" aria-label="Waiting to be taken">
            {lines.map((w) => (
              <li key={w.key} className="item human waiting">
                <div className="item-label">{w.label}</div>
                <div className="item-text" dir="auto">
                  {w.words}
                </div>
                {w.files.length > 0 && (
                  <ul className="attached" aria-label="Files sent with it">
                    {w.files.map((name, i) => (
                      <li key={i} className="chip" dir="auto">
                        {name}
                      </li>
                    ))}
                  </ul>
                )}
              </li>
            ))}
          </ol>
        )}
        <HeldHere agentId={agent.id} />
        {helping && <p className="helping">{helping}</p>}
        {doing && <p className="doing">{doing}</p>}
        <div ref={end} />
      </div>
    </div>
  );
}
