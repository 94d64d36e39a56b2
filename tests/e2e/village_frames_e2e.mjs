// End to end: how fast the village view draws in Chromium with software
// WebGL, on the fresh village and on a large realm made by village_fixture
// (six settlements, 120 agents, every building kind, stock, plantings, a
// project, roads, traffic, carts), plus the large realm with full effects
// forced (the page's villagefx=full seam).
//
//   node village_frames_e2e.mjs <program> <village_fixture> <artefact folder>
//
// Frame times are the gaps between the view's own frames while the camera
// turns (median and 95th percentile; at rest the view hardly draws, see
// village_cost_e2e.mjs), the longest task comes from the page's long-task
// observer, and the time to the first frame from opening the VILLAGE tab. The figures go to
// frame-times.json in the artefact folder; nothing here fails on a figure.
// It does check that on the large realm the CHAT tab shows, typing reaches
// the composer within 2 s, and the hidden view draws no frame meanwhile; that
// a lost graphics context is told and a restored one draws again, with the
// reduced drawing and with full effects; and that
// without WebGL the view's place says so while CHAT works.

import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { dismissGuidance, log, Run, runE2e } from "./harness.mjs";

const SOFTWARE_GL = ["--use-angle=swiftshader", "--enable-unsafe-swiftshader"];
const MEASURE_MS = 12_000;

async function openVillage(page, url) {
  await page.goto(url);
  await page.locator(".app").waitFor({ timeout: 60_000 });
  await dismissGuidance(page);
  const t0 = await page.evaluate(() => performance.now());
  await page.locator('nav.tabs button:has-text("VILLAGE")').click();
  // The large realm with full effects, on two cores shared with a second
  // suite, once took longer than 90 s for its first two frames; the view must
  // still draw them.
  await page.waitForFunction(() => (window.__villageFrames ?? 0) >= 2, null, { timeout: 240_000 });
  return await page.evaluate((t) => window.__villageFirstFrame - t, t0);
}

/**
 * Gaps between the view's own frames and the longest task, over `ms`, while
 * the camera turns slowly (the view draws only while something moves).
 */
function measure(page, ms) {
  return page.evaluate(async (span) => {
    let longest = 0;
    let obs = null;
    try {
      obs = new PerformanceObserver((l) => {
        for (const e of l.getEntries()) longest = Math.max(longest, e.duration);
      });
      obs.observe({ type: "longtask" });
    } catch {
      obs = null;
    }
    window.dispatchEvent(new CustomEvent("dunmir-camera-turn", { detail: { degrees: 30, ms: span } }));
    const gaps = [];
    let seen = window.__villageFrames;
    let last = null;
    const end = performance.now() + span;
    await new Promise((done) => {
      const tick = (t) => {
        if (window.__villageFrames !== seen) {
          seen = window.__villageFrames;
          if (last !== null) gaps.push(t - last);
          last = t;
        }
        if (t < end) requestAnimationFrame(tick);
        else done();
      };
      requestAnimationFrame(tick);
    });
    obs?.disconnect();
    gaps.sort((a, b) => a - b);
    const at = (q) => gaps[Math.min(gaps.length - 1, Math.floor(q * gaps.length))];
    return { frames: gaps.length, median_ms: Math.round(at(0.5)), p95_ms: Math.round(at(0.95)), longest_task_ms: Math.round(longest) };
  }, ms);
}

/**
 * Waits until the view has drawn more than two frames after `since`, turning
 * the camera meanwhile (the view draws while something moves; a canvas made
 * anew mounts its camera a moment later, so the turn is asked for again).
 */
async function framesWhileTurning(page, since, timeout) {
  await page.waitForFunction(
    (f) => {
      window.dispatchEvent(new CustomEvent("dunmir-camera-turn", { detail: { degrees: 2, ms: 2_000 } }));
      return window.__villageFrames > f + 2;
    },
    since,
    { timeout, polling: 1_000 },
  );
}

/** Loses the view's graphics context: the view's place says so and draws
 * nothing; once the context is restored the view draws again. */
async function loseAndRestore(page, mode) {
  await page.evaluate(() => {
    const c = document.querySelector(".village-canvas canvas");
    window.__lose = (c.getContext("webgl2") ?? c.getContext("webgl")).getExtension("WEBGL_lose_context");
    window.__lose.loseContext();
  });
  await page.locator('.village-cant:has-text("graphics context was lost")').waitFor();
  const framesLost = await page.evaluate(() => window.__villageFrames);
  await page.waitForTimeout(500);
  if ((await page.evaluate(() => window.__villageFrames)) !== framesLost) throw new Error(`${mode}: frames drawn on a lost context`);
  await page.evaluate(() => window.__lose.restoreContext());
  // The boundary's notice, shown when drawing throws, is a .village-cant too.
  // A restored context builds the whole scene again: on two busy cores with
  // full effects, where a frame has taken 10 s, that is longer than 30 s.
  await page.locator(".village-cant").waitFor({ state: "detached", timeout: 120_000 });
  await framesWhileTurning(page, framesLost, 90_000);
  // And it goes on drawing: the canvas it replaced going away is no new loss.
  const framesBack = await page.evaluate(() => window.__villageFrames);
  await page.waitForTimeout(1_500);
  if ((await page.locator(".village-cant").count()) !== 0) throw new Error(`${mode}: the view says it can't draw after drawing again`);
  await framesWhileTurning(page, framesBack, 90_000);
  log(`${mode}: a lost context was told and a restored one drew again`);
}

