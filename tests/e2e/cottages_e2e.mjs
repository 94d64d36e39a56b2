// End to end: nobody is stranded without a cottage, in the real program and
// Chromium with software WebGL.
//
//   node cottages_e2e.mjs <program> <artefact folder>
//
// 1. The Mayor's chat grows past its height; after a reload on CHAT, the
//    VILLAGE tab's side chat opens at its newest item, as the main chat
//    does, not at its oldest.
// 2. Two agents are made one after the other from "New agent…" without
//    opening VILLAGE in between. After a reload VILLAGE still offers both
//    of them a spot. A message to the first is refused; its chat says why
//    and "Place its cottage" leads to the village with its cottage to
//    place; once placed, the second is offered at once. Each then answers
//    a message.

import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { composer, dismissGuidance, fail, log, runE2e, say } from "./harness.mjs";

const SOFTWARE_GL = ["--use-angle=swiftshader", "--enable-unsafe-swiftshader"];
const ANSWER_MS = 60_000;
const REFUSAL = "this agent's cottage hasn't been placed in the village yet; place it first";

/** The text items (answers) of the chat shown on the CHAT tab. */
const answers = (page) => page.locator('.chat-area li.item[data-kind="text"] .item-text');

async function openVillageTab(page) {
  await page.locator("nav.tabs").getByRole("tab", { name: "VILLAGE" }).click();
  await page.locator(".village-caption h2").waitFor();
  // The first frames under a software renderer take a while.
  await page.waitForFunction(() => (window.__villageFrames ?? 0) >= 2, null, { timeout: 60_000 });
}

/**
 * Moves over the map until the hint reads without a refusal; that point.
 * Only points where the map itself is under the pointer count: the shop's
 * panel covers part of it, and there the hint says nothing of the spot.
 */
async function freePoint(page) {
  const box = await page.locator(".village-canvas canvas").boundingBox();
  for (const [fx, fy] of [
    [0.5, 0.72],
    [0.62, 0.7],
    [0.4, 0.75],
    [0.7, 0.6],
    [0.3, 0.6],
    [0.58, 0.8],
    [0.35, 0.82],
    [0.2, 0.8],
    [0.45, 0.6],
  ]) {
    const x = box.x + box.width * fx;
    const y = box.y + box.height * fy;
    const onMap = await page.evaluate(([px, py]) => document.elementFromPoint(px, py)?.tagName === "CANVAS", [x, y]);
    if (!onMap) continue;
    await page.mouse.move(x, y);
    await page.waitForTimeout(400);
    const hint = await page.locator(".placing-hint span").innerText();
    if (!hint.includes("can't go here")) return { x, y };
  }
  throw new Error("no free spot found on the map");
}

/** Makes an agent from DUNMIR → "New agent…", as a person does. */
async function newAgent(page, name) {
  await page.locator("nav.menubar button.menu-title", { hasText: "DUNMIR" }).click();
  await page.locator("nav.menubar button.menu-item", { hasText: "New agent…" }).click();
  const dialog = page.locator('form.dialog[aria-label="New agent"]');
  await dialog.waitFor();
  await dialog.getByLabel("Name").fill(name);
  await dialog.getByRole("button", { name: "Build the cottage" }).click();
  await page.locator(".toast", { hasText: `Choose where ${name.toUpperCase()}'s cottage will stand.` }).waitFor();
  log(name, "made");
}

