// End to end: a Google sign-in through the real program, Debian's Chromium
// and the OAuth provider's stand-in.
//
//   node signin_e2e.mjs <program> <oauth fake server> <artefact folder>
//
// The program runs without a window on a fresh data folder that holds the
// user's Google client file; VORLEN_SERVICE_ORIGINS points Google's
// authorize and token addresses at the stand-in. The page asks for the
// sign-in over the bridge's socket, Chromium opens the authorize address,
// the stand-in redirects it to the program's loopback listener, and the
// listener's page says so. Then the vault holds the Grant with the user's
// client and the snapshot lists the six Google connectors signed in. A
// second sign-in without a refresh token ends in the notice the human sees.
//
// Every wait has a limit and the whole run has one. Exits 77 (a skip for
// CTest) only when /usr/bin/chromium is missing.

import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const CHROMIUM = "/usr/bin/chromium";
const SKIP = 77;
const WHOLE_RUN_MS = 150_000;
const START_MS = 60_000;
const STEP_MS = 20_000;
const CLIENT = { client_id: "e2e-client.apps.example", client_secret: "e2e-secret" };
const GOOGLE = ["gmail", "google-calendar", "google-drive", "google-docs", "google-sheets", "google-tasks"];

const here = dirname(fileURLToPath(import.meta.url));
const [program, fakeProgram, artefacts = join(process.cwd(), "e2e-artefacts")] = process.argv.slice(2);

if (!existsSync(CHROMIUM)) {
  console.log(`SKIP: ${CHROMIUM} is missing (install the Debian package chromium); the end-to-end test needs it.`);
  process.exit(SKIP);
}
for (const p of [program, fakeProgram]) {
  if (!p || !existsSync(p)) {
    console.error(`e2e: no program at ${p ?? "(none given)"}`);
    process.exit(1);
  }
}

const require = createRequire(resolve(here, "../../ui/package.json"));
const { chromium } = require("playwright-core");

const log = (...a) => console.log("[e2e]", ...a);
const work = mkdtempSync(join(tmpdir(), "dunmir-signin-e2e-"));
mkdirSync(artefacts, { recursive: true });

let app = null;
let fake = null;
let context = null;
let appOutput = "";

async function cleanUp() {
  try {
    await context?.close();
  } catch {
    // the browser is gone already
  }
  for (const child of [app, fake]) {
    if (child && child.exitCode === null) {
      child.kill("SIGTERM");
      await new Promise((r) => {
        const t = setTimeout(() => {
          child.kill("SIGKILL");
          r();
        }, 5_000);
        child.once("exit", () => {
          clearTimeout(t);
          r();
        });
      });
    }
  }
  rmSync(work, { recursive: true, force: true });
}

