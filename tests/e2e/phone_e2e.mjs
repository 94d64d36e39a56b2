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
//    phone's page pairs with the code through the pairing form.
// 2. A page script registers a passkey: `passkey_options`,
//    `navigator.credentials.create`, `passkey_register`.
// 3. A budget petition is approved from the petitions panel through its
//    Face ID confirmation; the stored counter follows the authenticator's.
//
// Every wait has a limit and the whole run has one. Exits 77 (a skip for
// CTest) only when /usr/bin/chromium or certutil is missing.

import { execFileSync, spawn } from "node:child_process";
import { createHash, createPublicKey } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

import { startTlsFront } from "../fakes/tls_front.mjs";

const CHROMIUM = "/usr/bin/chromium";
const CERTUTIL = "/usr/bin/certutil";
const SQLITE = "/usr/bin/sqlite3";
const SKIP = 77;
const HOST = "phone.example";
const WHOLE_RUN_MS = 180_000;
const STEP_MS = 20_000;

const here = dirname(fileURLToPath(import.meta.url));
const [program, certTool, artefacts = join(process.cwd(), "e2e-artefacts")] = process.argv.slice(2);

for (const [tool, pkg] of [[CHROMIUM, "chromium"], [CERTUTIL, "libnss3-tools"], [SQLITE, "sqlite3"]]) {
  if (!existsSync(tool)) {
    console.log(`SKIP: ${tool} is missing (install the Debian package ${pkg}); the phone end-to-end test needs it.`);
    process.exit(SKIP);
  }
}
for (const f of [program, certTool]) {
  if (!f || !existsSync(f)) {
    console.error(`e2e: missing ${f ?? "an argument"}`);
    process.exit(1);
  }
}

const require = createRequire(resolve(here, "../../ui/package.json"));
const { chromium } = require("playwright-core");

const log = (...a) => console.log("[phone-e2e]", ...a);
const work = mkdtempSync(join(tmpdir(), "dunmir-phone-e2e-"));
mkdirSync(artefacts, { recursive: true });

let app = null;
let context = null;
let front = null;
let appOutput = "";

async function cleanUp() {
  try {
    await context?.close();
  } catch {
    // the browser is gone already
  }
  front?.close();
  if (app && app.exitCode === null) {
    const ended = new Promise((r) => app.once("exit", r));
    app.kill("SIGTERM");
    const t = setTimeout(() => app.kill("SIGKILL"), 5_000);
    await ended;
    clearTimeout(t);
  }
  rmSync(work, { recursive: true, force: true });
}

const overall = setTimeout(async () => {
  console.error(`phone-e2e: the whole run passed its limit of ${WHOLE_RUN_MS / 1000} s`);
  await cleanUp();
  process.exit(1);
}, WHOLE_RUN_MS);

function freePort() {
  return new Promise((res, rej) => {
    const s = createServer();
    s.once("error", rej);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => res(port));
    });
  });
}

