// A loopback stand-in for a model provider's key check, for the end-to-end
// tests: GET /v1/models (Anthropic) or /models (OpenAI-compatible) answers
// 200 for the keys in `good` and 401 for any other, and remembers every key
// it was asked about. Binds a free port on 127.0.0.1.

import { createServer } from "node:http";

export async function startKeyCheckFake(good) {
  const asked = [];
  const server = createServer((req, res) => {
    const key = req.headers["x-api-key"] ?? String(req.headers.authorization ?? "").replace(/^Bearer /, "");
    asked.push({ path: req.url, key });
    const known = req.url === "/v1/models" || req.url === "/models";
    const status = !known ? 404 : good.includes(key) ? 200 : 401;
    res.writeHead(status, { "content-type": "application/json" });
    res.end(status === 200 ? '{"data":[]}' : '{"error":{"type":"authentication_error"}}');
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    asked,
    close: () => new Promise((ok) => server.close(ok)),
  };
}
