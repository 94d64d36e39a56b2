import { describe, expect, it } from "vitest";
import type { ChatItem, Req } from "../types";
import { loadEarlierPart, readChat } from "./paging";
import type { ChatPart, ChatState } from "./reducer";

// The back end's `chat` over stored sessions: a part is the newest 2,000
// messages (of those before `before`), and `earlier` names the oldest one
// shown while older ones are left out. Each message gives one item here,
// a tool call two, as chat items do.
const PART = 2000;

function backEnd(sessions: Record<number, { id: number; text: string; tool?: boolean }[]>, open: number, temporary: number[] = []) {
  const sent: Req[] = [];
  const request = async (req: Req): Promise<ChatPart> => {
    sent.push(req);
    const session = (req.session_id as number | undefined) ?? open;
    const before = req.before as number | undefined;
    const all = (sessions[session] ?? []).filter((m) => before === undefined || m.id < before);
    const part = all.slice(-PART);
    const items = part.flatMap((m): ChatItem[] =>
      m.tool
        ? [
            { id: `${m.id}:0`, at: "t", kind: "tool", peer: "shell", text: m.text, is_error: false },
            { id: `${m.id}:1`, at: "t", kind: "result", peer: "shell", text: "ok", is_error: false },
          ]
        : [{ id: `${m.id}:0`, at: "t", kind: "human", peer: null, text: m.text, is_error: false }],
    );
    const answer: ChatPart = all.length > PART ? { session_id: session, items, earlier: part[0].id } : { session_id: session, items };
    // Said with the newest part; the page keeps it for the parts before.
    return temporary.includes(session) && before === undefined ? { ...answer, temporary: true } : answer;
  };
  return { request, sent };
}

// A coding agent's long run: the person's message, 2,020 tool calls and the answer.
function longRun(first: number, count: number) {
  return Array.from({ length: count }, (_, i) => ({ id: first + i, text: i === 0 ? "the person's first message" : `step ${i}`, tool: i > 0 && i < count - 1 }));
}

describe("reading a chat back to its first message", () => {
  it("opens a past chat of more than 2,000 messages in the archive and pages back to its first", async () => {
    const past = longRun(1, 2022);
    const { request, sent } = backEnd({ 7: past, 9: longRun(5000, 3) }, 9);
    let shown: ChatState | undefined = await readChat(request, 1, 7);
    expect(sent).toEqual([{ op: "chat", agent_id: 1, session_id: 7 }]);
    expect(shown.sessionId).toBe(7);
    expect(shown.earlier).toBe(23);
    expect(shown.items[0].id).toBe("23:0");

    const held = () => shown;
    const put = (c: ChatState) => (shown = c);
    expect(await loadEarlierPart(request, 1, held, put)).toBe(true);
    expect(sent[1]).toEqual({ op: "chat", agent_id: 1, session_id: 7, before: 23 });
    expect(shown!.earlier).toBeUndefined();
    expect(shown!.items[0]).toMatchObject({ id: "1:0", kind: "human", text: "the person's first message" });
    // Every message once, in order, the last answer last.
    const ids = shown!.items.map((i) => i.id);
    expect(new Set(ids).size).toBe(ids.length);
    expect(ids.length).toBe(2 + 2020 * 2);
    expect(ids[ids.length - 1]).toBe("2022:0");
    // Nothing is left to read: nothing is asked.
    expect(await loadEarlierPart(request, 1, held, put)).toBe(false);
    expect(sent.length).toBe(2);
  });

  it("reads a chat of several parts back in order", async () => {
    const { request } = backEnd({ 3: longRun(1, 4500) }, 3);
    let chat: ChatState | undefined = await readChat(request, 2);
    let parts = 1;
    while (await loadEarlierPart(request, 2, () => chat, (c) => (chat = c))) parts++;
    expect(parts).toBe(3);
    const ids = chat!.items.filter((i) => i.id.endsWith(":0")).map((i) => Number(i.id.split(":")[0]));
    expect(ids).toEqual(Array.from({ length: 4500 }, (_, i) => i + 1));
  });

  it.each([
    ["a temporary chat", [3], true],
    ["an ordinary chat", [], undefined],
  ] as const)("keeps what the newest part said of %s once an earlier part is in place", async (_, temporary, shown) => {
    const { request } = backEnd({ 3: longRun(1, 2500) }, 3, [...temporary]);
    let chat: ChatState | undefined = await readChat(request, 2);
    expect(chat.temporary).toBe(shown);
    expect(await loadEarlierPart(request, 2, () => chat, (c) => (chat = c))).toBe(true);
    expect(chat!.earlier).toBeUndefined();
    expect(chat!.temporary).toBe(shown);
  });

  it.each<[string, (opened: ChatState) => ChatState | undefined]>([
    ["another session opened meanwhile", () => ({ sessionId: 8, items: [] })],
    ["the chat closed meanwhile", () => undefined],
    ["the chat read afresh meanwhile", (opened) => ({ ...opened, earlier: 1500 })],
  ])("puts nothing in place when the part no longer fits: %s", async (_, meanwhile) => {
    const { request } = backEnd({ 7: longRun(1, 2022) }, 9);
    const opened = await readChat(request, 1, 7);
    let calls = 0;
    let put = false;
    const cameAbove = await loadEarlierPart(
      request,
      1,
      () => (calls++ === 0 ? opened : meanwhile(opened)),
      () => (put = true),
    );
    expect(cameAbove).toBe(false);
    expect(put).toBe(false);
  });
});
