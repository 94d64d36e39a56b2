// A loopback stand-in for the maker's cloud service as the cloud backup
// uses it, for the end-to-end tests: POST /v1/join hands out an identity,
// and PUT, GET and DELETE /v1/backups/<id> keep copies in memory (PUT and
// DELETE need the identity's secret as a bearer token). Every request is
// recorded as "METHOD path". While `down` is set, every connection is cut
// before an answer, as an unreachable service would. Binds a free port on
// 127.0.0.1.

import { createServer } from "node:http";

const MAX_BODY = 64 * 1024 * 1024;

export async function startCloudBackupFake() {
  const requests = [];
  const backups = new Map();
  let joins = 0;
  let secret = null;
  const state = { down: false };
  const json = (res, status, body) => {
    res.writeHead(status, { "content-type": "application/json" });
    res.end(JSON.stringify(body));
  };
  const server = createServer((req, res) => {
    if (state.down) {
      req.socket.destroy();
      return;
    }
    const chunks = [];
    let size = 0;
    req.on("data", (c) => {
      size += c.length;
      if (size > MAX_BODY) req.destroy();
      else chunks.push(c);
    });
    req.on("end", () => {
      requests.push(`${req.method} ${req.url}`);
      const authorized = secret !== null && req.headers.authorization === `Bearer ${secret}`;
      if (req.method === "POST" && req.url === "/v1/join") {
        joins += 1;
        secret = `secret-${joins}`;
        return json(res, 200, { mac_id: `mac-${joins}`, secret });
      }
      const m = /^\/v1\/backups\/([0-9a-f]+)$/.exec(req.url ?? "");
      if (!m) return json(res, 404, { error: "no such route" });
      const id = m[1];
      if (req.method === "GET") {
        if (!backups.has(id)) return json(res, 404, { error: "no such backup" });
        res.writeHead(200, { "content-type": "application/octet-stream" });
        return res.end(backups.get(id));
      }
      if (!authorized) return json(res, 401, { error: "who are you" });
      if (req.method === "PUT") {
        backups.set(id, Buffer.concat(chunks));
        return json(res, 200, {});
      }
      if (req.method === "DELETE") {
        if (!backups.delete(id)) return json(res, 404, { error: "no such backup" });
        return json(res, 200, {});
      }
      return json(res, 405, { error: "no such method" });
    });
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    requests,
    backups,
    setDown: (down) => {
      state.down = down;
    },
    close: () => new Promise((ok) => server.close(ok)),
  };
}
