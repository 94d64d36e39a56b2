// End to end: rewriting a chat in Chromium, against the real program.
//
//   node rewrite_e2e.mjs <program> <artefact folder>
//
// "hello" to the Mayor, with a text file; the human edits the message
// ("edit", whose field holds the words alone, the new text, then "replace"
// to confirm) and the Mayor answers the new text, which keeps the file; then
// "try again": the chat shows the new answer, and "other answers" lists
// the earlier one. Screenshots of each step are kept.

import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { log, openVillage, runE2e, say, STEP_MS } from "./harness.mjs";

const textItems = 'li.item[data-kind="text"] .item-text:visible';
const humanItems = 'li.item[data-kind="human"] .item-text:visible';

/**
 * Answers the question dialog that asks `question` with `text`; `shown`,
 * given, is what its field must hold first.
 */
async function answerDialog(page, question, text, shown) {
  const dialog = page.locator(".dialog:visible", { hasText: question }).first();
  await dialog.waitFor();
  if (shown !== undefined) {
    const held = await dialog.locator("input").inputValue();
    if (held !== shown) throw new Error("the field holds " + JSON.stringify(held) + ", not " + JSON.stringify(shown));
  }
  await dialog.locator("input").fill(text);
  await dialog.locator("button.primary").click();
}

await runE2e(180_000, async (h) => {
  const address = await h.start({ VORLEN_STARTER_MODEL: "rehearsal", VORLEN_REHEARSAL_PAUSE_MS: "300" });
  log("program at", address);
  const page = await openVillage(h, address);
  await h.shot(page, "rewrite-1-open");

  const files = join(h.work, "files");
  mkdirSync(files, { recursive: true });
  writeFileSync(join(files, "notes.txt"), "Mill budget approved\nBeans in May");
  await page.locator('.composer:visible input[type="file"]').first().setInputFiles(join(files, "notes.txt"));
  await page.locator(".chosen-files:visible .chip", { hasText: "notes.txt" }).waitFor();
  await say(page, "hello");
  await page.locator(textItems).first().waitFor({ timeout: STEP_MS });
  await page.locator(".streaming:visible").waitFor({ state: "detached", timeout: STEP_MS });
  await h.shot(page, "rewrite-2-hello");

  // Edit: the new text, then "replace" to confirm.
  await page.locator('li.item[data-kind="human"] button.edit:visible').first().click();
  await answerDialog(page, "Enter the new message", "good morning", "hello");
  await answerDialog(page, "Type replace to confirm", "replace");
  await page.locator(".dialog:visible").waitFor({ state: "detached" });
  await page.locator(humanItems, { hasText: "good morning" }).first().waitFor();
  const humans = await page.locator(humanItems).allTextContents();
  if (humans.length !== 1 || humans[0] !== "good morning") {
    throw new Error("after the edit the chat's messages read " + JSON.stringify(humans));
  }
  // The edited message keeps its file.
  await page.locator('li.item[data-kind="human"]:visible .attached .chip', { hasText: "notes.txt" }).waitFor();
  const edited = page.locator(textItems, { hasText: "good morning" }).first();
  await edited.waitFor({ timeout: STEP_MS });
  await page.locator(".streaming:visible").waitFor({ state: "detached", timeout: STEP_MS });
  const earlier = (await edited.textContent()) ?? "";
  log("the answer to the edit:", JSON.stringify(earlier.slice(0, 80)));
  await h.shot(page, "rewrite-3-edited");

  // Try again: the answer goes, a new one comes.
  // The shown answer is marked, for the new one may read the same and may
  // have come and finished before a busy page is looked at again.
  await page.evaluate(() => {
    for (const e of document.querySelectorAll('li.item[data-kind="text"]')) {
      if (e.offsetParent !== null) e.setAttribute("data-before-retry", "");
    }
  });
  await page.locator('button:visible:has-text("try again")').first().click();
  // The shown answer leaves (or the new one is already streaming).
  await page.waitForFunction(
    () => document.querySelector("li.item[data-before-retry]") === null || document.querySelector(".streaming") !== null,
    null,
    { timeout: STEP_MS },
  );
  await page.locator(textItems).first().waitFor({ timeout: STEP_MS });
  await page.locator(".streaming:visible").waitFor({ state: "detached", timeout: STEP_MS });
  const answers = await page.locator(textItems).allTextContents();
  if (answers.length !== 1) throw new Error("after trying again the chat shows " + JSON.stringify(answers));
  await h.shot(page, "rewrite-4-tried-again");

  // The earlier answer is offered among the other answers.
  await page.locator('button:visible:has-text("other answers")').first().click();
  const offered = page.locator(".tool-pane:visible button", { hasText: earlier.slice(0, 30) }).first();
  await offered.waitFor({ timeout: STEP_MS });
  const listed = await page.locator(".tool-pane:visible button").allTextContents();
  log("other answers:", JSON.stringify(listed));
  if (listed.length !== 1) throw new Error("one earlier answer should be listed, not " + listed.length);
  await h.shot(page, "rewrite-5-other-answers");
});