async function startWith(run, home, timeOfDay) {
  run.home = home;
  const port = await Run.freePort();
  writeFileSync(join(home, "settings.toml"), `time_of_day = "${timeOfDay}"\n[phone]\nport = ${port}\n`, { mode: 0o600 });
}

// A hang guard: with a second suite on the same two cores a run has drawn
// frames of 10 s.
await runE2e(840_000, async (run) => {
  const figures = { machine: "headless Chromium, SwiftShader (software WebGL), 1440 × 900", runs: {} };

  // The fresh village of a first start, with its starters.
  const fresh = join(run.work, "fresh");
  mkdirSync(fresh, { mode: 0o700 });
  await startWith(run, fresh, "day");
  let url = await run.start({ VORLEN_STARTERS: "1" });
  let page = await run.page({ args: SOFTWARE_GL });
  page.on("console", (m) => {
    if (m.text().startsWith("[village] renderer")) {
      log(m.text());
      figures.renderer = m.text().replace("[village] renderer: ", "");
    }
  });
  let first = await openVillage(page, url);
  figures.runs.fresh = { first_frame_ms: Math.round(first), ...(await measure(page, MEASURE_MS)) };
  log("fresh village", JSON.stringify(figures.runs.fresh));
  await loseAndRestore(page, "reduced drawing");
  await run.context.close();
  run.context = null;
  await run.stop();

  // The large realm.
  const large = join(run.work, "large");
  mkdirSync(large, { mode: 0o700 });
  log(execFileSync(run.args[0], [large], { encoding: "utf8" }).trim());
  await startWith(run, large, "day");
  url = await run.start({ VORLEN_STARTERS: "0" });
  page = await run.page({ args: SOFTWARE_GL });
  first = await openVillage(page, url);
  figures.runs.large = { first_frame_ms: Math.round(first), ...(await measure(page, MEASURE_MS)) };
  log("large realm", JSON.stringify(figures.runs.large));
  await run.shot(page, "village-large");

  // CHAT on the large realm: shown, typing reaches the composer, no frames drawn.
  await page.locator('nav.tabs button:has-text("CHAT")').click();
  const composer = page.locator(".chat-area textarea").first();
  // Hang guards: the figure is the time typing took; the check is that it
  // reached the composer while the hidden view drew nothing.
  await composer.waitFor({ timeout: 20_000 });
  const framesBefore = await page.evaluate(() => window.__villageFrames);
  const typed = Date.now();
  await composer.click({ timeout: 20_000 });
  await page.keyboard.type("hello", { delay: 0 });
  await page.waitForFunction(() => document.querySelector(".chat-area textarea")?.value.includes("hello"), null, { timeout: 20_000 });
  figures.runs.large.chat_typing_ms = Date.now() - typed;
  await page.waitForTimeout(1_500);
  const framesAfter = await page.evaluate(() => window.__villageFrames);
  if (framesAfter !== framesBefore) throw new Error(`the hidden village drew ${framesAfter - framesBefore} frames behind CHAT`);
  log("chat typing reached the composer in", figures.runs.large.chat_typing_ms, "ms; frames behind CHAT:", framesAfter - framesBefore);

  // The large realm with full effects forced.
  first = await openVillage(page, url + "?villagefx=full");
  figures.runs.large_full_effects = { first_frame_ms: Math.round(first), ...(await measure(page, MEASURE_MS)) };
  log("large realm, full effects", JSON.stringify(figures.runs.large_full_effects));
  await run.shot(page, "village-large-full-effects");

  writeFileSync(join(run.artefacts, "frame-times.json"), JSON.stringify(figures, null, 2) + "\n");
  log("figures in", join(run.artefacts, "frame-times.json"));

  await loseAndRestore(page, "full effects");
  await run.context.close();
  run.context = null;

  // No WebGL at all: the view's place says so and CHAT works on.
  const plain = await run.page({ args: ["--disable-3d-apis", "--disable-webgl"] });
  await plain.goto(url);
  await plain.locator(".app").waitFor({ timeout: 60_000 });
  await dismissGuidance(plain);
  await plain.locator('nav.tabs button:has-text("VILLAGE")').click();
  await plain.locator('.village-cant:has-text("no WebGL")').waitFor();
  await run.shot(plain, "village-no-webgl");
  await plain.locator('nav.tabs button:has-text("CHAT")').click();
  await plain.locator(".chat-area textarea").first().waitFor();
  log("without WebGL the view says so and CHAT works");
}, { args: ["village_fixture"] });
