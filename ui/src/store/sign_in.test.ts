// What the page reads after a sign-in, with the store on the real bridge
// client over a fake socket: on a slow link every read is paid for, and reads
// of the same thing pile up behind each other.

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { clientOnFakeSockets, FakeSocket } from "../connection/fakeSocket";
import type { ChatItem } from "../types";
import { snapshot } from "./fixtures";
import { createVorlenStore, type VorlenStore } from "./store";

class ChatSocket extends FakeSocket {
  reads(): string[] {
    return this.requests().map((f) => (f.req.op === "chat" ? `chat ${String(f.req.agent_id)}` : f.req.op));
  }
  /** Answers every request not answered yet, as the program would. */
  answerAll(answered: Set<number>): void {
    for (const f of this.requests()) {
      if (answered.has(f.id)) continue;
      answered.add(f.id);
      const item: ChatItem = { id: "1:0", at: "", kind: "human", peer: null, text: "hello", is_error: false };
      this.frame({ id: f.id, ok: f.req.op === "snapshot" ? snapshot() : { session_id: 1, items: [item] } });
    }
  }
}

interface Page {
  store: VorlenStore;
  sockets: ChatSocket[];
}

/**
 * The page: the store on a bridge client, and a chat view that, as the
 * inspector's does, asks for the selected agent's chat whenever none is held.
 */
function page(): Page {
  const { client, sockets } = clientOnFakeSockets(() => new ChatSocket());
  const store = createVorlenStore({
    request: (req) => client.request(req) as never,
    subscribe: (l) => client.subscribe(l),
    now: () => Date.now(),
    setTheme: () => {},
  });
  let viewLoading = false;
  store.subscribe((s) => {
    if (s.selected === null || s.chats[s.selected] || viewLoading) return;
    viewLoading = true;
    store
      .getState()
      .loadChat(s.selected, true)
      .catch(() => {})
      .finally(() => {
        viewLoading = false;
      });
  });
  return { store, sockets };
}

async function signIn(p: Page): Promise<ChatSocket> {
  for (let i = 0; i < 5; i++) await Promise.resolve();
  const s = p.sockets[p.sockets.length - 1];
  s.readyState = 1;
  s.frame({ auth: "ok", local: false });
  await vi.advanceTimersByTimeAsync(200);
  return s;
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("after a sign-in the page reads what it shows once", () => {
  it("reads one snapshot and one chat on a first load", async () => {
    const p = page();
    void p.store.getState().init();
    const s = await signIn(p);
    const answered = new Set<number>();
    s.answerAll(answered);
    await vi.advanceTimersByTimeAsync(200);
    s.answerAll(answered);
    await vi.advanceTimersByTimeAsync(200);
    expect(s.reads()).toEqual(["snapshot", "chat 1"]);
    expect(p.store.getState().chats[1]?.items).toHaveLength(1);
  });

  it("reads one snapshot and one chat after a socket lost with reads unanswered", async () => {
    const p = page();
    void p.store.getState().init();
    const first = await signIn(p);
    const answered = new Set<number>();
    first.answerAll(answered);
    await vi.advanceTimersByTimeAsync(200);
    first.answerAll(answered);
    // On a slow link: the agents changed and a new chat began, and the
    // socket goes before either read is answered.
    first.frame({ event: { type: "agents" } });
    first.frame({ event: { type: "session", agent_id: 1 } });
    await vi.advanceTimersByTimeAsync(100);
    expect(first.reads().slice(2).sort()).toEqual(["chat 1", "snapshot"]);
    first.hangUp();
    await vi.advanceTimersByTimeAsync(1_500);
    const second = await signIn(p);
    expect(second).not.toBe(first);
    expect(second.reads().sort()).toEqual(["chat 1", "snapshot"]);
    second.answerAll(answered);
    await vi.advanceTimersByTimeAsync(200);
    expect(second.reads().sort()).toEqual(["chat 1", "snapshot"]);
    expect(p.store.getState().chats[1]?.items).toHaveLength(1);
    expect(p.store.getState().snap).not.toBeNull();
  });
});
