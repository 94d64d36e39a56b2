import { describe, expect, it } from "vitest";
import {
  bridgeUrl,
  MAKER_SITE,
  NOT_A_PAIRING_CODE,
  pairFromFragment,
  readPairingLink,
  readTyped,
  readTypedPairing,
  TYPE_BOTH,
  type PageLocation,
} from "./address";
import { detectHost, deviceLabel, findShellBridge } from "./host";

function page(href: string): PageLocation {
  const u = new URL(href);
  return { protocol: u.protocol, host: u.host, port: u.port, href: u.href };
}

describe("bridge address", () => {
  it.each([
    ["phone app server", { phoneAppServer: "https://mac.example.net", bridgeParam: null, at: "http://localhost/" }, "wss://mac.example.net/ws"],
    ["own origin over http", { phoneAppServer: null, bridgeParam: null, at: "http://127.0.0.1:7777/" }, "ws://127.0.0.1:7777/ws"],
    ["own origin over https", { phoneAppServer: null, bridgeParam: null, at: "https://mac.example.net/x" }, "wss://mac.example.net/ws"],
    ["development server", { phoneAppServer: null, bridgeParam: null, at: "http://localhost:5173/" }, "ws://127.0.0.1:7777/ws"],
    ["bridge parameter: a same-origin path", { phoneAppServer: null, bridgeParam: "/ws", at: "http://127.0.0.1:7777/?bridge=/ws" }, "ws://127.0.0.1:7777/ws"],
    ["bridge parameter: the page's own origin", { phoneAppServer: null, bridgeParam: "ws://127.0.0.1:7777/ws", at: "http://127.0.0.1:7777/" }, "ws://127.0.0.1:7777/ws"],
    // A crafted link must not send the stored device token elsewhere.
    ["bridge parameter: another server is ignored", { phoneAppServer: null, bridgeParam: "wss://evil.example/ws", at: "https://mac.example.net/" }, "wss://mac.example.net/ws"],
    ["bridge parameter: another port is ignored", { phoneAppServer: null, bridgeParam: "ws://127.0.0.1:9999/ws", at: "http://127.0.0.1:7777/" }, "ws://127.0.0.1:7777/ws"],
    ["bridge parameter: protocol-relative elsewhere is ignored", { phoneAppServer: null, bridgeParam: "//evil.example/ws", at: "http://127.0.0.1:7777/" }, "ws://127.0.0.1:7777/ws"],
    ["bridge parameter: plain socket from an https page is ignored", { phoneAppServer: null, bridgeParam: "ws://mac.example.net/ws", at: "https://mac.example.net/" }, "wss://mac.example.net/ws"],
    ["bridge parameter: garbage is ignored", { phoneAppServer: null, bridgeParam: "http://[", at: "http://127.0.0.1:7777/" }, "ws://127.0.0.1:7777/ws"],
  ])("%s", (_name, c, want) => {
    expect(bridgeUrl({ phoneAppServer: c.phoneAppServer, bridgeParam: c.bridgeParam, location: page(c.at) })).toBe(want);
  });
});

describe("host mode", () => {
  const linux = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)";
  const iphone = "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15";
  it.each([
    ["desktop window", { shell: true, userAgent: linux, search: "" }, "desktop"],
    ["second instance inside the window", { shell: true, userAgent: linux, search: "?client=1" }, "bridge"],
    ["phone app", { shell: true, userAgent: iphone, search: "" }, "phoneApp"],
    ["browser", { shell: false, userAgent: linux, search: "" }, "bridge"],
    ["browser on an iPhone", { shell: false, userAgent: iphone, search: "" }, "bridge"],
  ])("%s", (_name, facts, mode) => {
    expect(detectHost(facts).mode).toBe(mode);
  });

  it("accepts only a shell object that offers invoke and listen", () => {
    expect(findShellBridge({})).toBeNull();
    expect(findShellBridge({ __DUNMIR__: { invoke: () => Promise.resolve() } })).toBeNull();
    const b = { invoke: () => Promise.resolve(), listen: () => {} };
    expect(findShellBridge({ __DUNMIR__: b })).toBe(b);
  });
});

