// A TLS front for the end-to-end tests: what a tunnel does for a phone.
// It answers HTTPS with a test certificate on 127.0.0.1 and passes the
// bytes through to the bridge's plain port unchanged, so the bridge sees
// the phone's own Host header (a public name) and treats it as a phone,
// not as this computer.

import { connect } from "node:net";
import { createServer } from "node:tls";

/** Starts the front on `port` (0: any); resolves with the port it took. */
export function startTlsFront({ cert, key, backendPort, port = 0 }) {
  const server = createServer({ cert, key }, (client) => {
    const backend = connect(backendPort, "127.0.0.1");
    client.pipe(backend).pipe(client);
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
