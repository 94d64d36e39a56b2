// What every end-to-end run needs: the real program without a window on a
// fresh data folder (its port fixed in settings.toml, so that a restart
// finds the same village at the same address), Debian's Chromium driven by
// playwright-core, screenshots, and the limits that turn a hang into a
// failure. A run calls `runE2e(name, main)`; it skips with 77 (CTest's skip)
// only when /usr/bin/chromium is missing.

import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const CHROMIUM = "/usr/bin/chromium";
const SKIP = 77;
const START_MS = 60_000;
export const STEP_MS = 20_000;

const here = dirname(fileURLToPath(import.meta.url));

export const log = (...a) => console.log("[e2e]", ...a);

/** One run: the program, its folders and the browser. */
export class Run {
  constructor(program, artefacts) {
    this.program = program;
    this.artefacts = artefacts;
    this.work = mkdtempSync(join(tmpdir(), "dunmir-e2e-"));
    this.home = null;
    this.app = null;
    this.port = null;
    this.context = null;
    this.output = "";
    mkdirSync(artefacts, { recursive: true });
  }

  static async freePort() {
    return new Promise((res, rej) => {
      const s = createServer();
      s.once("error", rej);
      s.listen(0, "127.0.0.1", () => {
        const { port } = s.address();
        s.close(() => res(port));
      });
    });
  }

  /**
   * Starts the program with `env` added to a clean environment; its address.
   * `settings` (TOML) is added to the first start's settings file.
   */
  async start(env = {}, settings = "") {
    if (!this.home) {
      this.home = join(this.work, "home");
      mkdirSync(this.home, { mode: 0o700 });
      const port = await Run.freePort();
      this.port = port;
      writeFileSync(join(this.home, "settings.toml"), `[phone]\nport = ${port}\n${settings}`, { mode: 0o600 });
    }
    const full = { ...process.env };
    delete full.DISPLAY;
    delete full.WAYLAND_DISPLAY;
    Object.assign(full, {
      VORLEN_HOME: this.home,
      XDG_DATA_HOME: join(this.work, "data"),
      XDG_STATE_HOME: join(this.work, "state"),
      XDG_CONFIG_HOME: join(this.work, "config"),
      ...env,
    });
    const app = spawn(this.program, [], { env: full, stdio: ["ignore", "pipe", "pipe"] });
    this.app = app;
    app.stderr.on("data", (d) => (this.output += d));
    return await new Promise((res, rej) => {
      let out = "";
      const t = setTimeout(() => rej(new Error("the program printed no address in time:\n" + this.output)), START_MS);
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
        rej(new Error(`the program ended (code ${code}) before it printed its address:\n${this.output}`));
      });
    });
  }

  /** Stops the program and waits until it has ended. */
  async stop() {
    const app = this.app;
    if (!app || app.exitCode !== null) return;
    const ended = new Promise((r) => app.once("exit", r));
    app.kill("SIGTERM");
    const t = setTimeout(() => app.kill("SIGKILL"), 5_000);
    await ended;
    clearTimeout(t);
  }

  /**
   * A headless Chromium page of 1440 × 900; `args` are added to Chromium's
   * command line and `env` to its environment.
   */
  async page({ args = [], env = null } = {}) {
    // playwright-core is pinned by the interface's lock file.
    const require = createRequire(resolve(here, "../../ui/package.json"));
    const { chromium } = require("playwright-core");
    this.context = await chromium.launchPersistentContext(join(this.work, "chromium"), {
      executablePath: CHROMIUM,
      headless: true,
      viewport: { width: 1440, height: 900 },
      ...(env ? { env: { ...process.env, ...env } } : {}),
      args: [
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        ...args,
      ],
    });
    const page = this.context.pages()[0] ?? (await this.context.newPage());
    page.setDefaultTimeout(STEP_MS);
    page.on("pageerror", (e) => log("page error:", e.message));
    return page;
  }

  async shot(page, name) {
    const file = join(this.artefacts, name + ".png");
    await page.screenshot({ path: file, fullPage: false });
    log("screenshot", file);
  }

  async cleanUp() {
    try {
      await this.context?.close();
    } catch {
      // the browser is gone already
    }
    await this.stop().catch(() => {});
    rmSync(this.work, { recursive: true, force: true });
  }
}

