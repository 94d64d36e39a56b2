// The waiting marks of messages sent with photos over a phone's poor link
// (slowLink.ts: the page's real bridge client on fake sockets, a fake clock,
// the page's real store): a message the computer has is never shown as
// waiting, whichever way the page learns that it has it, and a mark is only
// ever taken by its own message.

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createVorlenStore } from "../store/store";
import type { Req } from "../types";
import { sendComposer } from "./send";
import { chosen, fileOf, Link, rig, settle } from "./slowLink";

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("waiting marks on a poor link", () => {
  it("a photo message whose answer is lost, sent again under its key, leaves no mark, nor does the next one", async () => {
    // 64 kbit/s, 400 ms each way.
    const link = new Link(8, 400, []);
    const r = rig(link);
    const store = createVorlenStore({
      request: <T,>(req: Req) => r.client.request(req) as Promise<T>,
      subscribe: (l) => r.client.subscribe(l),
      now: () => Date.now(),
      setTheme: () => {},
    });
    await settle(store.getState().init(), 30_000);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(store.getState().chats[1]).toEqual({ sessionId: 1, items: [] });
    const made: string[] = [];
    const d = {
      ...r.d,
      waiting: (id: number, text: string, files?: readonly string[]) => {
        made.push(text);
        return store.getState().addWaiting(id, text, files);
      },
    };
    const marks = () => (store.getState().waiting[1] ?? []).map((w) => w.text);

    // The link goes down for 14 s just as the first message's `say` arrives:
    // the computer has it and answers, but the answer and the chat events
    // are lost with the socket the page gives up. The page sends the message
    // again under its key, and the computer answers from the key.
    let cuts = 0;
    r.computer.onSay = () => {
      if (cuts++ === 0) link.cut(14_000);
    };
    const first = sendComposer("Count the sheep by the mill", [chosen("IMG_1.jpg", fileOf(30_000, 1))], d);
    expect((await settle(first, 120_000)).err).toBeUndefined();
    // Marked while its photo went up, and again as its `say` went.
    expect(made).toEqual(["Count the sheep by the mill", "Count the sheep by the mill"]);
    await vi.advanceTimersByTimeAsync(15_000);
    expect(r.sockets.filter((s) => s.closedAt !== null)).toHaveLength(1);
    expect(r.computer.said).toHaveLength(1);
    // The chat read after the sign-in shows it, answered, once; no mark stands for it.
    const shown = store.getState().chats[1].items;
    expect(shown.map((i) => i.kind)).toEqual(["human", "text"]);
    expect(marks()).toEqual([]);

    // The next, with nothing cut: its chat event takes its own mark.
    const next = sendComposer("And the goats", [chosen("IMG_2.jpg", fileOf(30_000, 2))], d);
    expect((await settle(next, 120_000)).err).toBeUndefined();
    expect(made.slice(2)).toEqual(["And the goats", "And the goats"]);
    await vi.advanceTimersByTimeAsync(15_000);
    expect(r.computer.said).toHaveLength(2);
    expect(store.getState().chats[1].items.map((i) => i.kind)).toEqual(["human", "text", "human", "text"]);
    expect(marks()).toEqual([]);
  });
});
