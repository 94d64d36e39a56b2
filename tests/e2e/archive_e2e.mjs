// End to end: a past chat longer than the part the chat view reads at once,
// opened in the ARCHIVE, in the real program and Chromium.
//
//   node archive_e2e.mjs <program> <chat seed> <artefact folder>
//
// A first start founds the village; the seed writes 2,100 messages of the
// person's into the Mayor's chat, and NEW SESSION closes it. At 1440 × 900
// and at a phone's 390 × 844 the ARCHIVE lists it under its first message,
// opens it at its newest part with the line above it, and the line puts
// the part before in place, the view staying on the message it showed: the
// chat then runs from "message 1" to "message 2100" in order.

import { spawnSync } from "node:child_process";
import { join } from "node:path";
import { call, composer, dismissGuidance, log, runE2e, STEP_MS } from "./harness.mjs";

const WHOLE_RUN_MS = 240_000;
const MESSAGES = 2100;
const PART = 2000;
const earlierLine = '.archive:visible button:has-text("Show earlier messages")';

/** The texts of the opened past chat's items, in order. */
async function shownTexts(page) {
  return page.evaluate(() => {
    const archive = [...document.querySelectorAll(".archive")].find((e) => e.offsetParent !== null);
    return archive ? [...archive.querySelectorAll("ol.items li.item .item-text")].map((e) => e.textContent ?? "") : [];
  });
}

function expectRun(texts, from, to, where) {
  const want = Array.from({ length: to - from + 1 }, (_, i) => `message ${from + i}`);
  if (JSON.stringify(texts) !== JSON.stringify(want)) {
    throw new Error(`${where}: the past chat shows ${texts.length} items from ${JSON.stringify(texts[0])} to ${JSON.stringify(texts[texts.length - 1])}; expected message ${from} to message ${to}`);
  }
}

/** Opens the Mayor's inspector on its ARCHIVE tab. */
async function openArchive(page, narrow) {
  const bar = page.locator(narrow ? "nav.switcher" : "nav.tabs");
  await bar.getByRole("tab", { name: /^CHAT/ }).click();
  await page.locator('.inspector-tabs:visible button:has-text("ARCHIVE")').click();
  await page.locator(".archive:visible").waitFor();
}

/** Opens the past chat from its row and reads it back to its first message. */
async function readBack(run, page, size) {
  const row = page.locator(".archive:visible .sessions li", { hasText: `${MESSAGES} entries` });
  await row.waitFor({ timeout: STEP_MS });
  const title = (await row.locator("button.link").first().textContent())?.trim();
  if (title !== "message 1") throw new Error(`${size}: the past chat's row is titled ${JSON.stringify(title)}`);
  // When it began, as the person's clock reads it (the browser runs in a
  // zone five and a half hours from the program's UTC stamps).
  const snap = await call(page, { op: "snapshot" });
  const mayor = snap.agents.find((a) => a.is_mayor && a.vorlen_id === snap.current_vorlen);
  const stored = (await call(page, { op: "archive", agent_id: mayor.id, query: "" })).find((r) => r.count === MESSAGES)?.started_at;
  const local = await page.evaluate((iso) => new Date(iso).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" }), stored);
  const when = (await row.locator(".hint").first().textContent()) ?? "";
  if (!stored || when.includes(stored) || !when.includes(local)) {
    throw new Error(`${size}: the past chat's row reads ${JSON.stringify(when)} for a chat begun at ${stored} (${local} here)`);
  }
  await row.locator("button.link").first().click();

  // The newest part, with the line that says more came before.
  await page.waitForFunction(
    (n) => {
      const archive = [...document.querySelectorAll(".archive")].find((e) => e.offsetParent !== null);
      return (archive?.querySelectorAll("ol.items li.item").length ?? 0) >= n;
    },
    PART,
    { timeout: STEP_MS },
  );
  expectRun(await shownTexts(page), MESSAGES - PART + 1, MESSAGES, `${size}, opened`);
  await page.locator(earlierLine).waitFor({ timeout: STEP_MS });
  await run.shot(page, `archive-${size}-newest`);

  // The line, read from there: the part before comes in above and the view
  // stays on the message it showed.
  await page.locator(earlierLine).scrollIntoViewIfNeeded();
  await page.locator(earlierLine).click();
  // The line reads "Loading earlier messages…" while the part is on its
  // way, so its going says nothing: wait for the part itself.
  await page.waitForFunction(
    (n) => {
      const archive = [...document.querySelectorAll(".archive")].find((e) => e.offsetParent !== null);
      return (archive?.querySelectorAll("ol.items li.item").length ?? 0) >= n;
    },
    MESSAGES,
    { timeout: STEP_MS },
  );
  if (await page.locator(earlierLine).count()) throw new Error(`${size}: the line is still shown above the first message`);
  expectRun(await shownTexts(page), 1, MESSAGES, `${size}, read back`);
  const kept = await page.evaluate((text) => {
    const archive = [...document.querySelectorAll(".archive")].find((e) => e.offsetParent !== null);
    const item = [...archive.querySelectorAll("ol.items li.item .item-text")].find((e) => e.textContent === text);
    const view = archive.getBoundingClientRect();
    const at = item.getBoundingClientRect();
    return { top: at.top - view.top, height: view.height, scrolled: archive.scrollTop };
  }, `message ${MESSAGES - PART + 1}`);
  if (kept.scrolled <= 0 || kept.top < 0 || kept.top > kept.height) {
    throw new Error(`${size}: after the earlier part came in the view moved off the message it showed: ${JSON.stringify(kept)}`);
  }

  // The person's first message is reached in the archive itself.
  const first = page.locator(".archive:visible ol.items li.item .item-text", { hasText: /^message 1$/ });
  await first.scrollIntoViewIfNeeded();
  if (!(await first.isVisible())) throw new Error(`${size}: message 1 is not in view`);
  await run.shot(page, `archive-${size}-first`);
}

await runE2e(
  WHOLE_RUN_MS,
  async (run) => {
    const [seedProgram] = run.args;
    await run.start();
    await run.stop();
    const seeded = spawnSync(seedProgram, [join(run.home, "vorlen.sqlite"), String(MESSAGES)], { encoding: "utf8" });
    if (seeded.status !== 0) throw new Error("the seed failed: " + seeded.stderr);
    const address = await run.start();
    // The browser in a zone of its own, away from the program's UTC stamps.
    const page = await run.page({ env: { TZ: "Asia/Kolkata" } });
    await page.goto(address);
    await composer(page).waitFor();
    await dismissGuidance(page);
    const offset = await page.evaluate(() => new Date().getTimezoneOffset());
    if (offset !== -330) throw new Error(`the browser did not take its zone (offset ${offset} minutes)`);

    // The long chat is closed: it is a past chat now, and the list open
    // beside it shows it.
    await openArchive(page, false);
    await page.locator('.inspector-head:visible button:has-text("NEW SESSION")').click();
    await readBack(run, page, "1440");

    await page.setViewportSize({ width: 390, height: 844 });
    await page.reload();
    await composer(page).waitFor();
    await dismissGuidance(page);
    await openArchive(page, true);
    await readBack(run, page, "390");
    log("a past chat in the archive reads back to its first message at 1440 and 390 px");
  },
  { args: ["chat seed"] },
);
