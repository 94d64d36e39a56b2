// End to end: an agent is built and pulled down through the interface.
//
//   node agents_e2e.mjs <program> <artefact folder>
//
// The real program without a window, on a fresh data folder, driven in
// Debian's Chromium:
// 1. DUNMIR → "New agent…": the dialog builds SCRIBE; the inspector shows it
//    and the interface asks where its cottage will stand.
// 2. The inspector's details → "pull down the cottage…": the name is typed
//    to confirm, and the answer "files" keeps its workspace, which is found
//    under the data folder's "kept" with the file it held; the workspace
//    itself is gone.
//
// Every wait has a limit and the whole run has one. Exits 77 (a skip for
// CTest) only when /usr/bin/chromium is missing.

import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const CHROMIUM = "/usr/bin/chromium";
const SKIP = 77;
const WHOLE_RUN_MS = 180_000;
const START_MS = 60_000;
const STEP_MS = 20_000;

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

const require = createRequire(resolve(here, "../../ui/package.json"));
const { chromium } = require("playwright-core");

const log = (...a) => console.log("[e2e agents]", ...a);
const work = mkdtempSync(join(tmpdir(), "dunmir-e2e-agents-"));
const home = join(work, "home");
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
    const ended = new Promise((r) => app.once("exit", r));
    app.kill("SIGTERM");
    const t = setTimeout(() => app.kill("SIGKILL"), 5_000);
    await ended;
    clearTimeout(t);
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

async function startProgram() {
  mkdirSync(home, { mode: 0o700 });
  const port = await freePort();
  writeFileSync(join(home, "settings.toml"), `[phone]\nport = ${port}\n`, { mode: 0o600 });
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  delete env.ANTHROPIC_API_KEY;
  delete env.OPENAI_API_KEY;
  Object.assign(env, {
    VORLEN_HOME: home,
    VORLEN_STARTER_MODEL: "rehearsal",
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
  const file = join(artefacts, "agents-" + name + ".png");
  await page.screenshot({ path: file, fullPage: false });
  log("screenshot", file);
}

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

/** Answers the one-line question dialog titled `title`. */
async function answer(page, title, text) {
  const dialog = page.locator(`form.dialog[aria-label="${title}"]`);
  await dialog.waitFor({ timeout: STEP_MS });
  await dialog.locator("input").fill(text);
  await dialog.locator('button[type="submit"]').click();
  await dialog.waitFor({ state: "detached", timeout: STEP_MS });
}

/** The workspaces of agents named `slug` (a folder "<id>-<slug>"). */
function workspacesOf(slug) {
  const root = join(home, "workspaces");
  return existsSync(root) ? readdirSync(root).filter((n) => n.endsWith("-" + slug)) : [];
}

async function main() {
  const address = await startProgram();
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
  page.on("pageerror", (e) => log("page error:", e.message));
  await page.goto(address);
  await page.locator("nav.menubar").waitFor();
  await dismissGuidance(page);

  // 1. The new-agent dialog.
  await page.locator("nav.menubar button.menu-title", { hasText: "DUNMIR" }).click();
  await page.locator("nav.menubar button.menu-item", { hasText: "New agent…" }).click();
  const dialog = page.locator('form.dialog[aria-label="New agent"]');
  await dialog.waitFor();
  await dialog.getByLabel("Name").fill("Scribe");
  await dialog.getByLabel("What it does").fill("Writes letters.");
  await shot(page, "1-new-agent");
  await dialog.getByRole("button", { name: "Build the cottage" }).click();
  await page.locator(".toast", { hasText: "Choose where SCRIBE's cottage will stand." }).waitFor();
  await page.locator(".inspector-head h2.slug:visible", { hasText: "SCRIBE" }).waitFor();
  await shot(page, "2-built");
  log("SCRIBE built");

  // 2. Pulled down from the inspector, keeping its files.
  await page.locator(".inspector-head button:visible", { hasText: "details" }).click();
  await page.getByRole("button", { name: "pull down the cottage…" }).click();
  await answer(page, "Pull down SCRIBE's cottage?", "scribe");
  // The preview has made the workspace; the agent's work lies in it now.
  await page.locator('form.dialog[aria-label="Keep anything from SCRIBE?"]').waitFor();
  const spaces = workspacesOf("scribe");
  if (spaces.length !== 1) throw new Error("no single workspace of SCRIBE: " + JSON.stringify(spaces));
  writeFileSync(join(home, "workspaces", spaces[0], "letter.txt"), "Dear reader");
  await shot(page, "3-keep-question");
  await answer(page, "Keep anything from SCRIBE?", "files");
  await page.locator(".toast", { hasText: "The cottage has been taken down." }).waitFor();
  await shot(page, "4-removed");

  if (workspacesOf("scribe").length !== 0) throw new Error("SCRIBE's workspace is still there");
  const kept = existsSync(join(home, "kept")) ? readdirSync(join(home, "kept")).filter((n) => n.startsWith("scribe-")) : [];
  if (kept.length !== 1) throw new Error("SCRIBE's files were not kept: " + JSON.stringify(kept));
  const letter = readFileSync(join(home, "kept", kept[0], "letter.txt"), "utf8");
  if (letter !== "Dear reader") throw new Error("the kept letter reads " + JSON.stringify(letter));
  log("kept as", kept[0]);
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
  try {
    const page = context?.pages()[0];
    if (page) await shot(page, "failure");
  } catch {
    // no page to show
  }
  await cleanUp();
  process.exit(1);
}
