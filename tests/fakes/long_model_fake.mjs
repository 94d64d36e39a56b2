// A loopback stand-in for the Anthropic Messages API that makes every chat
// long: each reply is one short text ("Noted, 1", "Noted, 2", ...) whose
// usage reports `inputTokens` of prompt (90,000 unless told: past the size
// at which an agent's next turn starts a new chat). While it is held
// (`hold()` until `release()`), a request waits before it is answered, so
// that the agent stays at work and messages said meanwhile wait behind it.
// POST /v1/messages answers an event stream (the documented events); GET
// /v1/models answers 200. Every request's body is kept in `bodies`, parsed.
// Binds a free port on 127.0.0.1.

import { createServer } from "node:http";

const event = (type, data) => `event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`;

export async function startLongModelFake({ inputTokens = 90_000 } = {}) {
  const bodies = [];
  let held = null;
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", async () => {
      if (req.method === "GET" && req.url === "/v1/models") {
        res.writeHead(200, { "content-type": "application/json" });
        res.end('{"data":[]}');
        return;
      }
      if (req.method !== "POST" || req.url !== "/v1/messages") {
        res.writeHead(404);
        res.end();
        return;
      }
      let parsed = {};
      try {
        parsed = JSON.parse(body);
      } catch {
        // kept as it came
      }
      bodies.push(parsed);
      const n = bodies.length;
      if (held) await held.promise;
      const model = parsed.model ?? "claude-sonnet-5-5";
      const text = `Noted, ${n}`;
      res.writeHead(200, { "content-type": "text/event-stream" });
      const usage = { input_tokens: inputTokens, output_tokens: 3 };
      res.write(event("message_start", { message: { id: `msg_long_${n}`, type: "message", role: "assistant", model, content: [], stop_reason: null, stop_sequence: null, usage } }));
      res.write(event("content_block_start", { index: 0, content_block: { type: "text", text: "" } }));
      res.write(event("content_block_delta", { index: 0, delta: { type: "text_delta", text } }));
      res.write(event("content_block_stop", { index: 0 }));
      res.write(event("message_delta", { delta: { stop_reason: "end_turn", stop_sequence: null }, usage: { output_tokens: 3 } }));
      res.end(event("message_stop", {}));
    });
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    bodies,
    /** Requests from now on wait until `release()`. */
    hold() {
      let open;
      const promise = new Promise((ok) => (open = ok));
      held = { promise, open };
    },
    release() {
      held?.open();
      held = null;
    },
    close: () =>
      new Promise((ok) => {
        held?.open();
        server.closeAllConnections?.();
        server.close(ok);
      }),
  };
}
