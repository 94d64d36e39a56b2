// End to end: a chat longer than the part the chat view reads at once, in
// the real program and Chromium.
//
//   node long_chat_e2e.mjs <program> <chat seed> <artefact folder>
//
// A first start founds the village; the seed writes 2,100 messages of the
// person's into the Mayor's chat. The page shows the newest part with a line
// above it; the line puts the part before in place, the view stays on the
// message it showed, and the chat then runs from "message 1" to "message
// 2100" in order. A reload shows the newest part and the line again.

import { spawnSync } from "node:child_process";
import { join } from "node:path";
import { log, openVillage, runE2e, STEP_MS } from "./harness.mjs";

const WHOLE_RUN_MS = 180_000;
const MESSAGES = 2100;
const earlierLine = '.chat-scroll:visible button:has-text("Show earlier messages")';

/** The texts of the visible chat's items, in order. */
async function shownTexts(page) {
  return page.evaluate(() => {
    const scroll = [...document.querySelectorAll(".chat-scroll")].find((e) => e.offsetParent !== null);
    return scroll ? [...scroll.querySelectorAll("li.item .item-text")].map((e) => e.textContent ?? "") : [];
  });
}

/** Waits until the visible chat's newest item reads `text`. */
async function waitForNewest(page, text) {
  await page.waitForFunction(
    (want) => {
      const scroll = [...document.querySelectorAll(".chat-scroll")].find((e) => e.offsetParent !== null);
      const items = scroll ? scroll.querySelectorAll("li.item .item-text") : [];
      return items.length > 0 && items[items.length - 1].textContent === want;
    },
    text,
    { timeout: STEP_MS },
  );
}

function expectRun(texts, from, to) {
  const want = Array.from({ length: to - from + 1 }, (_, i) => `message ${from + i}`);
  if (JSON.stringify(texts) !== JSON.stringify(want)) {
    throw new Error(`the chat shows ${texts.length} items from ${JSON.stringify(texts[0])} to ${JSON.stringify(texts.at(-1))}; expected message ${from} to message ${to}`);
  }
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
    const page = await openVillage(run, address);

    // The newest part, with the line that says more came before.
    await waitForNewest(page, `message ${MESSAGES}`);
    expectRun(await shownTexts(page), MESSAGES - 1999, MESSAGES);
    await page.locator(earlierLine).waitFor({ timeout: STEP_MS });
    await run.shot(page, "long-chat-newest");

    // The line at the top, read from there: the part before comes in above
    // and the view stays on the message it showed.
    await page.locator(earlierLine).scrollIntoViewIfNeeded();
    await page.locator(earlierLine).click();
    await page.locator(earlierLine).waitFor({ state: "detached", timeout: STEP_MS });
    await page.waitForFunction(() => [...document.querySelectorAll("li.item .item-text")].some((e) => e.textContent === "message 1"), null, { timeout: STEP_MS });
    expectRun(await shownTexts(page), 1, MESSAGES);
    const kept = await page.evaluate((text) => {
      const scroll = [...document.querySelectorAll(".chat-scroll")].find((e) => e.offsetParent !== null);
      const item = [...scroll.querySelectorAll("li.item .item-text")].find((e) => e.textContent === text);
      const view = scroll.getBoundingClientRect();
      const at = item.getBoundingClientRect();
      return { top: at.top - view.top, height: view.height, scrolled: scroll.scrollTop };
    }, `message ${MESSAGES - 1999}`);
    if (kept.scrolled <= 0 || kept.top < 0 || kept.top > kept.height) {
      throw new Error(`after the earlier part came in the view moved off the message it showed: ${JSON.stringify(kept)}`);
    }
    await run.shot(page, "long-chat-earlier");

    // The oldest message is reached in the chat itself.
    await page.evaluate(() => {
      const scroll = [...document.querySelectorAll(".chat-scroll")].find((e) => e.offsetParent !== null);
      scroll.scrollTop = 0;
    });
    const first = page.locator(".chat-scroll:visible li.item .item-text", { hasText: /^message 1$/ });
    if (!(await first.isVisible())) throw new Error("message 1 is not in view at the top of the chat");

    await page.reload();
    await waitForNewest(page, `message ${MESSAGES}`);
    await page.locator(earlierLine).waitFor({ timeout: STEP_MS });
    log("a long chat reads back to its first message");
  },
  { args: ["chat seed"] },
);
