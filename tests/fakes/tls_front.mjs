// A TLS front for the end-to-end tests: what a tunnel does for a phone.
// It answers HTTPS with a test certificate on 127.0.0.1 and passes the
// bytes through to the bridge's plain port, so the bridge sees the phone's
// own Host header (a public name) and treats it as a phone, not as this
// computer. With `addHeaders` it also writes those headers into the head of
// every request, as a tunnel adds its forwarding header; after a request
// that upgrades the connection (the WebSocket) the bytes pass unchanged.

import { connect } from "node:net";
import { createServer } from "node:tls";

const MAX_HEAD = 64 * 1024;

/** Copies `client` to `backend`, writing `extra` (header lines) into each request head. */
function forwardWithHeaders(client, backend, extra) {
  let buf = Buffer.alloc(0);
  let raw = false;
  let bodyLeft = 0;
  client.on("data", (chunk) => {
    if (raw) {
      backend.write(chunk);
      return;
    }
    buf = Buffer.concat([buf, chunk]);
    for (;;) {
      if (bodyLeft > 0) {
        const n = Math.min(bodyLeft, buf.length);
        backend.write(buf.subarray(0, n));
        buf = buf.subarray(n);
        bodyLeft -= n;
        if (bodyLeft > 0) return;
      }
      const end = buf.indexOf("\r\n\r\n");
      if (end < 0) {
        if (buf.length > MAX_HEAD) client.destroy();
        return;
      }
      const head = buf.subarray(0, end).toString("latin1");
      buf = buf.subarray(end + 4);
      backend.write(head + "\r\n" + extra + "\r\n", "latin1");
      const length = /\r\ncontent-length:\s*(\d+)/i.exec(head);
      bodyLeft = length ? Number(length[1]) : 0;
      if (/\r\nupgrade:/i.test(head)) {
        raw = true;
        if (buf.length > 0) backend.write(buf);
        buf = Buffer.alloc(0);
        return;
      }
      if (buf.length === 0) return;
    }
  });
}

/**
 * Starts the front on `port` (0: any); resolves with the port it took.
 * `addHeaders` ({name: value}) go into every request head.
 */
export function startTlsFront({ cert, key, backendPort, port = 0, addHeaders = null }) {
  const extra = addHeaders
    ? Object.entries(addHeaders)
        .map(([k, v]) => `${k}: ${v}\r\n`)
        .join("")
    : null;
  const server = createServer({ cert, key }, (client) => {
    const backend = connect(backendPort, "127.0.0.1");
    if (extra) forwardWithHeaders(client, backend, extra);
    else client.pipe(backend);
    backend.pipe(client);
    const end = () => {
      client.destroy();
      backend.destroy();
    };
    client.on("error", end);
    backend.on("error", end);
    client.on("close", end);
    backend.on("close", end);
  });
  return new Promise((res, rej) => {
    server.once("error", rej);
    server.listen(port, "127.0.0.1", () => res({ port: server.address().port, close: () => server.close() }));
  });
}
