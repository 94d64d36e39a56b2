// A paired phone on a slow link, for the end-to-end runs that test one: the
// program with a public address, a TLS front (tests/fakes/tls_front.mjs)
// that serves its bridge as https://phone.example, and in front of that the
// slow link (tests/fakes/slow_link.mjs, a process of its own so that the
// run's own work never holds its timers up). Chromium at 390 × 844 reaches
// phone.example through the link.
//
// The phone pairs while the link is open (a phone that has used the page
// before: its scripts are in the browser's cache, as the program marks them
// immutable); a run then narrows the link with `link.set(profile)` and
// reloads. While the phone's page is watched, any text of a failed request
// it shows ends the run at the step that waited, naming the text.

import { execFileSync } from "node:child_process";
import { dirname, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

import { startTlsFront } from "../fakes/tls_front.mjs";
import { call, CERTUTIL, firstAddress, log, Run, STEP_MS, trustedHost } from "./harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const SLOW_LINK = resolve(here, "../fakes/slow_link.mjs");
const HOST = "phone.example";
export const SQLITE = "/usr/bin/sqlite3";
export const PHONE_VIEWPORT = { width: 390, height: 844 };
export const CONVERT = "/usr/bin/convert";
// What a run with pictures needs besides the browser.
export const PICTURE_RUN = {
  args: ["vorlen_test_cert"],
  tools: [
    [CERTUTIL, "libnss3-tools"],
    [SQLITE, "sqlite3"],
    [CONVERT, "imagemagick"],
  ],
};

/** Writes a JPEG of noise (which hardly compresses), `side` pixels square, to `file`. */
export function noisePicture(file, side, seed) {
  execFileSync(CONVERT, ["-seed", String(seed), "-size", `${side}x${side}`, "xc:gray", "+noise", "Random", "-quality", "90", file]);
}

/** What the page says when a request to the computer failed on the way. */
export const FAILURE_TEXTS = ["Couldn't reach your computer", "bridge closed", "Couldn't load this chat", "no preview:"];

export function sql(db, statement) {
  return execFileSync(SQLITE, ["-cmd", ".timeout 5000", db, statement], { encoding: "utf8" }).trim();
}

/** The slow link as a child process of the run; its port and its controls. */
async function startLink(run, targetPort) {
  const child = run.helper(process.execPath, [SLOW_LINK, "0", `127.0.0.1:${targetPort}`, "open"]);
  const port = Number(await firstAddress(child, /slow link on 127\.0\.0\.1:(\d+)/, "the slow link", () => run.output));
  const answers = [];
  const lines = createInterface({ input: child.stdout });
  lines.on("line", (l) => {
    const next = answers.shift();
    next?.(JSON.parse(l));
  });
  const ask = (cmd) =>
    new Promise((res, rej) => {
      answers.push((a) => (a.error ? rej(new Error("slow link: " + a.error)) : res(a)));
      child.stdin.write(JSON.stringify(cmd) + "\n");
    });
  return {
    port,
    /** Narrows or opens the link: "3g", "poor", "open", or a shape { kbit, delay }. */
    set: async (profile) => {
      await ask(typeof profile === "string" ? { profile } : profile);
      log("link now", JSON.stringify(profile));
    },
    /** Stalls the link for `ms` (nothing moves either way), every `every` ms from then on when given. */
    stall: async (ms, every = null) => {
      await ask(every ? { stalls: { every, for: ms } } : { stall: ms });
      log("link stalls", ms, "ms", every ? `every ${every} ms` : "once");
    },
    /** Ends the stalls that recur. */
    noStalls: () => ask({ stalls: null }),
    /** { accepted, open, up, down, stalls }: connections, bytes carried and stalls so far. */
    stats: () => ask({ stats: true }),
  };
}

/**
 * Starts the program (with `env`) behind the TLS front and the link, opens
 * the computer's own page (`desk`) and pairs a phone's page (`phone`) at
 * 390 × 844 through the open link. `beforeStart(run)` runs between a first
 * start that founds the village and the start the phone pairs with.
 */
export async function pairedPhone(run, certTool, { env = {}, beforeStart = null } = {}) {
  const trusted = trustedHost(run, certTool, HOST);
  const frontPort = await Run.freePort();
  const link = await startLink(run, frontPort);
  const phoneAddress = `https://${HOST}:${link.port}`;
  const settings = `public_url = "${phoneAddress}"\n`;
  if (beforeStart) {
    await run.start(env, settings);
    await run.stop();
    await beforeStart(run);
  }
  const address = await run.start(env, settings);
  log("program at", address, "phone address", phoneAddress);
  const front = await startTlsFront({ cert: trusted.cert, key: trusted.key, backendPort: run.port, port: frontPort });

  const desk = await run.page({ viewport: PHONE_VIEWPORT, ...trusted.browser });
  await desk.goto(address);
  const started = await call(desk, { op: "pair_start" });
  const phone = await run.context.newPage();
  phone.setDefaultTimeout(STEP_MS);
  phone.on("pageerror", (e) => log("phone page error:", e.message));
  await phone.goto(phoneAddress + "/");
  await phone.locator("#vorlen-pair-code").fill(started.code);
  await phone.locator("form.gate-card button[type=submit]").click();
  await phone.waitForFunction(() => !!localStorage.getItem("vorlen-device-token"), null, { timeout: STEP_MS });
  await phone.locator("nav.switcher").waitFor();
  // The short tour opens by itself on a first visit: seen already.
  await phone.evaluate(() => localStorage.setItem("dunmir-tutorial-seen", "1"));
  log("phone paired");
  return { desk, phone, link, front, phoneAddress };
}

/**
 * Records, from now on and across reloads, every failure text the page
 * shows (FAILURE_TEXTS) in window.__failures, with the seconds since the
 * watch began.
 */
export async function watchFailures(page) {
  const script = (texts) => {
    const w = window;
    w.__failures = w.__failures ?? [];
    const began = performance.now();
    const seen = () => {
      const body = document.body?.innerText ?? "";
      for (const t of texts) {
        if (!body.includes(t) || w.__failures.some((f) => f.text === t)) continue;
        const at = body.indexOf(t);
        w.__failures.push({ text: t, shown: body.slice(Math.max(0, at - 80), at + 160), s: Math.round((performance.now() - began) / 100) / 10 });
      }
    };
    const start = () => new MutationObserver(seen).observe(document.body, { subtree: true, childList: true, characterData: true });
    if (document.body) start();
    else addEventListener("DOMContentLoaded", start);
  };
  await page.addInitScript(script, FAILURE_TEXTS);
  await page.evaluate(script, FAILURE_TEXTS);
}

/** The failures the page has shown (watchFailures), after a reload only those since. */
export const failuresOf = (page) => page.evaluate(() => window.__failures ?? []);

/** Throws, naming `step`, when the page has shown a failure. */
export async function noFailure(page, step) {
  const failures = await failuresOf(page);
  if (failures.length > 0) {
    const f = failures[0];
    throw new Error(`${step}: the phone showed "${f.text}" (${f.s} s into the watch): …${f.shown.replace(/\s+/g, " ")}…`);
  }
}

/**
 * Waits until `predicate(arg)` holds in the page, within `limitMs`; a failure
 * the page shows meanwhile ends the wait at once, naming `step`.
 */
export async function waitOnPage(page, step, predicate, arg = null, limitMs = STEP_MS) {
  try {
    await page.waitForFunction(
      ([source, a]) => (window.__failures ?? []).length > 0 || new Function("a", `return (${source})(a);`)(a),
      [predicate.toString(), arg],
      { timeout: limitMs, polling: 250 },
    );
  } catch (e) {
    await noFailure(page, step);
    throw new Error(`${step}: not within ${limitMs / 1000} s (${e instanceof Error ? e.message.split("\n")[0] : e})`);
  }
  await noFailure(page, step);
}

/** Waits until the person's message `text` shows in its chat as sent (no longer waiting), with the chip of its file `name`. */
export function shownSent(page, step, text, name, limitMs = STEP_MS) {
  return waitOnPage(
    page,
    step,
    ({ text, name }) =>
      [...document.querySelectorAll('li.item[data-kind="human"]')].some(
        (li) => li.offsetParent !== null && (li.querySelector(".item-text")?.textContent ?? "") === text && [...li.querySelectorAll(".attached .chip")].some((c) => (c.textContent ?? "").includes(name)),
      ) && !document.querySelector(".items.waiting"),
    { text, name },
    limitMs,
  );
}

/** Waits until the link has carried nothing either way for `quietMs`: whatever was on the way has arrived. */
export async function linkQuiet(link, quietMs, limitMs = STEP_MS) {
  const until = Date.now() + limitMs;
  let last = await link.stats();
  let since = Date.now();
  while (Date.now() < until) {
    await new Promise((r) => setTimeout(r, 500));
    const now = await link.stats();
    if (now.up !== last.up || now.down !== last.down) {
      last = now;
      since = Date.now();
    } else if (Date.now() - since >= quietMs) {
      return now;
    }
  }
  throw new Error(`the link still carried bytes after ${limitMs / 1000} s`);
}

/** The id of the village's Mayor, asked on the computer's own page. */
export async function mayorId(desk) {
  const snap = await call(desk, { op: "snapshot" });
  return snap.agents.find((a) => a.is_mayor).id;
}

/**
 * Leaves the page alone for `ms` and fails as soon as it shows a failure or
 * opens a second socket (`sockets` is the list its socket watcher fills,
 * `since` when the reload was, `sent` the requests seen, for the message).
 */
export async function holdsOneSocket(page, sockets, { ms, what, since, sent }) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    await page.waitForTimeout(Math.min(5_000, until - Date.now()));
    await noFailure(page, what);
    if (sockets.length !== 1) {
      const s = Math.round((sockets[1].at - since) / 1000);
      throw new Error(`${what} opened socket ${sockets.length} (the second ${s} s after the reload); requests sent: ${JSON.stringify(sent)}`);
    }
  }
}

/** What the page's IndexedDB keeps of kept messages' files: the messages' keys. */
export const keptFileKeys = (page) =>
  page.evaluate(
    () =>
      new Promise(async (resolve, reject) => {
        // Opened only once the page made it: an open here would make it without its store.
        if (!(await indexedDB.databases()).some((d) => d.name === "dunmir-unsent-files")) return resolve([]);
        const req = indexedDB.open("dunmir-unsent-files");
        req.onerror = () => reject(new Error(String(req.error)));
        req.onsuccess = () => {
          const db = req.result;
          if (!db.objectStoreNames.contains("files")) return resolve([]);
          const all = db.transaction("files").objectStore("files").getAllKeys();
          all.onsuccess = () => resolve(all.result);
          all.onerror = () => reject(new Error(String(all.error)));
        };
      }),
  );
