// End to end: a photo sent behind another message in a long chat, in
// Chromium against the real program and a stand-in for the Anthropic API
// that reports 90,000 tokens of prompt for every call
// (tests/fakes/long_model_fake.mjs).
//
//   node photo_behind_e2e.mjs <program> <artefact folder>
//
// The Mayor's chat grows past its size with one answer. While the Mayor is
// at work on the next message, the person sends a plain message and then
// one with a photo chosen in the composer. The plain message's turn starts
// a new chat; the photo's message runs there: its bubble shows the photo's
// chip, the chat's files list the photo with its picture, and the model's
// stand-in is given the picture.

import { mkdirSync } from "node:fs";
import { join } from "node:path";

import { startLongModelFake } from "../fakes/long_model_fake.mjs";
import { call, log, runE2e, say, STEP_MS } from "./harness.mjs";
import { startHeldMayor } from "./held_mayor.mjs";
import { noisePicture } from "./slow_phone.mjs";

const MODEL = "claude-sonnet-5-5";

/** Whether a request's last message carries a picture. */
function givesPicture(body) {
  const last = body?.messages?.at(-1);
  return Array.isArray(last?.content) && last.content.some((b) => b.type === "image");
}

function lastText(body) {
  const last = body?.messages?.at(-1);
  const first = Array.isArray(last?.content) ? last.content.find((b) => b.type === "text") : null;
  return first?.text ?? (typeof last?.content === "string" ? last.content : "");
}

await runE2e(200_000, async (run) => {
  const fake = await startLongModelFake();
  try {
    const files = join(run.work, "photos");
    mkdirSync(files, { recursive: true });
    const photo = join(files, "p.png");
    noisePicture(photo, 160, 3);

    // One answer makes the chat long; the next message's turn holds the Mayor at work.
    const { page, mayor } = await startHeldMayor(run, fake, MODEL, "A long morning of work", "Sort the granary");
    await run.shot(page, "photo-behind-1-at-work");

    // Behind it: a plain message, then a photo with its message.
    await say(page, "Plain words first");
    await page.locator('.composer:visible input[type="file"]').first().setInputFiles(photo);
    await page.locator(".chosen-files:visible .chip", { hasText: "p.png" }).waitFor();
    await say(page, "Look at this photo");
    // The photo is stored, and the message that names it goes after it.
    const stored = Date.now() + STEP_MS;
    while (!(await call(page, { op: "attachments", agent_id: mayor })).some((a) => a.name === "p.png")) {
      if (Date.now() > stored) throw new Error("the photo was never stored");
      await page.waitForTimeout(100);
    }
    await page.locator(".chosen-files:visible .chip", { hasText: "p.png" }).waitFor({ state: "detached", timeout: STEP_MS });
    await run.shot(page, "photo-behind-2-waiting");
    fake.release();

    // The photo's message runs in the new chat, with the picture.
    const bubble = page.locator('li.item[data-kind="human"]:visible', { hasText: "Look at this photo" });
    await bubble.locator(".attached .chip", { hasText: "p.png" }).waitFor({ timeout: STEP_MS });
    const answered = Date.now() + STEP_MS;
    while (!fake.bodies.some((b) => lastText(b).includes("Look at this photo"))) {
      if (Date.now() > answered) throw new Error("the photo's message never reached the model");
      await page.waitForTimeout(100);
    }
    const asked = fake.bodies.find((b) => lastText(b).includes("Look at this photo"));
    if (!givesPicture(asked)) throw new Error("the model was not given the photo: " + JSON.stringify(asked.messages.at(-1)).slice(0, 400));
    log("the model was given the photo");

    // The chat shown is the new one, and its files list the photo.
    const chat = await call(page, { op: "chat", agent_id: mayor });
    const items = Array.isArray(chat) ? chat : chat.items;
    if (items.some((i) => (i.text ?? "").startsWith("A long morning"))) throw new Error("the chat shown is still the long one");
    const listed = await call(page, { op: "attachments", agent_id: mayor });
    if (!listed.some((a) => a.name === "p.png")) throw new Error("the new chat's files do not list the photo: " + JSON.stringify(listed));
    await page.locator('.chat-tools:visible button:has-text("files")').first().click();
    await page.locator('.tool-pane.files:visible img.thumb[alt="p.png"]').waitFor({ timeout: STEP_MS });
    await run.shot(page, "photo-behind-3-in-the-new-chat");
    log("the photo is shown in the new chat");
  } finally {
    await fake.close();
  }
});
