// End to end: the village view of the real program, in Debian's Chromium
// with software WebGL (the renderer is logged).
//
//   node village_e2e.mjs <program> <artefact folder>
//
// 1. Day (set in settings.toml before start): the VILLAGE tab draws, the
//    caption names the settlement, and the banner of unplaced starters
//    shows, clear of the caption at 1440, 1100 and 390 pixels wide; "Keep
//    my layout" sends one place_existing with a spot per starter cottage.
// 2. Cottage mode for a starter, its prompt clear of the caption at those
//    sizes: a click on the village square toasts
//    "It can't go there: on the village square." and sends nothing; a click
//    on a free spot sends place_cottage.
// 3. The realm with its labels, a phone view of 390 × 844, two portraits.
// 4. Night (settings.toml changed while the program is stopped).
// Operations are read from the page's own socket frames.

import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { dismissGuidance, log, runE2e, STEP_MS } from "./harness.mjs";

const SOFTWARE_GL = ["--use-angle=swiftshader", "--enable-unsafe-swiftshader"];

/** Records every operation the page sends over its socket in window.__sent. */
const RECORD = () => {
  window.__sent = [];
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    try {
      const f = JSON.parse(String(data));
      if (f && f.req) window.__sent.push(f.req);
    } catch {
      // not a JSON frame
    }
    return send.call(this, data);
  };
};

const sent = (page, op) => page.evaluate((o) => window.__sent.filter((r) => r.op === o), op);

async function openVillage(page, url) {
  await page.goto(url);
  await page.locator(".app").waitFor();
  await dismissGuidance(page);
  await page.locator('nav.tabs button:has-text("VILLAGE")').click();
  await page.locator(".village-caption h2").waitFor();
  // The first frames under a software renderer take a while.
  await page.waitForFunction(() => (window.__villageFrames ?? 0) >= 2, null, { timeout: 60_000 });
}

/**
 * At a desktop's, a small window's and a phone's size, `selector` (the
 * banner of unplaced starters, the prompt to place a cottage) shows and
 * covers none of the lines over the village: its name, counts and stores.
 * Ends back at 1440 × 900 on VILLAGE.
 */
async function clearOfCaption(page, selector) {
  for (const [width, height] of [
    [1440, 900],
    [1100, 680],
    [390, 844],
  ]) {
    await page.setViewportSize({ width, height });
    const tabs = width < 768 ? page.locator("nav.switcher") : page.locator("nav.tabs");
    await tabs.locator('button:has-text("VILLAGE")').click();
    // A phone's unfolded shop covers the view and what stands over it.
    const fold = page.getByRole("button", { name: "Fold the shop" });
    if (await fold.isVisible()) await fold.click();
    await page.locator(selector).filter({ visible: true }).first().waitFor();
    await page.waitForTimeout(150);
    const faults = await page.evaluate((selector) => {
      const shown = (sel) => Array.from(document.querySelectorAll(sel)).find((el) => el.getClientRects().length > 0);
      const over = shown(selector).getBoundingClientRect();
      const range = document.createRange();
      range.selectNodeContents(shown(".village-caption"));
      const out = [];
      for (const r of range.getClientRects()) {
        if (r.width < 1 || r.height < 1) continue;
        if (r.left < over.right && r.right > over.left && r.top < over.bottom && r.bottom > over.top) {
          out.push(`${Math.round(r.left)},${Math.round(r.top)} to ${Math.round(r.right)},${Math.round(r.bottom)}`);
        }
      }
      return out;
    }, selector);
    if (faults.length) throw new Error(`at ${width} × ${height} ${selector} lies over the village's caption: ${faults.join("; ")}`);
  }
  await page.setViewportSize({ width: 1440, height: 900 });
  await page.locator('nav.tabs button:has-text("VILLAGE")').click();
}

/** Moves over (x, y) until the placing hint satisfies `want`. */
async function hoverUntil(page, x, y, want) {
  const until = Date.now() + STEP_MS;
  let hint = "";
  for (let i = 0; Date.now() < until; i++) {
    // A step aside and back: each is a move the view answers.
    await page.mouse.move(x + (i % 2 ? 2 : 0), y);
    await page.mouse.move(x, y);
    await page.waitForTimeout(250);
    hint = await page.locator(".placing-hint span").innerText();
    if (want(hint)) return;
  }
  throw new Error(`the hint over ${Math.round(x)},${Math.round(y)} still reads: ${hint}`);
}

/** Moves over the canvas until the hint reads without a refusal; that point. */
async function freePoint(page, box) {
  for (const [fx, fy] of [
    [0.5, 0.72],
    [0.62, 0.7],
    [0.4, 0.75],
    [0.7, 0.6],
    [0.3, 0.6],
  ]) {
    const x = box.x + box.width * fx;
    const y = box.y + box.height * fy;
    await page.mouse.move(x, y);
    await page.waitForTimeout(400);
    const hint = await page.locator(".placing-hint span").innerText();
    if (!hint.includes("can't go here")) return { x, y };
  }
  throw new Error("no free spot found on the map");
}

