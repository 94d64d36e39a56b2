// End to end: a message waiting behind a running turn stays in sight when
// a temporary chat opens, in Chromium against the real program and a
// stand-in for the Anthropic API that holds its answers while told
// (tests/fakes/long_model_fake.mjs, with a short prompt size).
//
//   node waiting_behind_temporary_e2e.mjs <program> <artefact folder>
//
// While the Mayor is at work, the person sends another message: it shows
// as "You · waiting". A temporary chat opens: the temporary chat's view
// shows the message as waiting for the ordinary chat (it vanished from
// sight before), also after the running turn answered and after a reload
// of the page. Once the temporary chat closes, the message runs in the
// ordinary chat and shows there once, stored.

import { call, dismissGuidance, log, runE2e, say, STEP_MS } from "./harness.mjs";
import { startLongModelFake } from "../fakes/long_model_fake.mjs";
import { startHeldMayor } from "./held_mayor.mjs";

const MODEL = "claude-sonnet-5-5";

await runE2e(200_000, async (run) => {
  const fake = await startLongModelFake({ inputTokens: 1_000 });
  try {
    // The Mayor's second message holds it at work; another waits behind it.
    const { page, mayor } = await startHeldMayor(run, fake, MODEL, "A first word", "Sort the granary");
    await say(page, "Count the sheep after it");
    const waiting = (label) => page.locator("li.item.human.waiting:visible", { hasText: "Count the sheep after it" }).filter({ has: page.locator(".item-label", { hasText: new RegExp(`^${label}$`) }) });
    await waiting("You · waiting").waitFor({ timeout: STEP_MS });

    // A temporary chat opens: the message stays in sight, waiting for the ordinary chat.
    const opened = await call(page, { op: "new_chat", agent_id: mayor, temporary: true });
    if (!opened || opened.error) throw new Error("the temporary chat did not open: " + JSON.stringify(opened));
    await waiting("You · waiting for the ordinary chat").waitFor({ timeout: STEP_MS });
    await run.shot(page, "waiting-behind-temporary-1");
    // The running turn answers in the ordinary chat; the message still waits.
    fake.release();
    const answered = Date.now() + STEP_MS;
    while ((await call(page, { op: "snapshot" })).agents.find((a) => a.id === mayor).state !== "at_rest") {
      if (Date.now() > answered) throw new Error("the Mayor never came to rest");
      await page.waitForTimeout(100);
    }
    const read = await call(page, { op: "chat", agent_id: mayor });
    if (!read.waiting?.some((w) => w.elsewhere && w.text === "Count the sheep after it")) throw new Error("the read of the temporary chat says nothing waits: " + JSON.stringify(read));
    await page.reload();
    await page.locator("textarea.composer-text:visible").first().waitFor();
    await dismissGuidance(page);
    await waiting("You · waiting for the ordinary chat").waitFor({ timeout: STEP_MS });
    log("the waiting message stays in sight under the temporary chat");

    // The temporary chat closes: the message runs in the ordinary chat, shown once.
    await call(page, { op: "new_chat", agent_id: mayor });
    const bubble = page.locator('li.item[data-kind="human"]:visible', { hasText: "Count the sheep after it" });
    await bubble.first().waitFor({ timeout: STEP_MS });
    await page.locator("li.item.human.waiting:visible").first().waitFor({ state: "detached", timeout: STEP_MS });
    const shown = await bubble.count();
    if (shown !== 1) throw new Error(`the message shows ${shown} times`);
    await run.shot(page, "waiting-behind-temporary-2");
    log("the message ran in the ordinary chat, shown once");
  } finally {
    await fake.close();
  }
});
