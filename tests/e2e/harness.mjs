// What every end-to-end run needs: the real program without a window on a
// fresh data folder (its port fixed in settings.toml, so that a restart
// finds the same village at the same address), Debian's Chromium driven by
// playwright-core, screenshots, and the limits that turn a hang into a
// failure. A run calls `runE2e(wholeRunMs, main, needs)`; it fails at once,
// naming the Debian package, when /usr/bin/chromium or a tool the run names
// is missing. Helper programs a run starts (stand-ins) are stopped with it.

import { execFileSync, spawn } from "node:child_process";
import { createHash, createPublicKey } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const CHROMIUM = "/usr/bin/chromium";
const START_MS = 60_000;
// A step's limit: clicks and waits for what the page shows. On two cores
// shared with a second suite's browsers a page's main thread has been busy
// for over 20 s at a time.
export const STEP_MS = 60_000;
const SHOT_MS = 60_000;
// An operation's answer over a socket of its own: a large answer from a
// debug build on a busy machine has taken over 15 s.
const CALL_MS = 60_000;

const here = dirname(fileURLToPath(import.meta.url));

export const log = (...a) => console.log("[e2e]", ...a);

/** Answers the first match of `pattern` (its first group) in what `child` prints, within the start-up limit. */
export function firstAddress(child, pattern, what, output = () => "") {
  return new Promise((res, rej) => {
    let out = "";
    const t = setTimeout(() => rej(new Error(`${what} printed no address in time:\n${output()}`)), START_MS);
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
      rej(new Error(`${what} ended (code ${code}) before it printed its address:\n${output()}`));
    });
  });
}

// Whatever a run started ends with it, however the run ends: a page call
// left pending when the hang guard closed the browser can end the run with
// an unhandled rejection before its clean-up, and a program left behind
// runs on beside the tests that come after.
const started = new Set();
process.on("exit", () => {
  for (const child of started) {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
  }
});
function tracked(child) {
  started.add(child);
  child.once("exit", () => started.delete(child));
  return child;
}

/** Stops a child process and waits until it has ended (killed after 5 s). */
async function stopChild(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((r) => child.once("exit", r));
  child.kill("SIGTERM");
  const t = setTimeout(() => child.kill("SIGKILL"), 5_000);
  await ended;
  clearTimeout(t);
}

