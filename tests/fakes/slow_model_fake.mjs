// A loopback stand-in for the Anthropic Messages API whose replies stream
// slowly, for the end-to-end tests that stop a reply while it is written.
// POST /v1/messages answers an event stream (the documented events) whose
// text is `opening` followed by " and another word" again and again, one
// piece every `gapMs`, for at most `pieces` pieces; it stops writing when the
// client goes. GET /v1/models answers 200. Every request's body is kept in
// `bodies`. Binds a free port on 127.0.0.1.

import { createServer } from "node:http";

const event = (type, data) => `event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`;

export async function startSlowModelFake({ opening = "Half a thought", gapMs = 150, pieces = 400 } = {}) {
  const bodies = [];
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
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
      bodies.push(body);
      let model = "claude-sonnet-5-5";
      try {
        model = JSON.parse(body).model ?? model;
      } catch {
        // the model named in the default
      }
      res.writeHead(200, { "content-type": "text/event-stream" });
      const usage = { input_tokens: 10, output_tokens: 1 };
      res.write(event("message_start", { message: { id: "msg_slow", type: "message", role: "assistant", model, content: [], stop_reason: null, stop_sequence: null, usage } }));
      res.write(event("content_block_start", { index: 0, content_block: { type: "text", text: "" } }));
      const delta = (text) => event("content_block_delta", { index: 0, delta: { type: "text_delta", text } });
      res.write(delta(opening));
      let sent = 1;
      const timer = setInterval(() => {
        if (sent < pieces) {
          res.write(delta(" and another word"));
          sent++;
          return;
        }
        clearInterval(timer);
        res.write(event("content_block_stop", { index: 0 }));
        res.write(event("message_delta", { delta: { stop_reason: "end_turn", stop_sequence: null }, usage: { output_tokens: sent } }));
        res.end(event("message_stop", {}));
      }, gapMs);
      res.on("close", () => clearInterval(timer));
    });
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    bodies,
    close: () =>
      new Promise((ok) => {
        server.closeAllConnections?.();
        server.close(ok);
      }),
  };
}
