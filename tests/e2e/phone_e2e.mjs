// End to end: a phone with a real authenticator. The program runs without a
// window; a TLS front (tests/fakes/tls_front.mjs) serves its bridge over
// https at the name phone.example, which Chromium resolves to the loopback
// and trusts through an NSS database holding the test authority. Chromium's
// virtual authenticator (DevTools WebAuthn domain: ctap2, internal, user
// verification) stands in for Face ID.
//
//   node phone_e2e.mjs <program> <vorlen_test_cert> <artefact folder>
//
// 1. The computer starts a pairing (`pair_start` on its own socket); the
//    phone's page pairs with the code through the pairing form, typed half
//    before and half after the socket behind the form is lost and replaced.
// 2. A page script registers a passkey: `passkey_options`,
//    `navigator.credentials.create`, `passkey_register`.
// 3. A budget petition is approved from the petitions panel through its
//    Face ID confirmation; the stored counter follows the authenticator's.
//
// Start-up, browser, limits and screenshots come from harness.mjs; the run
// fails at once, naming the package, when Chromium, certutil or sqlite3 is
// missing.

import { execFileSync } from "node:child_process";
import { join } from "node:path";

import { startTlsFront } from "../fakes/tls_front.mjs";
import { CERTUTIL, log, Run, runE2e, STEP_MS, trustedHost } from "./harness.mjs";

const SQLITE = "/usr/bin/sqlite3";
const HOST = "phone.example";

/** One request over a socket of the page's own: signed in as this computer or with the phone's token. */
async function call(page, req) {
  return await page.evaluate(async (req) => {
    const w = window;
    if (!w.__e2eSocket) {
      w.__e2eSocket = new Promise((res, rej) => {
        const scheme = location.protocol === "https:" ? "wss" : "ws";
        const ws = new WebSocket(`${scheme}://${location.host}/ws`);
        const waiting = new Map();
        let n = 0;
        ws.onmessage = (m) => {
          const f = JSON.parse(String(m.data));
          if (f.auth === "required") {
            ws.send(JSON.stringify({ auth: { token: localStorage.getItem("vorlen-device-token") } }));
          } else if (f.auth === "ok") {
            res({ send: (r) => new Promise((done) => { const id = ++n; waiting.set(id, done); ws.send(JSON.stringify({ id, req: r })); }) });
          } else if (f.auth === "denied") {
            rej(new Error("signed out: " + f.reason));
          } else if (waiting.has(f.id)) {
            waiting.get(f.id)(f);
            waiting.delete(f.id);
          }
        };
        ws.onerror = () => rej(new Error("the socket failed"));
      });
    }
    return await (await w.__e2eSocket).send(req);
  }, req);
}

function sql(db, statement) {
  return execFileSync(SQLITE, ["-cmd", ".timeout 5000", db, statement], { encoding: "utf8" }).trim();
}

