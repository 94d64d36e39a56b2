import { describe, expect, it } from "vitest";
import { BrowserCredentials, PASSCODE_KEY, PhoneAppCredentials, TOKEN_KEY, type KeyValue } from "./credentials";

function memory(init: Record<string, string> = {}): KeyValue & { data: Map<string, string> } {
  const data = new Map(Object.entries(init));
  return { data, get: (k) => data.get(k) ?? null, set: (k, v) => void data.set(k, v), remove: (k) => void data.delete(k) };
}

function browser(opts: { token?: string; passcode?: string; keptCode?: string | null; typed?: string | string[] } = {}) {
  const local = memory(opts.token ? { [TOKEN_KEY]: opts.token } : {});
  const session = memory(opts.passcode ? { [PASSCODE_KEY]: opts.passcode } : {});
  const screens: { passcodeAllowed: boolean; reason: string | null }[] = [];
  const creds = new BrowserCredentials({
    local,
    session,
    keptCode: opts.keptCode ?? null,
    label: () => "Browser (Firefox)",
    showPairing: async (passcodeAllowed, reason) => {
      screens.push({ passcodeAllowed, reason });
      const typed = opts.typed ?? "";
      return Array.isArray(typed) ? (typed[screens.length - 1] ?? "") : typed;
    },
  });
  return { creds, local, session, screens };
}

describe("browser credentials", () => {
  it("uses a code from the address once, with the device label, before a stored token", async () => {
    const b = browser({ token: "tok", keptCode: "ABCD-2345" });
    expect(await b.creds.pick(false, null)).toEqual({ pair: "ABCD-2345", name: "Browser (Firefox)" });
    expect(await b.creds.pick(false, null)).toEqual({ token: "tok" });
  });

  it("offers the session's passcode only when the bridge takes passcodes", async () => {
    expect(await browser({ passcode: "hunter2" }).creds.pick(true, null)).toEqual({ passcode: "hunter2" });
    const b = browser({ passcode: "hunter2", typed: "ABCD2345" });
    expect(await b.creds.pick(false, null)).toEqual({ pair: "ABCD2345", name: "Browser (Firefox)" });
    expect(b.screens).toEqual([{ passcodeAllowed: false, reason: null }]);
  });

  it.each([
    ["abcd-2345", { pair: "abcd2345", name: "Browser (Firefox)" }, null],
    ["AB CD 23 45", { pair: "ABCD2345", name: "Browser (Firefox)" }, null],
    ["open sesame", { passcode: "open sesame" }, "open sesame"],
  ])("typed %j on the pairing screen", async (typed, want, kept) => {
    const b = browser({ typed });
    expect(await b.creds.pick(true, "not signed in")).toEqual(want);
    expect(b.screens).toEqual([{ passcodeAllowed: true, reason: "not signed in" }]);
    expect(b.session.get(PASSCODE_KEY)).toBe(kept);
  });

  it.each([
    ["a code a letter short", ["ABCD-234", "ABCD-2345"]],
    ["digits of another kind of code", ["000000", "ABCD2345"]],
    ["a code with a letter too many, twice", ["ABCD-23456", "ABCD 23456", "abcd-2345"]],
  ])("without passcodes, %s is refused on the screen and not sent", async (_what, typed) => {
    const b = browser({ typed });
    const last = typed[typed.length - 1].replace(/[^A-Za-z0-9]/g, "");
    expect(await b.creds.pick(false, null)).toEqual({ pair: last, name: "Browser (Firefox)" });
    expect(b.screens).toEqual([
      { passcodeAllowed: false, reason: null },
      ...typed.slice(1).map(() => ({ passcodeAllowed: false, reason: "That isn't a Dunmir pairing code." })),
    ]);
    expect(b.session.get(PASSCODE_KEY)).toBeNull();
  });

  it("after a denied token shows the pairing screen with the reason", async () => {
    const b = browser({ token: "old", typed: "ABCD2345" });
    expect(await b.creds.pick(false, null)).toEqual({ token: "old" });
    b.creds.forget("token");
    expect(b.local.get(TOKEN_KEY)).toBeNull();
    await b.creds.pick(false, "this phone isn't paired any more");
    expect(b.screens).toEqual([{ passcodeAllowed: false, reason: "this phone isn't paired any more" }]);
    b.creds.storeToken("new");
    expect(b.local.get(TOKEN_KEY)).toBe("new");
  });
});

function phoneApp(keychain: { server: string | null; token: string | null }) {
  const writes: [string, string][] = [];
  const shared: [string, string][] = [];
  const gates: (string | undefined)[] = [];
  const creds = new PhoneAppCredentials({
    readKeychain: async () => keychain,
    writeKeychain: async (k, v) => void writes.push([k, v]),
    sharePairing: (s, t) => void shared.push([s, t]),
    label: () => "iPhone (home screen)",
    showGate: async (message) => {
      gates.push(message);
      return { server: "https://mac.example.net", code: "ABCD2345" };
    },
  });
  return { creds, writes, shared, gates };
}

describe("phone app credentials", () => {
  it("with nothing stored asks for a pairing, keeps the server and uses the code once", async () => {
    const p = phoneApp({ server: null, token: null });
    expect(await p.creds.serverAddress()).toBe("https://mac.example.net");
    expect(await p.creds.pick()).toEqual({ pair: "ABCD2345", name: "iPhone (home screen)" });
    expect(p.gates).toHaveLength(1);
    expect(p.writes).toEqual([["server", "https://mac.example.net"]]);
    expect(p.shared).toEqual([["https://mac.example.net", ""]]);
    await p.creds.setToken("tok");
    expect(await p.creds.pick()).toEqual({ token: "tok" });
    expect(p.shared[p.shared.length - 1]).toEqual(["https://mac.example.net", "tok"]);
  });

  it("signs in with the stored token without a gate", async () => {
    const p = phoneApp({ server: "https://mac.example.net", token: "tok" });
    expect(await p.creds.serverAddress()).toBe("https://mac.example.net");
    expect(await p.creds.pick()).toEqual({ token: "tok" });
    expect(p.gates).toEqual([]);
  });

  it("after the token is forgotten pairs again", async () => {
    const p = phoneApp({ server: "https://old.example.net", token: "tok" });
    await p.creds.setToken(null);
    expect(await p.creds.pick()).toEqual({ pair: "ABCD2345", name: "iPhone (home screen)" });
    expect(p.writes).toEqual([
      ["token", ""],
      ["server", "https://mac.example.net"],
    ]);
  });
});