await runE2e(300_000, async (run) => {
  // The time of day is a top-level key: it goes before the harness's [phone].
  const settings = join(await run.makeHome(), "settings.toml");
  writeFileSync(settings, 'time_of_day = "day"\n' + readFileSync(settings, "utf8"), { mode: 0o600 });
  const url = await run.start({ VORLEN_STARTERS: "1" });
  const page = await run.page({ args: SOFTWARE_GL });
  await page.addInitScript(RECORD);
  page.on("console", (m) => {
    if (m.text().startsWith("[village] renderer")) log(m.text());
  });

  await openVillage(page, url);
  const caption = await page.locator(".village-caption").innerText();
  log("caption:", caption.replace(/\n+/g, " | "));
  if (!/cottage/.test(caption)) throw new Error("the caption does not count cottages: " + caption);
  await run.shot(page, "village-day");

  // 1. Keep my layout: one place_existing, a spot for each starter cottage.
  const banner = await page.locator(".place-banner").innerText();
  const unplaced = Number(/(\d+) cottages? or buildings?/.exec(banner)?.[1]);
  if (!(unplaced >= 1)) throw new Error("no banner of unplaced starters: " + banner);
  await clearOfCaption(page, ".place-banner");
  await page.locator('.place-banner button:has-text("Keep my layout")').click();
  await page.waitForFunction(() => window.__sent.some((r) => r.op === "place_existing"));
  await page.waitForTimeout(500);
  const keep = await sent(page, "place_existing");
  if (keep.length !== 1 || keep[0].auto !== true) throw new Error("Keep my layout sent " + JSON.stringify(keep));
  const cottages = keep[0].spots.filter((s) => s.thing === "cottage");
  const owners = new Set(cottages.map((s) => s.agent_id));
  if (
    keep[0].spots.length !== unplaced ||
    owners.size !== cottages.length ||
    cottages.length < 1 ||
    cottages.some((s) => typeof s.agent_id !== "number" || !Number.isFinite(s.x) || !Number.isFinite(s.z))
  ) {
    throw new Error(`Keep my layout's spots for ${unplaced} unplaced: ` + JSON.stringify(keep[0].spots));
  }
  log("Keep my layout sent", keep[0].spots.length, "spots; toast:", await page.locator(".toast").innerText().catch(() => "(none)"));

  // 2. Cottage mode: the square is refused without a request, a free spot is sent.
  const starter = cottages[0].agent_id;
  await page.evaluate((id) => window.dispatchEvent(new CustomEvent("dunmir-place-cottage", { detail: { agentId: id } })), starter);
  await page.locator(".placing-hint").waitFor();
  await clearOfCaption(page, ".placing-hint");
  const box = await page.locator(".village-canvas canvas").boundingBox();
  const before = (await sent(page, "place_cottage")).length;
  // Back from a phone's width, the view takes a moment to measure its canvas
  // again; until then a click lands elsewhere on the map. The hint refusing
  // the square under the pointer shows it has.
  await hoverUntil(page, box.x + box.width / 2, box.y + box.height / 2, (hint) => hint.includes("can't go here: on the village square"));
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  await page.locator('.toast:has-text("It can\'t go there: on the village square.")').waitFor();
  await page.waitForTimeout(300);
  if ((await sent(page, "place_cottage")).length !== before) throw new Error("a refused spot sent place_cottage");
  const free = await freePoint(page, box);
  await page.mouse.click(free.x, free.y);
  await page.waitForFunction((id) => window.__sent.some((r) => r.op === "place_cottage" && r.agent_id === id), starter);
  const placed = (await sent(page, "place_cottage"))[0];
  log("place_cottage sent", JSON.stringify(placed));
  await page.waitForTimeout(800);
  await run.shot(page, "village-placing");
  const cancel = page.locator('.placing-hint button:has-text("cancel")');
  if (await cancel.count()) await cancel.click();

  // 3. The realm with labels.
  await page.locator('.menubar button:has-text("VIEW")').click();
  await page.locator('text="Zoom out to the realm"').click();
  await page.locator(".realm-label").first().waitFor({ timeout: 30_000 });
  await page.waitForTimeout(1_500);
  await run.shot(page, "village-realm");

  // A phone's screen.
  await page.setViewportSize({ width: 390, height: 844 });
  await page.waitForTimeout(500);
  const villageTab = page.locator('nav.switcher button:has-text("VILLAGE")');
  if (await villageTab.count()) await villageTab.click();
  await page.waitForTimeout(2_000);
  // The view fills the space between the menu bar and the composer.
  const drawn = await page.locator(".village-view canvas").first().boundingBox();
  if (!drawn || drawn.width < 380 || drawn.height < 400) throw new Error("the phone's village view is " + JSON.stringify(drawn));
  // The shop folds out over it there too.
  await page.locator(".content .shop").first().waitFor({ timeout: STEP_MS });
  await run.shot(page, "village-phone");
  await page.setViewportSize({ width: 1440, height: 900 });

  // Two portraits.
  for (const kind of ["cottage", "meeting_hall"]) {
    await page.goto(url + "?portrait=" + kind);
    const ready = page.locator("#portrait-ready");
    await ready.waitFor({ state: "attached", timeout: 60_000 });
    const k = await ready.getAttribute("data-kind");
    if (k !== kind) throw new Error(`portrait ${kind} marked ${k}`);
    await run.shot(page, "portrait-" + kind);
  }

  // 4. Night, set before the program starts again.
  await run.context.close();
  run.context = null;
  await run.stop();
  writeFileSync(settings, readFileSync(settings, "utf8").replace(/time_of_day = "[a-z]+"/, 'time_of_day = "night"'), { mode: 0o600 });
  const again = await run.start({ VORLEN_STARTERS: "1" });
  const night = await run.page({ args: SOFTWARE_GL });
  await night.addInitScript(RECORD);
  await openVillage(night, again);
  await night.waitForTimeout(1_000);
  await run.shot(night, "village-night");
});
