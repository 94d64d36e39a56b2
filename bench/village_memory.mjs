// The window's memory around the village tab, in headless Chromium with
// software WebGL (SwiftShader) at 1440 × 900 standing in for the window: the
// program plus every browser process (browser, renderer, GPU, utilities),
// proportional set size read from /proc, so shared pages count once.
//
//   node bench/village_memory.mjs [program] [village_fixture]
//
// Steps, on a fresh village with the starter agents (and, given
// village_fixture, again on its large realm): CHAT before VILLAGE was ever
// opened; VILLAGE drawn and at rest; CHAT just after leaving (the view is
// still kept); CHAT a minute and more after leaving, when the view has let
// its renderer, geometries and textures go. Before each reading the page's
// garbage is collected and the processes are given a moment to hand memory
// back. Prints one line a step and a JSON summary (also written to
// build-bench/village-memory/village-memory.json); the goal is that the
// last reading is within 150 MB of the first. Default program:
// build/desktop/dunmir. Takes about three minutes a village.

import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { dismissGuidance, Run } from "../tests/e2e/harness.mjs";

const here = resolve(import.meta.dirname, "..");
const program = process.argv[2] ?? join(here, "build/desktop/dunmir");
const fixture = process.argv[3];
const SOFTWARE_GL = ["--use-angle=swiftshader", "--enable-unsafe-swiftshader"];
const GOAL_MB = 150;
const REST_MS = 10_000;
const AWAY_MS = 75_000;

/** The process and all its descendants. */
function family(pid) {
  const out = [];
  const todo = [pid];
  while (todo.length) {
    const p = todo.shift();
    if (!existsSync(`/proc/${p}`)) continue;
    out.push(p);
    let tasks = [];
    try {
      tasks = readdirSync(`/proc/${p}/task`);
    } catch {
      continue;
    }
    for (const t of tasks) {
      try {
        for (const k of readFileSync(`/proc/${p}/task/${t}/children`, "utf8").trim().split(/\s+/)) if (k) todo.push(Number(k));
      } catch {
        // the thread ended meanwhile
      }
    }
  }
  return out;
}

/** Proportional set size of `pids`, in MB. */
function pssMb(pids) {
  let kb = 0;
  for (const p of pids) {
    try {
      const m = /^Pss:\s+(\d+)/m.exec(readFileSync(`/proc/${p}/smaps_rollup`, "utf8"));
      kb += m ? Number(m[1]) : 0;
    } catch {
      // the process ended meanwhile
    }
  }
  return Math.round(kb / 1024);
}

/** The program's memory and the browser's (every other descendant of this script). */
function memory(run) {
  const app = new Set(family(run.app.pid));
  const browser = family(process.pid).filter((p) => p !== process.pid && !app.has(p));
  const figures = { program_mb: pssMb([...app]), browser_mb: pssMb(browser), browser_processes: browser.length };
  figures.total_mb = figures.program_mb + figures.browser_mb;
  return figures;
}

async function reading(run, page, cdp, what) {
  await cdp.send("HeapProfiler.collectGarbage");
  await page.waitForTimeout(3_000);
  const { metrics } = await cdp.send("Performance.getMetrics");
  const heap = metrics.find((m) => m.name === "JSHeapUsedSize")?.value ?? 0;
  const m = { ...memory(run), js_heap_mb: Math.round(heap / 2 ** 20) };
  console.log(`${what.padEnd(34)} total ${m.total_mb} MB = program ${m.program_mb} + browser ${m.browser_mb} (${m.browser_processes} processes); JS heap ${m.js_heap_mb} MB`);
  return m;
}

async function village(run, home, starters) {
  const port = await Run.freePort();
  writeFileSync(join(home, "settings.toml"), `time_of_day = "day"\n[phone]\nport = ${port}\n`, { mode: 0o600 });
  run.home = home;
  const url = await run.start({ VORLEN_STARTERS: starters ? "1" : "0" });
  const page = await run.page({ args: SOFTWARE_GL });
  page.setDefaultTimeout(90_000);
  await page.goto(url);
  await page.locator(".app").waitFor();
  await dismissGuidance(page);
  await page.waitForLoadState("networkidle");
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  await cdp.send("HeapProfiler.enable");
  await page.waitForTimeout(REST_MS);
  const out = {};
  out.chat_before = await reading(run, page, cdp, "CHAT, VILLAGE never opened");

  await page.locator('nav.tabs button:has-text("VILLAGE")').click();
  await page.waitForFunction(() => (window.__villageFrames ?? 0) >= 1, null, { timeout: 120_000 });
  await page.waitForTimeout(REST_MS);
  out.village = await reading(run, page, cdp, "VILLAGE drawn, at rest");

  await page.locator('nav.tabs button:has-text("CHAT")').click();
  const left = Date.now();
  out.chat_just_after = await reading(run, page, cdp, "CHAT just after leaving VILLAGE");
  await page.waitForFunction(() => !document.querySelector(".village-canvas"), null, { timeout: AWAY_MS });
  await page.waitForTimeout(Math.max(0, AWAY_MS - (Date.now() - left)));
  out.chat_minute_after = await reading(run, page, cdp, `CHAT ${AWAY_MS / 1000} s after leaving`);
  out.growth_mb = out.chat_minute_after.total_mb - out.chat_before.total_mb;
  out.within_goal = out.growth_mb <= GOAL_MB;
  console.log(`after a minute away: ${out.growth_mb >= 0 ? "+" : ""}${out.growth_mb} MB against CHAT before (goal ≤ ${GOAL_MB} MB)`);

  await run.context.close();
  run.context = null;
  await run.stop();
  return out;
}

const run = new Run(program, join(here, "build-bench", "village-memory"));
const summary = { machine: "headless Chromium, SwiftShader (software WebGL), 1440 × 900", goal_mb: GOAL_MB };
try {
  const fresh = join(run.work, "fresh");
  mkdirSync(fresh, { mode: 0o700 });
  console.log("— fresh village (starter agents)");
  summary.fresh = await village(run, fresh, true);
  if (fixture) {
    const large = join(run.work, "large");
    mkdirSync(large, { mode: 0o700 });
    execFileSync(fixture, [large]);
    console.log("— large realm");
    summary.large = await village(run, large, false);
  }
  console.log(JSON.stringify(summary, null, 2));
  writeFileSync(join(run.artefacts, "village-memory.json"), JSON.stringify(summary, null, 2) + "\n");
} finally {
  await run.cleanUp();
}