const overall = setTimeout(async () => {
  console.error(`e2e: the whole run passed its limit of ${WHOLE_RUN_MS / 1000} s`);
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

/** Starts a child and answers the first address it prints. */
function firstAddress(child, pattern, what) {
  return new Promise((res, rej) => {
    let out = "";
    const t = setTimeout(() => rej(new Error(`${what} printed no address in time:\n${appOutput}`)), START_MS);
    child.stdout.on("data", (d) => {
      out += d;
      const m = pattern.exec(out);
      if (m) {
        clearTimeout(t);
        res(m[1]);
      }
    });
    child.once("exit", (code) => {
      clearTimeout(t);
      rej(new Error(`${what} ended (code ${code}) before it printed its address:\n${appOutput}`));
    });
  });
}

async function main() {
  fake = spawn(fakeProgram, [CLIENT.client_id, CLIENT.client_secret], { stdio: ["pipe", "pipe", "pipe"] });
  fake.stderr.on("data", (d) => (appOutput += d));
  const google = await firstAddress(fake, /(http:\/\/127\.0\.0\.1:\d+)/, "the OAuth stand-in");
  log("Google's stand-in at", google);

  const home = join(work, "home");
  mkdirSync(join(home, "connectors"), { recursive: true, mode: 0o700 });
  const port = await freePort();
  writeFileSync(join(home, "settings.toml"), `[phone]\nport = ${port}\n`, { mode: 0o600 });
  writeFileSync(join(home, "connectors", "google-client.json"), JSON.stringify({ installed: CLIENT }), { mode: 0o600 });
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  Object.assign(env, {
    VORLEN_HOME: home,
    VORLEN_STARTERS: "0",
    VORLEN_STARTER_MODEL: "rehearsal",
    VORLEN_SERVICE_ORIGINS: `google-accounts=${google},google-oauth=${google}`,
    XDG_DATA_HOME: join(work, "data"),
    XDG_STATE_HOME: join(work, "state"),
    XDG_CONFIG_HOME: join(work, "config"),
  });
  app = spawn(program, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  app.stderr.on("data", (d) => (appOutput += d));
  const address = await firstAddress(app, /(http:\/\/127\.0\.0\.1:\d+\/)/, "the program");
  log("program at", address);

  context = await chromium.launchPersistentContext(join(work, "chromium"), {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1440, height: 900 },
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  const page = context.pages()[0] ?? (await context.newPage());
  page.setDefaultTimeout(STEP_MS);
  await page.goto(address);

  // A socket of the page's own to the bridge: requests and the events.
  await page.evaluate(() => {
    const w = window;
    w.__e2e = { next: 1, waiting: {}, notices: [], roads: 0 };
    w.__e2e.ready = new Promise((res) => {
      const ws = new WebSocket(`ws://${location.host}/ws`);
      ws.onmessage = (m) => {
        const f = JSON.parse(String(m.data));
        if (f.event?.type === "notice") w.__e2e.notices.push(f.event.text);
        if (f.event?.type === "roads") w.__e2e.roads += 1;
        if (f.id !== undefined && w.__e2e.waiting[f.id]) w.__e2e.waiting[f.id](f);
        res(ws);
      };
      w.__e2e.ws = ws;
    });
    w.__e2e.rpc = async (req) => {
      const ws = await w.__e2e.ready;
      const id = w.__e2e.next++;
      return await new Promise((res) => {
        w.__e2e.waiting[id] = res;
        ws.send(JSON.stringify({ id, req }));
      });
    };
  });
  const rpc = (req) => page.evaluate((r) => window.__e2e.rpc(r), req);

  // Step 1: the sign-in with a lasting token.
  const started = await rpc({ op: "connector_sign_in", name: "gmail", write: false });
  if (!started.ok?.url) throw new Error("connector_sign_in answered " + JSON.stringify(started));
  const url = new URL(started.ok.url);
  log("authorize address", url.origin + url.pathname, [...url.searchParams.keys()].join(","));
  if (url.origin !== google || url.searchParams.get("code_challenge_method") !== "S256") {
    throw new Error("not Google's authorize address: " + started.ok.url);
  }
  const tab = await context.newPage();
  await tab.goto(started.ok.url);
  await tab.waitForFunction(() => document.body?.innerText.includes("Dunmir is connected"), null, { timeout: STEP_MS });
  const shown = await tab.evaluate(() => document.body.innerText);
  if (shown !== "Dunmir is connected. You can close this tab.") throw new Error("the page reads " + JSON.stringify(shown));
  if (!tab.url().startsWith("http://127.0.0.1:")) throw new Error("the browser did not come back to the listener: " + tab.url());
  await tab.screenshot({ path: join(artefacts, "signin-1-connected.png") });
  await page.waitForFunction(() => window.__e2e.roads > 0, null, { timeout: STEP_MS });

  const grant = JSON.parse(readFileSync(join(home, "connectors", "signin.google.token"), "utf8"));
  if (grant.client_id !== CLIENT.client_id || grant.client_secret !== CLIENT.client_secret || !grant.refresh_token) {
    throw new Error("the stored sign-in is not the user's client's: " + Object.keys(grant).join(","));
  }
  const snap = await rpc({ op: "snapshot" });
  const connectors = snap.ok?.connectors ?? [];
  const signedIn = connectors.filter((c) => c.token && c.via_sign_in && c.sign_in === "google").map((c) => c.name);
  log("signed in:", signedIn.join(", "));
  if (GOOGLE.some((n) => !signedIn.includes(n))) throw new Error("the snapshot lists " + JSON.stringify(connectors));

  // Step 2: a sign-in that gives no lasting token ends in a notice.
  await fetch(`${google}/control/refresh`, { method: "POST", body: "off" });
  const again = await rpc({ op: "connector_sign_in", name: "google", write: false });
  await tab.goto(again.ok.url);
  await tab.waitForFunction(() => document.body?.innerText.includes("Dunmir is connected"), null, { timeout: STEP_MS });
  await page.waitForFunction(() => window.__e2e.notices.length > 0, null, { timeout: STEP_MS });
  const notices = await page.evaluate(() => window.__e2e.notices);
  log("notice:", notices[0]);
  if (notices[0] !== "Google sign-in: Google didn't give a lasting sign-in") throw new Error("the notice reads " + notices[0]);
  const kept = JSON.parse(readFileSync(join(home, "connectors", "signin.google.token"), "utf8"));
  if (kept.refresh_token !== grant.refresh_token) throw new Error("the failed sign-in replaced the stored one");
}

try {
  await main();
  clearTimeout(overall);
  await cleanUp();
  log("passed");
  process.exit(0);
} catch (err) {
  clearTimeout(overall);
  console.error("e2e failed:", err instanceof Error ? err.stack ?? err.message : err);
  if (appOutput) console.error("program output:\n" + appOutput.slice(-4000));
  await cleanUp();
  process.exit(1);
}
