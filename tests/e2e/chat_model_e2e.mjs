// End to end: the chat's model box names the model the chat will use next
// after every way back to the chat, in the real program and Chromium.
//
//   node chat_model_e2e.mjs <program> <artefact folder>
//
// A model chosen in the box is shown after a reload, in a second tab (and
// the first page hears of a choice made in the second), after a restart
// and at a phone's width; the rehearsal model chosen for a Mayor on a
// coding agent too; and the agent's own model again when none is chosen.

import { call, composer, dismissGuidance, log, openVillage, runE2e, STEP_MS } from "./harness.mjs";

const WHOLE_RUN_MS = 240_000;
const box = ".chat-model select:visible";

/** Shows the selected agent's chat (the Mayor's on a fresh page). */
async function showChat(page, narrow = false) {
  await page.locator(narrow ? "nav.switcher" : "nav.tabs").getByRole("tab", { name: /^CHAT/ }).click();
  await page.locator(box).waitFor();
}

/** Waits until the box on `page` shows `value` ("" for the agent's own). */
async function expectBox(page, value, when) {
  try {
    await page.waitForFunction((want) => [...document.querySelectorAll(".chat-model select")].find((e) => e.offsetParent !== null)?.value === want, value, { timeout: STEP_MS });
  } catch {
    const shown = await page.locator(box).evaluate((el) => `${el.value} (${el.selectedOptions[0]?.textContent ?? "nothing"})`);
    throw new Error(`${when}: the chat model box shows ${shown}, not ${JSON.stringify(value)}`);
  }
  log(when + ": the box shows", JSON.stringify(value));
}

/** Chooses `value` in the box and waits until the program has stored it. */
async function choose(page, mayorId, value) {
  await page.locator(box).selectOption(value);
  const want = value === "" ? null : value;
  const deadline = Date.now() + STEP_MS;
  for (;;) {
    const snap = await call(page, { op: "snapshot" });
    const chosen = snap.agents.find((a) => a.id === mayorId)?.chat_model;
    if (chosen === want) return;
    if (Date.now() > deadline) throw new Error(`the program holds ${JSON.stringify(chosen)} for the chat, not ${JSON.stringify(want)}`);
    await page.waitForTimeout(200);
  }
}

async function reload(page, narrow = false) {
  await page.reload();
  await composer(page).waitFor();
  await dismissGuidance(page);
  await showChat(page, narrow);
}

await runE2e(WHOLE_RUN_MS, async (run) => {
  let address = await run.start();
  const page = await openVillage(run, address);
  const snap = await call(page, { op: "snapshot" });
  const mayor = snap.agents.find((a) => a.is_mayor);
  await showChat(page);
  await expectBox(page, "", "a fresh chat");

  await choose(page, mayor.id, "claude-sonnet-5-5");
  await expectBox(page, "claude-sonnet-5-5", "once chosen");
  await reload(page);
  await expectBox(page, "claude-sonnet-5-5", "after a reload");
  await run.shot(page, "chat-model-reloaded");

  // A second tab shows it; a choice made there reaches the first page.
  const second = await run.context.newPage();
  await second.goto(address);
  await composer(second).waitFor();
  await dismissGuidance(second);
  await showChat(second);
  await expectBox(second, "claude-sonnet-5-5", "in a second tab");
  await choose(second, mayor.id, "claude-haiku-5-5");
  await expectBox(page, "claude-haiku-5-5", "on the first page, chosen in the second tab");
  await second.close();

  await run.stop();
  address = await run.start();
  await page.goto(address);
  await composer(page).waitFor();
  await dismissGuidance(page);
  await showChat(page);
  await expectBox(page, "claude-haiku-5-5", "after a restart");

  await page.setViewportSize({ width: 390, height: 844 });
  await reload(page, true);
  await expectBox(page, "claude-haiku-5-5", "at a phone's width");
  await run.shot(page, "chat-model-390");
  await page.setViewportSize({ width: 1440, height: 900 });
  await showChat(page);

  // A Mayor on a coding agent with the rehearsal model chosen for its chat.
  await call(page, { op: "update_agent", agent_id: mayor.id, model: "claude-code:sonnet" });
  await choose(page, mayor.id, "rehearsal");
  await reload(page);
  await expectBox(page, "rehearsal", "the rehearsal model for a coding agent, after a reload");

  // None chosen: the agent's own model.
  await choose(page, mayor.id, "");
  await reload(page);
  await expectBox(page, "", "the agent's own again, after a reload");
  const label = await page.locator(box).evaluate((el) => el.selectedOptions[0]?.textContent ?? "");
  if (label !== "the agent's own (claude-code:sonnet)") throw new Error(`the box reads ${JSON.stringify(label)}`);
  log("the chat model box names the chat's model after every way back");
});
