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
// Start-up, browser, limits and the stand-in's end come from harness.mjs.

import { readFileSync, writeFileSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { firstAddress, log, runE2e, STEP_MS } from "./harness.mjs";

const CLIENT = { client_id: "e2e-client.apps.example", client_secret: "e2e-secret" };
const GOOGLE = ["gmail", "google-calendar", "google-drive", "google-docs", "google-sheets", "google-tasks"];

await runE2e(
  150_000,
  async (run) => {
    const [fakeProgram] = run.args;
    const fake = run.helper(fakeProgram, [CLIENT.client_id, CLIENT.client_secret]);
    const google = await firstAddress(fake, /(http:\/\/127\.0\.0\.1:\d+)/, "the OAuth stand-in", () => run.output);
    log("Google's stand-in at", google);

    const home = await run.makeHome();
    mkdirSync(join(home, "connectors"), { recursive: true, mode: 0o700 });
    writeFileSync(join(home, "connectors", "google-client.json"), JSON.stringify({ installed: CLIENT }), { mode: 0o600 });
    const address = await run.start({
      VORLEN_STARTERS: "0",
      VORLEN_STARTER_MODEL: "rehearsal",
      VORLEN_SERVICE_ORIGINS: `google-accounts=${google},google-oauth=${google}`,
    });
    log("program at", address);

    const page = await run.page();
    const context = run.context;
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
    await run.shot(tab, "signin-1-connected");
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
  },
  { args: ["OAuth stand-in"] },
);