await runE2e(
  180_000,
  async (run) => {
    const [certTool] = run.args;
    const shot = (page, name) => run.shot(page, "phone-" + name);
    let front = null;
    try {
      // The certificate for phone.example, trusted by the browser.
      const trusted = trustedHost(run, certTool, HOST);

      const frontPort = await Run.freePort();
      const phoneAddress = `https://${HOST}:${frontPort}`;
      const address = await run.start({ VORLEN_STARTERS: "1", VORLEN_STARTER_MODEL: "rehearsal" }, `public_url = "${phoneAddress}"\n`);
      const home = run.home;
      log("program at", address, "phone address", phoneAddress);
      front = await startTlsFront({
        cert: trusted.cert,
        key: trusted.key,
        backendPort: run.port,
        port: frontPort,
      });

      const desk = await run.page({ viewport: { width: 430, height: 900 }, ...trusted.browser });
      const context = run.context;
      await desk.goto(address);

      // 1. Pairing: the computer's code, typed into the phone's form.
      const started = await call(desk, { op: "pair_start" });
      if (!started.ok) throw new Error("pair_start failed: " + JSON.stringify(started));
      log("pairing code", started.ok.code, "link", started.ok.url);
      if (!String(started.ok.url).includes(`#u=${phoneAddress}&pair=`)) throw new Error("the pairing link does not name the phone address");

      const phone = await context.newPage();
      phone.setDefaultTimeout(STEP_MS);
      phone.on("pageerror", (e) => log("phone page error:", e.message));
      const cdp = await context.newCDPSession(phone);
      await cdp.send("WebAuthn.enable");
      const { authenticatorId } = await cdp.send("WebAuthn.addVirtualAuthenticator", {
        options: {
          protocol: "ctap2",
          transport: "internal",
          hasResidentKey: true,
          hasUserVerification: true,
          isUserVerified: true,
          automaticPresenceSimulation: true,
        },
      });
      // The page's sockets, so that the one behind the pairing form can be
      // lost while the code is being typed, as when the bridge lets it go.
      await phone.addInitScript(() => {
        const Native = window.WebSocket;
        const sockets = [];
        window.__e2eSockets = sockets;
        window.WebSocket = class extends Native {
          constructor(...args) {
            super(...args);
            sockets.push(this);
            this.addEventListener("message", () => {
              this.__e2eHeard = true;
            });
          }
        };
      });
      await phone.goto(phoneAddress + "/");
      const codeBox = phone.locator("#vorlen-pair-code");
      await codeBox.waitFor();
      await shot(phone, "1-pairing-form");
      // Half the code typed, then the socket goes and another asks to sign in.
      const code = String(started.ok.code);
      const half = Math.floor(code.length / 2);
      await codeBox.pressSequentially(code.slice(0, half));
      await phone.evaluate(() => window.__e2eSockets.forEach((s) => s.close()));
      await phone.waitForFunction(() => {
        const all = window.__e2eSockets;
        const last = all[all.length - 1];
        return all.length >= 2 && last.readyState === 1 && last.__e2eHeard === true;
      }, null, { timeout: STEP_MS });
      await phone.evaluate(() => new Promise((done) => requestAnimationFrame(() => done())));
      await codeBox.pressSequentially(code.slice(half));
      const typed = await codeBox.inputValue();
      await shot(phone, "1-pairing-form-after-reconnect");
      if (typed !== code) throw new Error(`after a reconnect the pairing form holds ${JSON.stringify(typed)}, not ${JSON.stringify(code)}`);
      await phone.locator("form.gate-card button[type=submit]").click();
      await phone.waitForFunction(() => !!localStorage.getItem("vorlen-device-token"), null, { timeout: STEP_MS });
      await phone.locator("nav.switcher").waitFor();
      await shot(phone, "2-paired");
      const who = await call(phone, { op: "whoami" });
      if (who.ok?.local !== false || !who.ok?.device?.passkey_setup) throw new Error("whoami: " + JSON.stringify(who));
      log("paired as device", who.ok.device.id);

      // A phone is refused what is the computer's alone.
      const refused = await call(phone, { op: "set_key", provider: "anthropic", key: "sk-nope" });
      if (refused.err !== "keys and account sign-ins are set up only from the computer Dunmir runs on") {
        throw new Error("set_key from the phone: " + JSON.stringify(refused));
      }

      // 2. A passkey from a page script.
      const registered = await phone.evaluate(async () => {
        const b64 = (bytes) => btoa(String.fromCharCode(...new Uint8Array(bytes))).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
        const unb64 = (s) => Uint8Array.from(atob(s.replace(/-/g, "+").replace(/_/g, "/") + "===".slice((s.length + 3) % 4)), (c) => c.charCodeAt(0));
        const ask = (req) => window.__e2eSocket.then((s) => s.send(req));
        const o = await ask({ op: "passkey_options" });
        if (!o.ok) return o;
        const cred = await navigator.credentials.create({
          publicKey: {
            challenge: unb64(o.ok.challenge),
            rp: { id: o.ok.rp_id, name: "Dunmir" },
            user: { id: unb64(o.ok.user_id), name: o.ok.user_name, displayName: o.ok.user_name },
            pubKeyCredParams: [{ type: "public-key", alg: -7 }],
            authenticatorSelection: { userVerification: "required", residentKey: "preferred" },
            attestation: "none",
            timeout: o.ok.timeout_ms,
          },
        });
        return await ask({
          op: "passkey_register",
          credential: {
            credential_id: b64(cred.rawId),
            client_data_json: b64(cred.response.clientDataJSON),
            attestation_object: b64(cred.response.attestationObject),
          },
        });
      });
      if (!registered.ok?.device?.passkey) throw new Error("passkey_register: " + JSON.stringify(registered));
      log("passkey registered");

      // 3. A budget petition, approved from the petitions panel with Face ID.
      const db = join(home, "vorlen.sqlite");
      sql(db, "INSERT INTO petitions(vorlen_id, agent_id, kind, ask, detail, status, created_at) " +
        "VALUES((SELECT id FROM vorlens ORDER BY id LIMIT 1), NULL, 'budget', 'Raise today''s budget?', '{}', 'open', " +
        "strftime('%Y-%m-%dT%H:%M:%S+00:00','now'))");
      const petitionId = Number(sql(db, "SELECT max(id) FROM petitions"));
      const without = await call(phone, { op: "answer", petition_id: petitionId, action: "approve", text: "" });
      if (without.err !== "confirm this with Face ID") throw new Error("approval without proof: " + JSON.stringify(without));

      // The short tour is a modal dialog that opens by itself on a first visit: seen already.
      await phone.evaluate(() => localStorage.setItem("dunmir-tutorial-seen", "1"));
      await phone.reload();
      await phone.locator("nav.switcher").waitFor();
      await phone.locator("nav.switcher button", { hasText: "Petitions" }).click();
      await phone.locator(".petition-buttons button", { hasText: "Raise" }).first().click();
      const confirm = phone.locator('.dialog button.primary:has-text("Confirm with Face ID")');
      await confirm.waitFor();
      await phone.waitForFunction(() => {
        const b = document.querySelector(".dialog button.primary");
        return b && !b.disabled;
      });
      await shot(phone, "3-face-id");
      await confirm.click();
      await confirm.waitFor({ state: "detached" });
      await shot(phone, "4-approved");
      const status = sql(db, `SELECT status FROM petitions WHERE id=${petitionId}`);
      if (status !== "approved") throw new Error("the petition is " + status);

      const { credentials } = await cdp.send("WebAuthn.getCredentials", { authenticatorId });
      const signCount = credentials[0]?.signCount;
      const stored = Number(sql(db, `SELECT passkey_count FROM devices WHERE id=${who.ok.device.id}`));
      log("authenticator counter", signCount, "stored counter", stored);
      if (stored !== signCount) throw new Error(`the stored counter ${stored} is not the authenticator's ${signCount}`);

      const unpaired = await call(phone, { op: "unpair_self" });
      if (!unpaired.ok) throw new Error("unpair_self: " + JSON.stringify(unpaired));
      const gone = sql(db, `SELECT revoked_at IS NOT NULL FROM devices WHERE id=${who.ok.device.id}`);
      if (gone !== "1") throw new Error("the device was not revoked");
    } finally {
      front?.close();
    }
  },
  {
    args: ["vorlen_test_cert"],
    tools: [
      [CERTUTIL, "libnss3-tools"],
      [SQLITE, "sqlite3"],
    ],
  },
);
