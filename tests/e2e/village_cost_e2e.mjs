// End to end: what the village view costs the page, in Chromium with
// software WebGL (SwiftShader) at 1440 × 900.
//
//   node village_cost_e2e.mjs <program> <village_fixture> <artefact folder>
//
// 1. The first page (CHAT) fetches at most FIRST_PAGE_KIB of script, raw,
//    and none of the 3D code; the VILLAGE tab then fetches it, with the
//    sign "Drawing the village…" shown until the view has drawn.
// 2. At rest, on the fresh village and on village_fixture's large realm,
//    the view draws no more than its idle frames (REST_FPS a second at
//    most, where a view drawing every frame gives the browser all it can),
//    while the idle motion (a quick day) still draws a frame now and then.
//    How busy the page's main thread is meanwhile (the browser's own
//    TaskDuration over REST_MS) is recorded beside the figures: it depends
//    on the machine's load, so it is a figure for the README, not a check.
// 3. Something that moves draws every frame: a camera flight and a drag.
// 4. A minute after the tab was left, the view has let its canvas and
//    graphics context go; opening the tab again draws it anew.
// The figures go to village-cost.json in the artefact folder.

import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { dismissGuidance, log, Run, runE2e, STEP_MS } from "./harness.mjs";

const SOFTWARE_GL = ["--use-angle=swiftshader", "--enable-unsafe-swiftshader"];
const FIRST_PAGE_KIB = 700;
const REST_BUSY = 0.1;
/** The most idle frames a second the view draws at rest. */
const REST_FPS = 4;
const REST_MS = 5_000;
/** After the first frame: the first frames' work and the controls' damping end. */
const SETTLE_MS = 6_000;
/** At rest the idle motion still draws now and then: within this long. */
const IDLE_FRAME_MS = 20_000;
const RELEASE_MS = 60_000;

const frames = (page) => page.evaluate(() => window.__villageFrames ?? 0);

/** The share of `ms` the page's main thread spent in tasks, with the frames drawn meanwhile. */
async function busyAtRest(page, cdp, ms) {
  const read = async () => {
    const { metrics } = await cdp.send("Performance.getMetrics");
    const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]));
    return { task: m.TaskDuration, at: m.Timestamp };
  };
  const f0 = await frames(page);
  const a = await read();
  await page.waitForTimeout(ms);
  const b = await read();
  const f1 = await frames(page);
  return { busy: (b.task - a.task) / (b.at - a.at), frames: f1 - f0, seconds: b.at - a.at };
}

/** A view at rest draws only its idle frames; past that it draws on and on. */
function restFrames(rest, what, misses) {
  if (rest.busy > REST_BUSY) log(`${what} at rest kept the main thread ${(rest.busy * 100).toFixed(1)} % busy (goal ${REST_BUSY * 100} %)`);
  if (rest.frames > REST_FPS * rest.seconds + 1) misses.push(`${what} at rest drew ${rest.frames} frames in ${rest.seconds.toFixed(1)} s`);
}

/** Every script the page fetched, with its raw (decoded) size. */
function watchScripts(page) {
  const scripts = [];
  page.on("response", async (r) => {
    const url = r.url();
    const type = r.headers()["content-type"] ?? "";
    if (!/\.m?js(\?|$)/.test(new URL(url).pathname) && !type.includes("javascript")) return;
    try {
      scripts.push({ url: new URL(url).pathname, bytes: (await r.body()).length });
    } catch {
      scripts.push({ url: new URL(url).pathname, bytes: 0 });
    }
  });
  return scripts;
}

const kib = (list) => Math.round(list.reduce((n, s) => n + s.bytes, 0) / 1024);

