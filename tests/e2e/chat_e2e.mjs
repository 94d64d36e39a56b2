// End to end: the real program without a window, on a fresh data folder,
// driven through its interface in Debian's Chromium.
//
//   node chat_e2e.mjs <program> <artefact folder>
//
// 1. "hello" to the Mayor: the rehearsal answer streams into the chat
//    ("writing…") and then stands as the Mayor's chat item.
// 2. "Write a 200-word post about the Bevy engine" with the starter agents:
//    the errand passes from the Mayor to its neighbours and back (the
//    program's ribbon events, and the "to @" and "from @" items in the
//    Mayor's chat) until the Mayor answers with the post.
//
// Screenshots of each step are kept in the artefact folder. Every wait has
// a limit and the whole run has one, so a hang fails the test instead of
// stalling CI. Exits 77 (a skip for CTest) only when /usr/bin/chromium is
// missing.

import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const CHROMIUM = "/usr/bin/chromium";
const SKIP = 77;
const WHOLE_RUN_MS = 240_000;
const START_MS = 60_000;
const STEP_MS = 20_000;
const ERRAND_MS = 150_000;
const POST = "Write a 200-word post about the Bevy engine";

const here = dirname(fileURLToPath(import.meta.url));
const [program, artefacts = join(process.cwd(), "e2e-artefacts")] = process.argv.slice(2);

if (!existsSync(CHROMIUM)) {
  console.log(`SKIP: ${CHROMIUM} is missing (install the Debian package chromium); the end-to-end test needs it.`);
  process.exit(SKIP);
}
if (!program || !existsSync(program)) {
  console.error(`e2e: no program at ${program ?? "(none given)"}`);
  process.exit(1);
}

// playwright-core is pinned by the interface's lock file.
const require = createRequire(resolve(here, "../../ui/package.json"));
const { chromium } = require("playwright-core");

const log = (...a) => console.log("[e2e]", ...a);
const work = mkdtempSync(join(tmpdir(), "dunmir-e2e-"));
mkdirSync(artefacts, { recursive: true });

let app = null;
let context = null;
let appOutput = "";

