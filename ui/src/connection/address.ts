// Addresses: where the bridge's socket is, and how pairing codes and pairing
// links are read. Pure functions; the page passes in its own location.

/** The maker's web site, home of the pairing and trade links. */
export const MAKER_SITE = "https://dunmir.invalid";

export interface PageLocation {
  protocol: string; // "http:" or "https:"
  host: string; // host and port
  port: string;
  href: string;
}

/**
 * The WebSocket address of the bridge.
 *
 * The `bridge` parameter may only name this page's own origin (or a path on
 * it): the socket is where the stored device token goes, and a link that
 * named another server would hand that token to whoever runs it.
 */
export function bridgeUrl(opts: {
  phoneAppServer: string | null;
  bridgeParam: string | null;
  location: PageLocation;
}): string {
  const { location } = opts;
  if (opts.phoneAppServer) return opts.phoneAppServer.replace(/^http/, "ws") + "/ws";
  if (opts.bridgeParam) {
    const same = sameOriginSocket(opts.bridgeParam, location);
    if (same) return same;
  }
  if (location.port === "5173") return "ws://127.0.0.1:7777/ws";
  const scheme = location.protocol === "https:" ? "wss" : "ws";
  return `${scheme}://${location.host}/ws`;
}

/** The parameter as a socket address on the page's own origin, or null. */
export function sameOriginSocket(param: string, location: PageLocation): string | null {
  let url: URL;
  try {
    url = new URL(param, location.href);
  } catch {
    return null;
  }
  const secure = location.protocol === "https:";
  const allowed = secure ? ["https:", "wss:"] : ["http:", "ws:"];
  if (!allowed.includes(url.protocol) || url.host !== location.host || url.username || url.password) return null;
  return `${secure ? "wss" : "ws"}://${url.host}${url.pathname}${url.search}`;
}

const CODE = /^[A-Za-z0-9-]+$/;

/** A pairing code carried in the address's fragment as "pair=CODE", or null. */
export function pairFromFragment(hash: string): string | null {
  const m = /(?:^#?|[#&])pair=([^&]*)/.exec(hash);
  if (!m) return null;
  const code = decodeURIComponent(m[1]);
  return CODE.test(code) ? code : null;
}

export type Typed = { pair: string } | { passcode: string };

/**
 * What the browser pairing screen's one field holds: eight letters and
 * digits (dashes and blanks aside) are a pairing code; anything else is a
 * passcode, sent as typed.
 */
export function readTyped(text: string): Typed {
  const code = text.replace(/[^A-Za-z0-9]/g, "");
  return code.length === 8 ? { pair: code } : { passcode: text };
}

export interface Pairing {
  server: string;
  code: string;
}

export const NOT_A_PAIRING_CODE = "That isn't a Dunmir pairing code.";

/**
 * A scanned or opened pairing link: a link of the maker's site whose path
 * begins "/p" and whose fragment names the phone address `u`, or any other
 * https link, whose origin is then the server. Null for anything else.
 */
export function readPairingLink(text: string, site = MAKER_SITE): Pairing | null {
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    return null;
  }
  if (url.protocol !== "https:") return null;
  const frag = new URLSearchParams(url.hash.replace(/^#/, ""));
  const code = frag.get("pair");
  if (!code || !CODE.test(code)) return null;
  if (url.origin === new URL(site).origin) {
    if (!url.pathname.startsWith("/p")) return null;
    const u = frag.get("u") ?? "";
    return /^https:\/\/[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+$/.test(u) ? { server: u, code } : null;
  }
  return { server: url.origin, code };
}

/** True for a link of the maker's site whose path begins "/p". */
export function isSitePairingLink(text: string, site = MAKER_SITE): boolean {
  try {
    const url = new URL(text);
    return url.origin === new URL(site).origin && url.pathname.startsWith("/p");
  } catch {
    return false;
  }
}

export const TYPE_BOTH = "Enter your computer's https address and the 8-character code.";

/**
 * The phone app's "type it instead" form: an https address (or this
 * computer's own plain-http address) and an 8-character code.
 */
export function readTypedPairing(serverText: string, codeText: string): Pairing | string {
  let server = serverText.trim();
  if (server && !/^[a-z][a-z0-9+.-]*:\/\//i.test(server)) server = "https://" + server;
  server = server.replace(/\/+$/, "");
  const code = codeText.replace(/[^A-Za-z0-9]/g, "");
  let ok = false;
  try {
    const url = new URL(server);
    ok = url.protocol === "https:" && url.hostname !== "";
  } catch {
    ok = false;
  }
  if (!ok) ok = /^http:\/\/(localhost|127\.0\.0\.1)(:\d{1,5})?$/.test(server);
  if (!ok || code.length !== 8) return TYPE_BOTH;
  return { server, code };
}