/** One run: the program, its folders, the browser and the helpers. */
export class Run {
  constructor(program, artefacts, args = []) {
    this.program = program;
    this.artefacts = artefacts;
    /** The further paths the run was given, in the order its `needs.args` names them. */
    this.args = args;
    this.work = mkdtempSync(join(tmpdir(), "dunmir-e2e-"));
    this.home = null;
    /** The bridge's port, fixed in settings.toml when the home is made. */
    this.port = null;
    this.app = null;
    this.context = null;
    this.helpers = [];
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

  /** The program's home folder ($HOME) for this run. */
  get userHome() {
    return join(this.work, "user");
  }

  /**
   * Makes the data folder once, with a settings file that fixes the
   * bridge's port and adds `settings` (TOML); the folder.
   */
  async makeHome(settings = "") {
    if (!this.home) {
      this.home = join(this.work, "home");
      mkdirSync(this.home, { mode: 0o700 });
      this.port = await Run.freePort();
      writeFileSync(join(this.home, "settings.toml"), `[phone]\nport = ${this.port}\n${settings}`, { mode: 0o600 });
    }
    return this.home;
  }

  /**
   * Starts the program with `env` added to a clean environment; its address.
   * `settings` (TOML) is added to the first start's settings file.
   */
  async start(env = {}, settings = "") {
    await this.makeHome(settings);
    const full = { ...process.env };
    // No window, and no model key of the machine's own.
    delete full.DISPLAY;
    delete full.WAYLAND_DISPLAY;
    delete full.ANTHROPIC_API_KEY;
    delete full.OPENAI_API_KEY;
    // A home folder of the run's own: what the program saves for the user
    // (pictures into Downloads, else the home folder) stays in the run.
    mkdirSync(this.userHome, { recursive: true, mode: 0o700 });
    Object.assign(full, {
      HOME: this.userHome,
      VORLEN_HOME: this.home,
      XDG_DATA_HOME: join(this.work, "data"),
      XDG_STATE_HOME: join(this.work, "state"),
      XDG_CONFIG_HOME: join(this.work, "config"),
      ...env,
    });
    // The port was free when it was chosen, but any connection on this
    // busy machine may take it as its own end before the program binds it:
    // a first start then moves to another port, a later one (which must
    // keep the port pairings know) waits for it to be let go.
    for (let attempt = 1; ; attempt++) {
      const app = tracked(spawn(this.program, [], { env: full, stdio: ["ignore", "pipe", "pipe"] }));
      this.app = app;
      app.stderr.on("data", (d) => (this.output += d));
      try {
        const address = await firstAddress(app, /(http:\/\/127\.0\.0\.1:\d+\/)/, "the program", () => this.output);
        this.startedOnce = true;
        return address;
      } catch (e) {
        if (attempt >= 5 || !/Address already in use/.test(String(e.message))) throw e;
        log(`port ${this.port} was taken; starting again (${attempt})`);
        if (!this.startedOnce) {
          const taken = this.port;
          this.port = await Run.freePort();
          const file = join(this.home, "settings.toml");
          writeFileSync(file, readFileSync(file, "utf8").replace(`port = ${taken}\n`, `port = ${this.port}\n`), { mode: 0o600 });
        } else {
          await new Promise((r) => setTimeout(r, 2000));
        }
      }
    }
  }

  /** Stops the program and waits until it has ended. */
  async stop() {
    await stopChild(this.app);
  }

  /**
   * Starts a helper program (a stand-in) whose errors join the program's
   * output; it is stopped when the run ends. The child.
   */
  helper(path, args = []) {
    const child = tracked(spawn(path, args, { stdio: ["pipe", "pipe", "pipe"] }));
    child.stderr.on("data", (d) => (this.output += d));
    this.helpers.push(child);
    return child;
  }

  /**
   * A headless Chromium page, 1440 × 900 unless `viewport` says otherwise;
   * `env` and `args` are added to the browser's environment and flags.
   */
  async page({ viewport = { width: 1440, height: 900 }, env = null, args = [] } = {}) {
    // playwright-core is pinned by the interface's lock file.
    const require = createRequire(resolve(here, "../../ui/package.json"));
    const { chromium } = require("playwright-core");
    this.context = await chromium.launchPersistentContext(join(this.work, "chromium"), {
      executablePath: CHROMIUM,
      headless: true,
      viewport,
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

  /**
   * Keeps a screenshot of `page` among the artefacts. A picture for whoever
   * reads the run, not a check: on a busy machine a page that draws the
   * village in software may take long to give one, and one not given in
   * SHOT_MS is said in the log and the run goes on (its next step finds a
   * page that really hangs).
   */
  async shot(page, name) {
    const file = join(this.artefacts, name + ".png");
    try {
      await page.screenshot({ path: file, fullPage: false, timeout: SHOT_MS });
      log("screenshot", file);
    } catch (e) {
      if (e?.name !== "TimeoutError") throw e;
      log(`screenshot ${file} not taken in ${SHOT_MS / 1000} s`);
    }
  }

  async cleanUp() {
    try {
      await this.context?.close();
    } catch {
      // the browser is gone already
    }
    await this.stop().catch(() => {});
    for (const h of this.helpers) await stopChild(h).catch(() => {});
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
    await button.click({ timeout: STEP_MS }).catch(() => {});
  }
}

/** The NSS tool that makes a certificate authority trusted by Chromium. */
export const CERTUTIL = "/usr/bin/certutil";

/**
 * A certificate for `host` from the tests' own authority (`certTool` writes
 * it), trusted by an NSS database in a browser home folder of the run's own.
 * The server's certificate and key (for a TLS front), and `browser`: the
 * environment and arguments for `run.page` that reach `host` over https at
 * 127.0.0.1. The NSS database is what makes the certificate trusted; the
 * SPKI pin is a second way in for a Chromium that reads no NSS database.
 */
export function trustedHost(run, certTool, host) {
  const certs = join(run.work, "certs");
  execFileSync(certTool, [certs, host]);
  const browserHome = join(run.work, "browser-home");
  const nssdb = join(browserHome, ".pki", "nssdb");
  mkdirSync(nssdb, { recursive: true });
  execFileSync(CERTUTIL, ["-N", "-d", `sql:${nssdb}`, "--empty-password"]);
  execFileSync(CERTUTIL, ["-A", "-d", `sql:${nssdb}`, "-n", "vorlen-e2e", "-t", "C,,", "-i", join(certs, "ca.pem")]);
  const cert = readFileSync(join(certs, "server.pem"));
  const key = readFileSync(join(certs, "server-key.pem"));
  const spki = createHash("sha256")
    .update(createPublicKey(cert).export({ type: "spki", format: "der" }))
    .digest("base64");
  const browser = {
    env: { HOME: browserHome },
    args: [`--host-resolver-rules=MAP ${host} 127.0.0.1`, `--ignore-certificate-errors-spki-list=${spki}`],
  };
  return { cert, key, browser };
}

/** Throws `what` as the run's failure. */
export const fail = (what) => {
  throw new Error(what);
};

/** The first composer on the page. */
/** A PDF of one page with `text` on it. */
export function pdf(text) {
  const content = `BT /F1 18 Tf 72 700 Td (${text}) Tj ET`;
  const objects = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 5 0 R /Resources << /Font << /F1 3 0 R >> >> >>",
    `<< /Length ${content.length} >>\nstream\n${content}\nendstream`,
  ];
  let out = "%PDF-1.4\n";
  const offsets = [];
  objects.forEach((o, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${o}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const off of offsets) out += `${String(off).padStart(10, "0")} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return out;
}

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

/**
 * Opens the program's page at `address` in this run's browser with every
 * request it sends recorded (see watchRequests), waits for the tabs and
 * closes the guidance; the page and the requests.
 */
export async function openWatched(run, address) {
  const page = await run.page();
  const sent = watchRequests(page);
  await page.goto(address);
  await page.locator("nav.tabs").waitFor();
  await dismissGuidance(page);
  return { page, sent };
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
 * the program's output and a screenshot of every page when it failed or took
 * too long. The command line is the program, then the paths `needs.args`
 * names (each must exist; `run.args` holds them), then the artefact folder.
 * `needs.tools` lists [path, Debian package] pairs without which the run
 * fails at once, as it does without Chromium.
 */
export async function runE2e(wholeRunMs, main, needs = {}) {
  const { args: named = [], tools = [] } = needs;
  const argv = process.argv.slice(2);
  const [program, ...rest] = argv;
  const args = rest.slice(0, named.length);
  const artefacts = rest[named.length] ?? join(process.cwd(), "e2e-artefacts");
  for (const [tool, pkg] of [[CHROMIUM, "chromium"], ...tools]) {
    if (!existsSync(tool)) {
      console.error(`e2e: ${tool} is missing: install the Debian package ${pkg} (scripts/setup.sh does)`);
      process.exit(1);
    }
  }
  for (const [what, path] of [["the program", program], ...named.map((n, i) => [n, args[i]])]) {
    if (!path || !existsSync(path)) {
      console.error(`e2e: no ${what} at ${path ?? "(none given)"}`);
      process.exit(1);
    }
  }
  const run = new Run(program, artefacts, args);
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
      const pages = run.context?.pages() ?? [];
      for (let i = 0; i < pages.length; i++) await run.shot(pages[i], i === 0 ? "failure" : `failure-${i}`);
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
  return await page.evaluate(async ([req, limit]) => {
    const scheme = location.protocol === "https:" ? "wss" : "ws";
    const ws = new WebSocket(`${scheme}://${location.host}/ws`);
    try {
      return await new Promise((resolve, reject) => {
        let asked = false;
        const timer = setTimeout(
          () => reject(new Error(asked ? `no answer to ${req.op} in ${limit / 1000} s` : `the socket for ${req.op} was not let in within ${limit / 1000} s`)),
          limit,
        );
        ws.onmessage = (m) => {
          const frame = JSON.parse(String(m.data));
          if (frame.auth === "required") {
            ws.send(JSON.stringify({ auth: { token: localStorage.getItem("vorlen-device-token") } }));
          } else if (frame.auth === "ok") {
            asked = true;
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
  }, [req, CALL_MS]);
}

/** Records every text the page's work lines show from now on, in order, in window.__workLines. */
export async function watchWorkLines(page) {
  await page.evaluate(() => {
    window.__workLines = [];
    // What the lines say now tells of the work before: a mutation elsewhere
    // on the page must not record it as this work's first line.
    window.__workBefore = new Set(Array.from(document.querySelectorAll(".work-line"), (el) => el.textContent ?? ""));
    if (window.__workWatched) return;
    window.__workWatched = true;
    const seen = () => {
      for (const el of document.querySelectorAll(".work-line")) {
        const t = el.textContent ?? "";
        if (window.__workLines.length === 0 && window.__workBefore.has(t)) continue;
        if (t && window.__workLines[window.__workLines.length - 1] !== t) window.__workLines.push(t);
      }
    };
    new MutationObserver(seen).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
}