async function cleanUp() {
  try {
    await context?.close();
  } catch {
    // the browser is gone already
  }
  if (app && app.exitCode === null) {
    app.kill("SIGTERM");
    await new Promise((r) => {
      const t = setTimeout(() => {
        app.kill("SIGKILL");
        r();
      }, 5_000);
      app.once("exit", () => {
        clearTimeout(t);
        r();
      });
    });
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

/** Stops the program and waits until it has ended. */
async function stopProgram() {
  if (!app || app.exitCode !== null) return;
  const ended = new Promise((r) => app.once("exit", r));
  app.kill("SIGTERM");
  const t = setTimeout(() => app.kill("SIGKILL"), 5_000);
  await ended;
  clearTimeout(t);
}

/** Starts the program and answers the address it prints. */
let home = null;
async function startProgram() {
  // A second start reuses the data folder and its port: the same village.
  if (!home) {
    home = join(work, "home");
    mkdirSync(home, { mode: 0o700 });
    const port = await freePort();
    writeFileSync(join(home, "settings.toml"), `[phone]\nport = ${port}\n`, { mode: 0o600 });
  }
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  Object.assign(env, {
    VORLEN_HOME: home,
    VORLEN_STARTERS: "1",
    VORLEN_STARTER_MODEL: "rehearsal",
    // Long enough pauses that the streamed answer is there to be seen.
    VORLEN_REHEARSAL_PAUSE_MS: "2500",
    XDG_DATA_HOME: join(work, "data"),
    XDG_STATE_HOME: join(work, "state"),
    XDG_CONFIG_HOME: join(work, "config"),
  });
  app = spawn(program, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  app.stderr.on("data", (d) => (appOutput += d));
  return await new Promise((res, rej) => {
    let out = "";
    const t = setTimeout(() => rej(new Error("the program printed no address in time:\n" + appOutput)), START_MS);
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
  const file = join(artefacts, name + ".png");
  await page.screenshot({ path: file, fullPage: false });
  log("screenshot", file);
}

/** Closes the guidance that covers a fresh village: the connect screen and the tour. */
async function dismissGuidance(page) {
  for (let i = 0; i < 4; i++) {
    const button = page.locator('button:has-text("Not now"), button:has-text("Skip"), button:has-text("Got it"), button:has-text("Close")').first();
    if ((await button.count()) === 0) {
      await page.waitForTimeout(300);
      continue;
    }
    await button.click({ timeout: 5_000 }).catch(() => {});
  }
}

async function say(page, text) {
  const box = page.locator("textarea.composer-text:visible").first();
  await box.click();
  await box.fill(text);
  await box.press("Enter");
  log("sent", JSON.stringify(text));
}

async function main() {
  const address = await startProgram();
  log("program at", address);

  context = await chromium.launchPersistentContext(join(work, "chromium"), {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1440, height: 900 },
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  const page = context.pages()[0] ?? (await context.newPage());
  page.setDefaultTimeout(STEP_MS);
  page.on("pageerror", (e) => log("page error:", e.message));

  // What the page showed and what the program announced, recorded from
  // inside the page: every text the streaming reply showed, and every
  // ribbon event on a second bridge socket of its own.
  await page.addInitScript(() => {
    const w = window;
    w.__e2e = { streams: [], ribbons: [], toasts: [] };
    const watch = () => {
      new MutationObserver(() => {
        for (const el of document.querySelectorAll(".streaming .item-text")) {
          const t = el.textContent ?? "";
          if (t && w.__e2e.streams[w.__e2e.streams.length - 1] !== t) w.__e2e.streams.push(t);
        }
        for (const el of document.querySelectorAll(".toast")) {
          const t = el.textContent ?? "";
          if (t && w.__e2e.toasts[w.__e2e.toasts.length - 1] !== t) w.__e2e.toasts.push(t);
        }
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
      const ws = new WebSocket(`ws://${location.host}/ws`);
      ws.onmessage = (m) => {
        try {
          const f = JSON.parse(String(m.data));
          if (f.event && f.event.type === "ribbon") w.__e2e.ribbons.push(f.event);
        } catch {
          // not a frame of ours
        }
      };
    };
    if (document.body) watch();
    else document.addEventListener("DOMContentLoaded", watch);
  });

  await page.goto(address);
  await page.locator("textarea.composer-text:visible").first().waitFor();
  await dismissGuidance(page);
  await shot(page, "1-village-open");

  // Step 1: hello to the Mayor.
  await say(page, "hello");
  await page.locator(".streaming .item-text:visible").first().waitFor({ timeout: STEP_MS });
  await shot(page, "2-hello-streaming");
  const answer = page.locator('li.item[data-kind="text"] .item-text:visible').first();
  await answer.waitFor({ timeout: STEP_MS });
  await page.locator(".streaming:visible").waitFor({ state: "detached", timeout: STEP_MS });
  const answerText = (await answer.textContent()) ?? "";
  const streams = await page.evaluate(() => window.__e2e.streams);
  log("streamed", streams.length, "texts; answer:", JSON.stringify(answerText.slice(0, 80)));
  if (streams.length === 0) throw new Error("no streamed text was shown");
  const lastStream = streams[streams.length - 1];
  if (!answerText.startsWith(lastStream.trim().slice(0, 20))) {
    throw new Error(`the chat item ${JSON.stringify(answerText)} is not the streamed answer ${JSON.stringify(lastStream)}`);
  }
  const human = await page.locator('li.item[data-kind="human"] .item-text:visible').first().textContent();
  if (human !== "hello") throw new Error(`the human's item reads ${JSON.stringify(human)}`);
  await shot(page, "3-hello-answered");

  // Step 2: the errand through the starter agents.
  await say(page, POST);
  await page.locator('li.item[data-kind="to"]:visible').first().waitFor({ timeout: ERRAND_MS });
  await shot(page, "4-errand-asked");
  const post = page.locator('li.item[data-kind="text"] .item-text:visible', { hasText: "Here is your post" }).first();
  await post.waitFor({ timeout: ERRAND_MS });
  await shot(page, "5-errand-answered");

  const labels = await page.locator('li.item[data-kind="to"] .item-label:visible, li.item[data-kind="from"] .item-label:visible').allTextContents();
  log("exchanges:", labels.join(" | "));
  const ribbons = await page.evaluate(() => window.__e2e.ribbons);
  log("ribbons:", ribbons.map((r) => `${r.from}->${r.to} ${r.kind}`).join(", "));
  const asks = ribbons.filter((r) => r.kind === "ask").length;
  const replies = ribbons.filter((r) => r.kind === "reply").length;
  if (asks < 1 || replies < 1) throw new Error(`the errand's ribbons were not seen (asks ${asks}, replies ${replies})`);
  if (!labels.some((l) => l.startsWith("to @")) || !labels.some((l) => l.startsWith("from @"))) {
    throw new Error("the Mayor's chat shows no exchange with its neighbours");
  }
  const postText = (await post.textContent()) ?? "";
  if (!postText.includes("Bevy")) throw new Error("the post does not mention Bevy: " + postText.slice(0, 200));
  log("the Mayor answered:", JSON.stringify(postText.slice(0, 100)));

  // Step 3: the program restarts on the same folder and port; the page
  // reconnects by itself, reloads, and works with the new run.
  await stopProgram();
  log("program stopped");
  const again = await startProgram();
  log("program again at", again);
  await page.waitForTimeout(5_000);
  const before = await page.locator('li.item[data-kind="text"] .item-text').count();
  await say(page, "hello again");
  await page
    .locator('li.item[data-kind="human"] .item-text:visible', { hasText: "hello again" })
    .first()
    .waitFor({ timeout: STEP_MS });
  await page.waitForFunction(
    (n) => document.querySelectorAll('li.item[data-kind="text"] .item-text').length > n,
    before,
    { timeout: STEP_MS },
  );
  await shot(page, "6-after-restart");
  log("answered after the restart");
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
  try {
    const toasts = await context?.pages()[0]?.evaluate(() => window.__e2e?.toasts ?? []);
    if (toasts?.length) console.error("toasts shown:", toasts.join(" | "));
  } catch {
    // no page to ask
  }
  if (appOutput) console.error("program output:\n" + appOutput.slice(-4000));
  try {
    const page = context?.pages()[0];
    if (page) await shot(page, "failure");
  } catch {
    // no page to show
  }
  await cleanUp();
  process.exit(1);
}
