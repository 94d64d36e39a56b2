// Reading a long chat back to its first message. The back end answers a
// chat's newest part and names the message before which more is kept
// (`earlier`); each part before it is asked for with `before` and put in
// place above what is held. The open chat and a past chat opened in the
// archive page back through this one function, so both read a chat whole.

import type { Req } from "../types";
import { chatOf, withEarlier, type ChatPart, type ChatState } from "./reducer";

export type ChatRequest = (req: Req) => Promise<ChatPart>;

/**
 * Reads a chat's newest part: the agent's open chat, or the session
 * `sessionId` (a past one, as the archive opens it).
 */
export async function readChat(request: ChatRequest, agentId: number, sessionId?: number): Promise<ChatState> {
  const part = await request(sessionId === undefined ? { op: "chat", agent_id: agentId } : { op: "chat", agent_id: agentId, session_id: sessionId });
  return chatOf({ ...part, items: Array.isArray(part.items) ? part.items : [] });
}

/**
 * Puts the part before the oldest message of the chat `held()` gives in
 * place, handing the chat with it to `put`. `held` is asked again when the
 * part comes: a chat read afresh, moved to another session or closed
 * meanwhile (undefined) takes nothing. Whether anything came in above what
 * was held.
 */
export async function loadEarlierPart(request: ChatRequest, agentId: number, held: () => ChatState | undefined, put: (chat: ChatState) => void): Promise<boolean> {
  const chat = held();
  if (chat?.earlier === undefined) return false;
  const asked = chat.earlier;
  const part = await request({ op: "chat", agent_id: agentId, session_id: chat.sessionId, before: asked });
  const now = held();
  const next = now ? withEarlier(now, asked, { ...part, items: Array.isArray(part.items) ? part.items : [] }) : null;
  if (!now || !next) return false;
  put(next);
  return next.items[0]?.id !== now.items[0]?.id;
}
