// End to end: the human's message queue in the real program.
//
//   node queue_e2e.mjs <program> <artefact folder>
//
// While the page shows the Mayor's chat, two messages are queued through the
// program's WebSocket (`queue_add`, as any local page or phone would send
// it). The runner hands them to the Mayor one after the other: both questions
// and both answers appear in the chat, in order, and the queue keeps each
// answer beside its message. With the settings' Message Queue open and all
// it shows ended, one queued over another socket (as a phone would) appears
// in it. Then a third is added there, and the list stays open (an empty one
// is refused there with a reason):
// the list there follows it from waiting to done without being opened
// again, and offers no Edit or Cancel for it once done.

import { call, log, openVillage, runE2e, STEP_MS } from "./harness.mjs";

const WHOLE_RUN_MS = 180_000;
const ANSWERS_MS = 60_000;
const FIRST = "First queued question: what grows by the mill?";
const SECOND = "Second queued question: who keeps the bridge?";
const THIRD = "Third queued question: where does the road go?";
const ELSEWHERE = "Queued from a phone: when does the mill open?";

/** The chat's questions and answers as shown, in order: [kind, text]. */
async function chatItems(page) {
  return await page.evaluate(() =>
    [...document.querySelectorAll('li.item[data-kind="human"], li.item[data-kind="text"]')]
      .filter((li) => li.offsetParent !== null)
      .map((li) => [li.dataset.kind, (li.querySelector(".item-text")?.textContent ?? "").trim()]),
  );
}

await runE2e(WHOLE_RUN_MS, async (run) => {
  const address = await run.start({
    VORLEN_STARTER_MODEL: "rehearsal",
    VORLEN_REHEARSAL_PAUSE_MS: "300",
  });
  log("program at", address);
  const page = await openVillage(run, address);
  await run.shot(page, "queue-1-mayor-chat");

  const added = await call(page, { op: "queue_add", items: [{ text: FIRST }, { text: "   " }, { text: SECOND }] });
  log("queued", JSON.stringify(added));
  if (!Array.isArray(added?.ids) || added.ids.length !== 2) throw new Error("queue_add answered " + JSON.stringify(added));

  // Both answers stand in the Mayor's chat, each after its question.
  let items = [];
  const deadline = Date.now() + ANSWERS_MS;
  for (;;) {
    items = await chatItems(page);
    const first = items.findIndex(([k, t]) => k === "human" && t === FIRST);
    const second = items.findIndex(([k, t]) => k === "human" && t === SECOND);
    const answered = (i) => i >= 0 && items.slice(i + 1).some(([k]) => k === "text");
    if (first >= 0 && second > first && items.slice(first + 1, second).some(([k]) => k === "text") && answered(second)) break;
    if (Date.now() > deadline) throw new Error("the chat shows " + JSON.stringify(items));
    await page.waitForTimeout(250);
  }
  await run.shot(page, "queue-2-both-answered");

  // The queue keeps each answer beside its message, and the chat shows them.
  let queue = [];
  for (const stop = Date.now() + STEP_MS; ; ) {
    queue = await call(page, { op: "queue" });
    if (queue.length === 2 && queue.every((q) => q.status === "done")) break;
    if (Date.now() > stop) throw new Error("the queue reads " + JSON.stringify(queue));
    await page.waitForTimeout(250);
  }
  if (queue[0].text !== FIRST || queue[1].text !== SECOND) throw new Error("queue order: " + JSON.stringify(queue));
  const first = items.findIndex(([k, t]) => k === "human" && t === FIRST);
  const second = items.findIndex(([k, t]) => k === "human" && t === SECOND);
  const shownAnswer = (from) => items.slice(from + 1).find(([k]) => k === "text")[1];
  for (const [q, at] of [
    [queue[0], first],
    [queue[1], second],
  ]) {
    const shown = shownAnswer(at);
    const kept = (q.answer ?? "").trim();
    if (!kept || !shown.startsWith(kept.slice(0, 20))) {
      throw new Error(`the chat shows ${JSON.stringify(shown)} where the queue kept ${JSON.stringify(kept)}`);
    }
  }
  log("answers:", queue.map((q) => JSON.stringify(q.answer.slice(0, 60))).join(" then "));

  // The settings' list follows an item it shows to its end.
  await page.locator("nav.tabs").getByRole("tab", { name: /^SETTINGS/ }).click();
  const section = page.locator('section[aria-labelledby="set-queue"]');
  // What another device queues shows in the open list, also when all it
  // showed before had ended.
  await section.locator("li", { hasText: SECOND }).waitFor();
  await call(page, { op: "queue_add", items: [{ text: ELSEWHERE }] });
  try {
    await section.locator("li", { hasText: ELSEWHERE }).waitFor({ timeout: ANSWERS_MS });
  } catch {
    throw new Error("the open Message Queue never shows an item queued elsewhere: " + JSON.stringify(await section.innerText()));
  }
  const box = section.locator('input[aria-label="A message for the queue"]');
  await box.fill("   ");
  await box.press("Enter");
  await page.locator('[role="alert"]', { hasText: "Type a message first." }).first().waitFor();
  await box.fill(THIRD);
  await box.press("Enter");
  const row = section.locator("li", { hasText: THIRD });
  await row.waitFor();
  try {
    await section.locator("li", { hasText: "done · " + THIRD }).waitFor({ timeout: ANSWERS_MS });
  } catch {
    const stored = (await call(page, { op: "queue" })).find((q) => q.text === THIRD);
    throw new Error(`the Message Queue shows ${JSON.stringify(await row.innerText())} for an item stored as ${stored?.status}`);
  }
  if (await row.locator("button").count()) throw new Error("a finished item still offers " + (await row.locator("button").allInnerTexts()).join(", "));
  await run.shot(page, "queue-3-settings-list");
});
