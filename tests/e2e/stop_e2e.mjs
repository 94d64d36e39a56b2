// End to end: stopping a reply while it is written, in the real program and
// Chromium. The Mayor thinks with a model whose loopback stand-in
// (tests/fakes/slow_model_fake.mjs) streams its reply slowly.
//
//   node stop_e2e.mjs <program> <artefact folder>
//
// 1. A reply streams in ("writing…"); the chat's "stop" stops its task: the
//    streaming item ends, its text stays as the Mayor's reply marked
//    " · stopped", and the head says "At rest".
// 2. A second reply is stopped by STOP ALL on the petitions panel: the same,
//    and the first stopped reply is still there.
// 3. After a reload both stopped replies stand in the chat as they were.
//
// Screenshots of each step are kept in the artefact folder.

import { startSlowModelFake } from "../fakes/slow_model_fake.mjs";
import { composer, log, openVillage, runE2e, say, STEP_MS } from "./harness.mjs";

const OPENING = "Half a thought";
const MODEL = "claude-sonnet-5-5";

const streaming = ".streaming:visible";
const stoppedItems = 'li.item[data-kind="stopped"]:visible';

/** Waits until the chat shows `n` stopped replies (the hidden side panel's copy not counted). */
async function waitForStopped(page, n) {
  await page.waitForFunction(
    (want) => [...document.querySelectorAll('li.item[data-kind="stopped"]')].filter((e) => e.offsetParent !== null).length === want,
    n,
    { timeout: STEP_MS },
  );
}

/** Waits until the reply being written shows more than its first piece. */
async function waitForStream(page) {
  await page.locator(`${streaming} .item-text`, { hasText: `${OPENING} and another word and` }).waitFor({ timeout: STEP_MS });
}

/** The stopped replies as the chat shows them: [label, text]. */
async function stoppedReplies(page) {
  const items = page.locator(stoppedItems);
  const out = [];
  for (let i = 0; i < (await items.count()); i++) {
    const item = items.nth(i);
    out.push([(await item.locator(".item-label").textContent()) ?? "", (await item.locator(".item-text").textContent()) ?? ""]);
  }
  return out;
}

/** The checks after a stop: the stream gone, `n` stopped replies, at rest. */
async function expectStopped(page, n) {
  await page.locator(streaming).waitFor({ state: "detached", timeout: STEP_MS });
  await waitForStopped(page, n);
  await page.locator(".inspector-head .state:visible", { hasText: /^At rest$/ }).waitFor({ timeout: STEP_MS });
  const replies = await stoppedReplies(page);
  for (const [label, text] of replies) {
    if (label !== "MAYOR · stopped") throw new Error(`a stopped reply is labelled ${JSON.stringify(label)}`);
    if (!text.startsWith(`${OPENING} and another word`)) throw new Error(`a stopped reply reads ${JSON.stringify(text.slice(0, 80))}`);
  }
  // Nothing brings the stream back once it has ended.
  await page.waitForTimeout(1_000);
  if ((await page.locator(streaming).count()) !== 0) throw new Error("the reply is shown as being written again after its stop");
  return replies;
}

await runE2e(200_000, async (run) => {
  const fake = await startSlowModelFake({ opening: OPENING });
  try {
    const address = await run.start(
      { VORLEN_STARTER_MODEL: MODEL },
      `\n[anthropic]\napi_key = "sk-ant-e2e-stop-0123456789"\nbase_url = "${fake.origin}"\n`,
    );
    log("program at", address, "model at", fake.origin);
    const page = await openVillage(run, address);

    // 1. Stopped by the chat's "stop".
    await say(page, "Tell me a long story");
    await waitForStream(page);
    await run.shot(page, "stop-1-writing");
    await page.locator('.chat-tools:visible button:has-text("stop")').first().click();
    await page.locator(".toast", { hasText: "This task will stop at its next safe boundary." }).waitFor();
    const first = await expectStopped(page, 1);
    log("stopped by its task:", JSON.stringify(first[0][1].slice(0, 80)));
    await run.shot(page, "stop-2-stopped");

    // 2. Stopped by STOP ALL.
    await say(page, "Another one, please");
    await waitForStream(page);
    const tabs = page.locator("nav.tabs:visible");
    await tabs.getByRole("tab", { name: /^PETITIONS/ }).click();
    await page.locator('button:visible:has-text("STOP ALL")').first().click();
    await tabs.getByRole("tab", { name: /^CHAT/ }).click();
    const both = await expectStopped(page, 2);
    if (both[0][1] !== first[0][1]) throw new Error("the first stopped reply changed after the second stop");
    await run.shot(page, "stop-3-stop-all");

    // 3. After a reload, as they were.
    await page.reload();
    await composer(page).waitFor();
    await waitForStopped(page, 2);
    const reloaded = await stoppedReplies(page);
    if (JSON.stringify(reloaded) !== JSON.stringify(both)) {
      throw new Error(`after a reload the stopped replies read ${JSON.stringify(reloaded)}, not ${JSON.stringify(both)}`);
    }
    if ((await page.locator(streaming).count()) !== 0) throw new Error("a reply is shown as being written after the reload");
    await run.shot(page, "stop-4-reloaded");
    if (fake.bodies.length !== 2) throw new Error(`the model was asked ${fake.bodies.length} times, not twice`);
    if (fake.bodies[1].includes(OPENING)) throw new Error("the model was given its stopped reply back");
  } finally {
    await fake.close();
  }
});