/** Opens VILLAGE: the sign shows until the first frame, then goes; the time to the first frame. */
async function openVillageTab(page) {
  // The sign may show only while the page's main thread is busy building the
  // view, when nothing from outside can look at it: it is watched from
  // inside the page from before the click.
  await page.evaluate(() => {
    window.__signShown = false;
    window.__signWatch?.disconnect();
    window.__signWatch = new MutationObserver(() => {
      const sign = document.querySelector(".village-loading");
      if (sign && (sign.textContent ?? "").includes("Drawing the village…") && sign.getClientRects().length > 0) window.__signShown = true;
    });
    window.__signWatch.observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  const t0 = Date.now();
  await page.locator('nav.tabs button:has-text("VILLAGE")').click();
  const sign = page.locator('.village-loading:has-text("Drawing the village…")');
  // Hang guards, not goals: a loaded machine of two cores is slow to draw.
  // The sign is asked of the watcher once the first frame is drawn, so that
  // a slow machine cannot pass for a sign never shown, nor hide one.
  await page.waitForFunction(() => (window.__villageFrames ?? 0) >= 1, null, { timeout: 90_000 });
  if (!(await page.evaluate(() => window.__signShown))) throw new Error('the village drew its first frame without showing "Drawing the village…"');
  await sign.waitFor({ state: "detached", timeout: 30_000 });
  await page.evaluate(() => window.__signWatch.disconnect());
  return Date.now() - t0;
}

async function startWith(run, home, timeOfDay) {
  run.home = home;
  const port = await Run.freePort();
  writeFileSync(join(home, "settings.toml"), `time_of_day = "${timeOfDay}"\n[phone]\nport = ${port}\n`, { mode: 0o600 });
}

await runE2e(420_000, async (run) => {
  const figures = { machine: "headless Chromium, SwiftShader (software WebGL), 1440 × 900", goals: { first_page_kib: FIRST_PAGE_KIB, rest_busy: REST_BUSY } };
  const misses = [];

  // ---- the fresh village ----------------------------------------------------------
  const fresh = join(run.work, "fresh");
  mkdirSync(fresh, { mode: 0o700 });
  // The quick day: the sky changes all the time, and still the view rests.
  await startWith(run, fresh, "quick");
  let url = await run.start({ VORLEN_STARTERS: "1" });
  let page = await run.page({ args: SOFTWARE_GL });
  let scripts = watchScripts(page);
  await page.goto(url);
  await page.locator(".chat-area textarea").first().waitFor({ timeout: 60_000 });
  await dismissGuidance(page);
  await page.waitForLoadState("networkidle");
  const first = [...scripts];
  figures.first_page = { script_kib: kib(first), scripts: first };
  log("first page:", kib(first), "KiB of script in", first.length, "files");
  if (kib(first) > FIRST_PAGE_KIB) misses.push(`the first page fetched ${kib(first)} KiB of script (goal ${FIRST_PAGE_KIB})`);
  if ((await page.locator(".village-canvas").count()) !== 0) throw new Error("the first page built the village view");

  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const opened = await openVillageTab(page);
  await page.waitForLoadState("networkidle");
  const later = scripts.slice(first.length);
  figures.village_tab = { first_frame_ms: opened, script_kib: kib(later) };
  log("VILLAGE drew its first frame", opened, "ms after the click; it fetched", kib(later), "KiB more script");
  if (later.length === 0) throw new Error("the VILLAGE tab fetched no script: the 3D code came with the first page");

  await page.waitForTimeout(SETTLE_MS);
  figures.fresh_rest = await busyAtRest(page, cdp, REST_MS);
  log("fresh village at rest:", JSON.stringify(figures.fresh_rest));
  restFrames(figures.fresh_rest, "the fresh village", misses);
  const resting = await frames(page);
  await page
    .waitForFunction((f) => window.__villageFrames > f, resting, { timeout: IDLE_FRAME_MS })
    .catch(() => {
      throw new Error(`the village drew no idle frame in ${IDLE_FRAME_MS} ms: the quick day stands still`);
    });
  await run.shot(page, "village-cost-fresh");

  // ---- something moves: every frame is drawn ----------------------------------------
  let before = await frames(page);
  await page.locator('.menubar button:has-text("VIEW")').click();
  await page.locator('text="Zoom out to the realm"').click();
  await page.locator(".realm-label").first().waitFor({ timeout: 30_000 });
  await page.waitForTimeout(2_000);
  const flight = (await frames(page)) - before;
  const box = await page.locator(".village-canvas canvas").boundingBox();
  before = await frames(page);
  await page.mouse.move(box.x + box.width * 0.5, box.y + box.height * 0.6);
  await page.mouse.down();
  for (let i = 1; i <= 10; i++) {
    await page.mouse.move(box.x + box.width * (0.5 + i * 0.02), box.y + box.height * 0.6);
    await page.waitForTimeout(50);
  }
  await page.mouse.up();
  await page.waitForTimeout(1_000);
  const drag = (await frames(page)) - before;
  figures.moving = { flight_frames: flight, drag_frames: drag };
  log("frames drawn: camera flight", flight, "· drag", drag);
  // Software rendering draws a handful of frames a second, fewer on a loaded two-core
  // machine; at rest, one every few seconds. A view that drew only at rest would draw
  // none or one here.
  if (flight < 3 || drag < 4) throw new Error(`too few frames while the camera moved: ${JSON.stringify(figures.moving)}`);

  // ---- a minute away: the view lets its graphics go ---------------------------------------
  // The minute is spent on the large realm, in a second program and a
  // second page of the same browser; this page's view stays hidden meanwhile.
  await page.locator('nav.tabs button:has-text("CHAT")').click();
  await page.locator(".chat-area textarea").first().waitFor();
  await page.evaluate(() => {
    const c = document.querySelector(".village-canvas canvas");
    window.__oldGl = c.getContext("webgl2") ?? c.getContext("webgl");
  });
  const hidden = await frames(page);
  const halfway = new Promise((r) => setTimeout(r, RELEASE_MS / 2)).then(() => page.locator(".village-canvas").count());
  // Waited for at once too, so that a failure of the large realm first is not also told as this one's.
  halfway.catch(() => {});

  // ---- the large realm, meanwhile ------------------------------------------------------
  const second = new Run(run.program, run.artefacts, run.args);
  try {
    const large = join(second.work, "large");
    mkdirSync(large, { mode: 0o700 });
    log(execFileSync(run.args[0], [large], { encoding: "utf8" }).trim());
    await startWith(second, large, "day");
    const largeUrl = await second.start({ VORLEN_STARTERS: "0" });
    const largePage = await run.context.newPage();
    largePage.setDefaultTimeout(STEP_MS);
    await largePage.goto(largeUrl);
    await largePage.locator(".app").waitFor({ timeout: 60_000 });
    await dismissGuidance(largePage);
    const cdpLarge = await largePage.context().newCDPSession(largePage);
    await cdpLarge.send("Performance.enable");
    figures.large_first_frame_ms = await openVillageTab(largePage);
    await largePage.waitForTimeout(SETTLE_MS);
    figures.large_rest = await busyAtRest(largePage, cdpLarge, REST_MS);
    log("large realm at rest:", JSON.stringify(figures.large_rest));
    restFrames(figures.large_rest, "the large realm", misses);
    await run.shot(largePage, "village-cost-large");
    await largePage.close();
  } finally {
    await second.cleanUp();
  }

  // ---- the minute is up ----------------------------------------------------------------
  if ((await halfway) !== 1) throw new Error("the village view went before a minute was up");
  await page.waitForFunction(() => !document.querySelector(".village-canvas"), null, { timeout: RELEASE_MS });
  await page.waitForFunction(() => window.__oldGl.isContextLost(), null, { timeout: STEP_MS });
  if ((await frames(page)) !== hidden) throw new Error("the hidden village drew frames");
  log("a minute after leaving VILLAGE its canvas is gone and its graphics context lost");
  const again = await openVillageTab(page);
  log("VILLAGE opened again drew in", again, "ms");
  figures.reopened_first_frame_ms = again;

  writeFileSync(join(run.artefacts, "village-cost.json"), JSON.stringify(figures, null, 2) + "\n");
  log("figures in", join(run.artefacts, "village-cost.json"));
  if (misses.length) throw new Error("goals missed:\n" + misses.join("\n"));
}, { args: ["village_fixture"] });
