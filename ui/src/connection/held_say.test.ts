// A message held on the page while its computer stalled, sent again after
// the sign-in that follows, on a slow link: once the computer answers it
// (as delivered before, by its key) the page no longer shows it as waiting
// on this device.

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Outbox } from "../composer/outbox";
import { clientOnFakeSockets, FakeSocket } from "./fakeSocket";

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("a held message the computer has", () => {
  it("is shown as sent once its retry is answered behind slow answers", async () => {
    const { client, sockets } = clientOnFakeSockets(() => new FakeSocket());
    client.subscribe(() => {});
    const stored = new Map<string, string>();
    const shown: string[][] = [];
    const ob = new Outbox({
      storage: { getItem: (k) => stored.get(k) ?? null, setItem: (k, v) => void stored.set(k, v) },
      lock: (_name, work) => work(),
      connected: () => client.link().connected,
      village: () => (client.link().connected ? "v1" : null),
      typedIn: () => "v1",
      request: (req) => client.request(req),
      waiting: () => () => {},
      changed: () => shown.push(ob.held().map((x) => x.text)),
      newKey: () => "k1",
    });
    for (let i = 0; i < 5; i++) await Promise.resolve();
    const first = sockets[0];
    first.readyState = 1;
    first.frame({ auth: "ok", local: false });

    // The computer stalls while the message goes: the page gives the socket
    // up and keeps the message.
    const said = ob.say({ agent_id: 1, text: "build a mill" }, 1, "build a mill");
    await vi.advanceTimersByTimeAsync(12_000);
    await expect(said).resolves.toBe("held");
    expect(ob.held().map((x) => x.text)).toEqual(["build a mill"]);

    // Signed in again on a slow link: the sign-in's reads go first and their
    // answers take 9 s each to come down; the message goes behind them.
    await vi.advanceTimersByTimeAsync(1_500);
    const second = sockets[1];
    second.readyState = 1;
    second.frame({ auth: "ok", local: false });
    const reads = [client.request({ op: "snapshot" }), client.request({ op: "chat", agent_id: 1 })];
    const flushed = ob.flush();
    await vi.advanceTimersByTimeAsync(0);
    expect(second.requests().map((f) => f.req.op)).toEqual(["snapshot", "chat", "say"]);
    for (const f of second.requests()) {
      await vi.advanceTimersByTimeAsync(9_000);
      // The say is answered as delivered before: same key, same agent.
      second.frame({ id: f.id, ok: f.req.op === "say" ? { agent_id: 1 } : {} });
    }
    await Promise.all(reads);
    await flushed;
    expect(second.requests().find((f) => f.req.op === "say")?.req.key).toBe("k1");
    expect(ob.held()).toEqual([]);
    expect(shown[shown.length - 1]).toEqual([]);
    expect(sockets).toHaveLength(2);
  });
});