async function startProgram(home) {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  Object.assign(env, {
    VORLEN_HOME: home,
    VORLEN_STARTERS: "1",
    VORLEN_STARTER_MODEL: "rehearsal",
    XDG_DATA_HOME: join(work, "data"),
    XDG_STATE_HOME: join(work, "state"),
    XDG_CONFIG_HOME: join(work, "config"),
  });
  app = spawn(program, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  app.stderr.on("data", (d) => (appOutput += d));
  return await new Promise((res, rej) => {
    let out = "";
    const t = setTimeout(() => rej(new Error("the program printed no address in time:\n" + appOutput)), 60_000);
    app.stdout.on("data", (d) => {
      out += d;
      const m = /(http:\/\/127\.0\.0\.1:\d+\/)/.exec(out);
      if (m) {
        clearTimeout(t);
        res(m[1]);
      }
    });
    app.once("exit", (code) => {
      clearTimeout(t);
      rej(new Error(`the program ended (code ${code}) before it printed its address:\n${appOutput}`));
    });
  });
}

async function shot(page, name) {
  const file = join(artefacts, "phone-" + name + ".png");
  await page.screenshot({ path: file, fullPage: false });
  log("screenshot", file);
}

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

async function main() {
  // The certificate for phone.example, trusted by an NSS database in the
  // browser's own home folder.
  const certs = join(work, "certs");
  execFileSync(certTool, [certs, HOST]);
  const browserHome = join(work, "browser-home");
  const nssdb = join(browserHome, ".pki", "nssdb");
  mkdirSync(nssdb, { recursive: true });
  execFileSync(CERTUTIL, ["-N", "-d", `sql:${nssdb}`, "--empty-password"]);
  execFileSync(CERTUTIL, ["-A", "-d", `sql:${nssdb}`, "-n", "vorlen-e2e", "-t", "C,,", "-i", join(certs, "ca.pem")]);

  const home = join(work, "home");
  mkdirSync(home, { mode: 0o700 });
  const bridgePort = await freePort();
  const frontPort = await freePort();
  const phoneAddress = `https://${HOST}:${frontPort}`;
  writeFileSync(join(home, "settings.toml"), `[phone]\nport = ${bridgePort}\npublic_url = "${phoneAddress}"\n`, { mode: 0o600 });
  const address = await startProgram(home);
  log("program at", address, "phone address", phoneAddress);
  front = await startTlsFront({
    cert: readFileSync(join(certs, "server.pem")),
    key: readFileSync(join(certs, "server-key.pem")),
    backendPort: bridgePort,
    port: frontPort,
  });

  // The NSS database is what makes the certificate trusted; the SPKI pin is
  // a second way in for a Chromium that reads no NSS database.
  const spki = createHash("sha256")
    .update(createPublicKey(readFileSync(join(certs, "server.pem"))).export({ type: "spki", format: "der" }))
    .digest("base64");
  context = await chromium.launchPersistentContext(join(work, "chromium"), {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 430, height: 900 },
    env: { ...process.env, HOME: browserHome },
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      `--host-resolver-rules=MAP ${HOST} 127.0.0.1`,
      `--ignore-certificate-errors-spki-list=${spki}`,
    ],
  });
  const desk = context.pages()[0] ?? (await context.newPage());
  desk.setDefaultTimeout(STEP_MS);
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
  await phone.goto(phoneAddress + "/");
  const codeBox = phone.locator("#vorlen-pair-code");
  await codeBox.waitFor();
  await shot(phone, "1-pairing-form");
  await codeBox.fill(started.ok.code);
  await phone.locator("form.gate-card button[type=submit]").click();
  await phone.waitForFunction(() => !!localStorage.getItem("vorlen-device-token"), null, { timeout: STEP_MS });
  await phone.locator("nav.switcher").waitFor();
  await shot(phone, "2-paired");
  const who = await call(phone, { op: "whoami" });
  if (who.ok?.local !== false || !who.ok?.device?.passkey_setup) throw new Error("whoami: " + JSON.stringify(who));
  log("paired as device", who.ok.device.id);

  // A phone is refused what is the computer's alone.
  const refused = await call(phone, { op: "set_key", provider: "anthropic", key: "sk-nope" });
  if (refused.err !== "keys and account sign-ins are set up only from the Mac Dunmir runs on") {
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
}

try {
  await main();
  clearTimeout(overall);
  await cleanUp();
  log("passed");
  process.exit(0);
} catch (err) {
  clearTimeout(overall);
  console.error("phone-e2e failed:", err instanceof Error ? err.stack ?? err.message : err);
  if (appOutput) console.error("program output:\n" + appOutput.slice(-4000));
  try {
    for (const p of context?.pages() ?? []) await shot(p, "failure-" + context.pages().indexOf(p));
  } catch {
    // no page to show
  }
  await cleanUp();
  process.exit(1);
}