describe("device label", () => {
  it.each([
    ["Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) Version/17.0 Mobile Safari/604.1", false, "iPhone (Safari)"],
    ["Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) Mobile/15E148", true, "iPhone (home screen)"],
    ["Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X) Mobile/15E148", false, "iPad"],
    ["Mozilla/5.0 (Linux; Android 14; Pixel 8) Chrome/120.0 Mobile Safari/537.36", false, "Android phone (Chrome)"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14.1; rv:120.0) Gecko/20100101 Firefox/120.0", false, "Mac (Firefox)"],
    ["Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0 Safari/537.36", false, "Browser (Chrome)"],
    ["curl/8.0", false, "Browser"],
  ])("%s", (ua, standalone, want) => {
    expect(deviceLabel(ua, standalone)).toBe(want);
  });
});

describe("pairing codes and passcodes", () => {
  it.each([
    ["#pair=ABCD-2345", "ABCD-2345"],
    ["#u=https://x.example&pair=abcd2345", "abcd2345"],
    ["#pair=AB<script>", null],
    ["#panel=petitions", null],
    ["", null],
  ])("fragment %s", (hash, want) => {
    expect(pairFromFragment(hash)).toBe(want);
  });

  it.each([
    ["ABCD-2345", { pair: "ABCD2345" }],
    ["abcd2345", { pair: "abcd2345" }],
    [" abcd 2345 ", { pair: "abcd2345" }],
    ["ABCD-234", { passcode: "ABCD-234" }],
    ["correct horse battery", { passcode: "correct horse battery" }],
    ["ABCD-23456", { passcode: "ABCD-23456" }],
  ])("typed %j", (text, want) => {
    expect(readTyped(text)).toEqual(want);
  });
});

describe("phone app pairing links", () => {
  it.each([
    [`${MAKER_SITE}/p#u=https://mac.example.net&pair=ABCD2345`, { server: "https://mac.example.net", code: "ABCD2345" }],
    [`${MAKER_SITE}/pair#u=https://my-mac.tunnel.example&pair=AB-CD`, { server: "https://my-mac.tunnel.example", code: "AB-CD" }],
    [`${MAKER_SITE}/p#u=https://mac.example.net/evil&pair=ABCD2345`, null],
    [`${MAKER_SITE}/p#u=http://mac.example.net&pair=ABCD2345`, null],
    [`${MAKER_SITE}/p#u=https://localhost&pair=ABCD2345`, null],
    [`${MAKER_SITE}/t#u=https://mac.example.net&pair=ABCD2345`, null],
    ["https://mac.example.net/anything#pair=ABCD2345", { server: "https://mac.example.net", code: "ABCD2345" }],
    ["http://mac.example.net/#pair=ABCD2345", null],
    ["https://mac.example.net/", null],
    ["ABCD2345", null],
  ])("%s", (link, want) => {
    expect(readPairingLink(link)).toEqual(want);
  });

  it("has the refusal text at hand", () => {
    expect(NOT_A_PAIRING_CODE).toBe("That isn't a Dunmir pairing code.");
  });

  it.each([
    ["mac.example.net", "abcd-2345", { server: "https://mac.example.net", code: "abcd2345" }],
    ["https://mac.example.net///", "ABCD2345", { server: "https://mac.example.net", code: "ABCD2345" }],
    ["http://127.0.0.1:7777", "ABCD2345", { server: "http://127.0.0.1:7777", code: "ABCD2345" }],
    ["http://localhost", "ABCD2345", { server: "http://localhost", code: "ABCD2345" }],
    ["http://mac.example.net", "ABCD2345", TYPE_BOTH],
    ["https://mac.example.net", "ABCD234", TYPE_BOTH],
    ["", "ABCD2345", TYPE_BOTH],
  ])("typed server %s and code %s", (server, code, want) => {
    expect(readTypedPairing(server, code)).toEqual(want);
  });
});