await runE2e(420_000, async (run) => {
  // New agents think with the rehearsal stand-in; top-level keys go before the harness's [phone].
  const settings = join(await run.makeHome(), "settings.toml");
  writeFileSync(settings, 'default_model = "rehearsal"\ntime_of_day = "day"\n' + readFileSync(settings, "utf8"), { mode: 0o600 });
  const address = await run.start({ VORLEN_STARTER_MODEL: "rehearsal" });
  log("program at", address);
  const page = await run.page({ args: SOFTWARE_GL });
  await page.goto(address);
  await composer(page).waitFor();
  await dismissGuidance(page);

  // 1. A chat longer than its panel, then the side chat after a reload.
  for (let i = 1; i <= 6; i++) {
    await say(page, `hello ${i}`);
    await page.waitForFunction((n) => document.querySelectorAll('.chat-area li.item[data-kind="text"]').length >= n, i, { timeout: ANSWER_MS });
  }
  await page.reload();
  await composer(page).waitFor();
  await dismissGuidance(page);
  await page.locator('.chat-area li.item[data-kind="text"]').first().waitFor();
  await openVillageTab(page);
  const side = page.locator("aside.side .chat-scroll");
  await side.locator('li.item[data-kind="text"]').first().waitFor();
  await page.waitForTimeout(500);
  const at = await side.evaluate((el) => ({ top: el.scrollTop, height: el.clientHeight, whole: el.scrollHeight }));
  log("side chat scroll", JSON.stringify(at));
  if (at.whole <= at.height + 20) fail("the Mayor's chat does not fill the side panel, so where it opens can't be told: " + JSON.stringify(at));
  if (at.top + at.height < at.whole - 4) fail("VILLAGE's side chat did not open at its newest item: " + JSON.stringify(at));
  await run.shot(page, "cottages-1-side-chat");

  // 2. Two agents in a row from the CHAT tab, then a reload.
  await page.locator("nav.tabs").getByRole("tab", { name: "CHAT" }).click();
  await newAgent(page, "Baker");
  await newAgent(page, "Miller");
  await page.reload();
  await composer(page).waitFor();
  await dismissGuidance(page);
  await openVillageTab(page);
  const banner = page.getByRole("region", { name: "Cottages to place" });
  await banner.getByText("2 new cottages need spots in the village before their agents can work.").waitFor();
  await run.shot(page, "cottages-2-banner");

  // The first one's refusal leads to its cottage.
  await page.locator("nav.tabs").getByRole("tab", { name: "CHAT" }).click();
  await say(page, "@baker hello");
  // Both composers (the chat tab's and the village's side chat) keep the
  // message that was not sent; the one on screen is the chat tab's.
  await page.getByText(REFUSAL).filter({ visible: true }).first().waitFor();
  const notice = page.locator(".chat-area .chat-unplaced");
  await notice.getByText("BAKER's cottage hasn't been placed in the village yet").waitFor();
  await run.shot(page, "cottages-3-refused");
  await notice.getByRole("button", { name: "Place its cottage" }).click();
  await page.locator("nav.tabs").getByRole("tab", { name: "VILLAGE", selected: true }).waitFor();
  await page.waitForFunction(() => (window.__villageFrames ?? 0) >= 2, null, { timeout: 60_000 });
  await page.locator(".placing-hint span", { hasText: "Choose a clear spot for @baker's cottage (2 left)" }).waitFor();
  let spot = await freePoint(page);
  await page.mouse.click(spot.x, spot.y);
  await page.locator(".toast", { hasText: "Placed. Now choose a spot for the next one." }).waitFor();
  await page.locator(".placing-hint span", { hasText: "Choose a clear spot for @miller's cottage" }).waitFor();
  await run.shot(page, "cottages-4-next");
  spot = await freePoint(page);
  await page.mouse.click(spot.x, spot.y);
  await page.locator(".toast", { hasText: "Placed. You can move it again any time." }).waitFor();
  await page.locator(".placing-hint").waitFor({ state: "detached" });
  if (await banner.count()) fail("the village still offers a cottage a spot after both were placed");
  log("both cottages placed");

  // Each answers now.
  await page.locator("nav.tabs").getByRole("tab", { name: "CHAT" }).click();
  for (const slug of ["baker", "miller"]) {
    await say(page, `@${slug} hello`);
    await page.locator(".inspector-head h2.slug:visible", { hasText: slug.toUpperCase() }).waitFor();
    await answers(page).first().waitFor({ timeout: ANSWER_MS });
    if (await page.locator(".chat-area .chat-unplaced").count()) fail(`${slug}'s chat still says its cottage waits`);
    log(slug, "answered:", JSON.stringify(((await answers(page).first().textContent()) ?? "").slice(0, 60)));
  }
  await run.shot(page, "cottages-5-answered");
});
