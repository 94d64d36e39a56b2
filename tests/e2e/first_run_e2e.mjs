// End to end: a new user's first run, as it comes, with no model and no
// starter agents asked for (the Mayor alone, on the rehearsal provider).
//
//   node first_run_e2e.mjs <program> <artefact folder>
//
// The connect screen and the tour are closed, and the connect screen stays
// closed in a second window of the same data folder (another origin, with
// local storage of its own, as the desktop's second start is); "hello" gets the Mayor's
// scripted answer, which suggests an errand to try; that errand, sent as
// it was suggested, ends with the post in the Mayor's chat, not with a
// refusal about neighbours who don't live here.

import { call, composer, dismissGuidance, fail, log, runE2e, say, STEP_MS } from "./harness.mjs";

const ERRAND_MS = 60_000;

await runE2e(180_000, async (run) => {
  const address = await run.start();
  log("program at", address);
  const page = await run.page();
  await page.goto(address);
  await page.locator('[role="dialog"][aria-label="Connect an AI"]').waitFor();
  await dismissGuidance(page);
  await composer(page).waitFor();

  // A second window: the same program under another name of this computer.
  const second = await run.context.newPage();
  await second.goto(address.replace("127.0.0.1", "localhost"));
  await composer(second).waitFor();
  const shared = await second.evaluate(() => localStorage.getItem("dunmir-connect-dismissed"));
  if (shared !== null) fail("the second window shares the first one's local storage; it tells nothing");
  // The screen comes up as soon as the page holds a snapshot; give it time to.
  await second.waitForTimeout(1_500);
  if (await second.locator('[role="dialog"][aria-label="Connect an AI"]').count()) fail("the connect screen came back in a second window");
  await run.shot(second, "first-run-0-second-window");
  await second.close();

  const snap = await call(page, { op: "snapshot" });
  const agents = snap.agents.filter((a) => a.vorlen_id === snap.current_vorlen);
  if (agents.length !== 1 || agents[0].slug !== "mayor" || agents[0].model !== "rehearsal") {
    fail("not a default first run: " + JSON.stringify(agents.map((a) => [a.slug, a.model])));
  }

  await say(page, "hello");
  const first = page.locator('li.item[data-kind="text"] .item-text:visible').first();
  await first.waitFor({ timeout: STEP_MS });
  const invitation = (await first.textContent()) ?? "";
  const errand = /try "([^"]+)"/.exec(invitation)?.[1];
  if (!errand) fail("the Mayor suggests no errand: " + invitation);
  log("the Mayor suggests:", JSON.stringify(errand));
  await run.shot(page, "first-run-1-invitation");

  await say(page, errand);
  const post = page.locator('li.item[data-kind="text"] .item-text:visible', { hasText: "small engine, big ideas" }).first();
  await post.waitFor({ timeout: ERRAND_MS });
  const text = (await post.textContent()) ?? "";
  const body = text.slice(text.indexOf("small engine, big ideas"));
  const words = body.split(/\s+/).filter(Boolean).length;
  if (words < 150) fail(`the post has ${words} words: ${text}`);
  const replies = await page.locator('li.item[data-kind="text"] .item-text:visible').allTextContents();
  if (replies.some((t) => t.startsWith("Done. no agent called"))) fail("the Mayor ended with a refusal: " + replies.join(" | "));
  log("the Mayor answered with a post of", words, "words");
  await run.shot(page, "first-run-2-post");
});