/** Closes the guidance that covers a fresh village: the connect screen and the tour. */
export async function dismissGuidance(page) {
  for (let i = 0; i < 4; i++) {
    const button = page
      .locator('button:has-text("Not now"), button:has-text("Skip"), button:has-text("Got it"), button:has-text("Close")')
      .first();
    if ((await button.count()) === 0) {
      await page.waitForTimeout(300);
      continue;
    }
    await button.click({ timeout: 5_000 }).catch(() => {});
  }
}

/** The first composer on the page. */
export const composer = (page) => page.locator("textarea.composer-text:visible").first();

/**
 * Opens the program's page at `address` in this run's browser, waits for the
 * composer and closes the guidance; the page.
 */
export async function openVillage(run, address) {
  const page = await run.page();
  await page.goto(address);
  await composer(page).waitFor();
  await dismissGuidance(page);
  return page;
}

/** Types `text` into the composer and sends it with Enter. */
export async function say(page, text) {
  const box = composer(page);
  await box.click();
  await box.fill(text);
  await box.press("Enter");
  log("sent", JSON.stringify(text));
}

/**
 * Runs `main(run)` within `wholeRunMs`, then exits: 0 when it passed, 1 with
 * the program's output and a screenshot when it failed or took too long.
 */
export async function runE2e(wholeRunMs, main) {
  const [program, artefacts = join(process.cwd(), "e2e-artefacts")] = process.argv.slice(2);
  if (!existsSync(CHROMIUM)) {
    console.log(`SKIP: ${CHROMIUM} is missing (install the Debian package chromium); the end-to-end test needs it.`);
    process.exit(SKIP);
  }
  if (!program || !existsSync(program)) {
    console.error(`e2e: no program at ${program ?? "(none given)"}`);
    process.exit(1);
  }
  const run = new Run(program, artefacts);
  const overall = setTimeout(async () => {
    console.error(`e2e: the whole run passed its limit of ${wholeRunMs / 1000} s`);
    await run.cleanUp();
    process.exit(1);
  }, wholeRunMs);
  try {
    await main(run);
    clearTimeout(overall);
    await run.cleanUp();
    log("passed");
    process.exit(0);
  } catch (err) {
    clearTimeout(overall);
    console.error("e2e failed:", err instanceof Error ? err.stack ?? err.message : err);
    if (run.output) console.error("program output:\n" + run.output.slice(-4000));
    try {
      const page = run.context?.pages()[0];
      if (page) await run.shot(page, "failure");
    } catch {
      // no page to show
    }
    await run.cleanUp();
    process.exit(1);
  }
}

/**
 * Every request `page` sends over its own WebSockets, as sent, in order
 * (requests made by other pages are not seen).
 */
export function watchRequests(page) {
  const sent = [];
  page.on("websocket", (ws) =>
    ws.on("framesent", (f) => {
      try {
        const m = JSON.parse(typeof f.payload === "string" ? f.payload : f.payload.toString());
        if (m && m.req) sent.push(m.req);
      } catch {
        // not a request
      }
    }),
  );
  return sent;
}

/**
 * Sends one request over a WebSocket of `page`'s own (signed in as this
 * computer, or with the device token the page holds) and answers its
 * result; an error answer rejects with the operation's name and text.
 */
export async function call(page, req) {
  return await page.evaluate(async (req) => {
    const scheme = location.protocol === "https:" ? "wss" : "ws";
    const ws = new WebSocket(`${scheme}://${location.host}/ws`);
    try {
      return await new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error("no answer to " + req.op)), 15_000);
        ws.onmessage = (m) => {
          const frame = JSON.parse(String(m.data));
          if (frame.auth === "required") {
            ws.send(JSON.stringify({ auth: { token: localStorage.getItem("vorlen-device-token") } }));
          } else if (frame.auth === "ok") {
            ws.send(JSON.stringify({ id: 1, req }));
          } else if (frame.auth) {
            reject(new Error("the bridge refused the socket: " + String(m.data)));
          } else if (frame.id === 1) {
            clearTimeout(timer);
            if ("err" in frame) reject(new Error(req.op + ": " + frame.err));
            else resolve(frame.ok);
          }
        };
        ws.onerror = () => reject(new Error("the socket failed"));
      });
    } finally {
      ws.close();
    }
  }, req);
}
