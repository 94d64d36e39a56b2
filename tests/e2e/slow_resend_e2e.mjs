// End to end: a message whose answer is lost on a phone's poor link (64
// kbit/s, 400 ms each way, through tests/fakes/slow_link.mjs), in Chromium
// at 390 × 844, with the Mayor on the rehearsal provider.
//
//   node slow_resend_e2e.mjs <program> <vorlen_test_cert> <artefact folder>
//
// The phone sends a message and is cut off 0.5 s later, before the answer
// comes back; the program has it and the Mayor answers meanwhile. Back on
// the link, the page sends it again under its key and the program answers
// from the key, with no chat event. The message is in the chat once, and
// no "You · waiting" mark of it is left under the Mayor's answer.

import { call, composer, fail, log, runE2e, say } from "./harness.mjs";
import { mayorId, pairedPhone } from "./slow_phone.mjs";

const MESSAGE = "Please count the sheep by the mill";
// Longer than the page's 12 s of silence before it gives its socket up.
const CUT_MS = 16_000;
// What a mark left behind would have to be gone by.
const SETTLE_MS = 15_000;

await runE2e(
  300_000,
  async (run) => {
    const [certTool] = run.args;
    const { desk, phone, link } = await pairedPhone(run, certTool, {
      env: { VORLEN_STARTER_MODEL: "rehearsal", VORLEN_REHEARSAL_PAUSE_MS: "300" },
    });
    const mayor = await mayorId(desk);
    await link.set("poor");
    await phone.reload();
    await composer(phone).waitFor();
    await say(phone, MESSAGE);
    // Cut off before the answer comes back: the browser's network goes.
    await phone.waitForTimeout(500);
    await phone.context().setOffline(true);
    log("the phone is cut off");
    await phone.waitForTimeout(CUT_MS);
    await phone.context().setOffline(false);
    log("the phone is back on the link");
    await phone.locator("li.item.human", { hasText: MESSAGE }).first().waitFor({ timeout: 90_000 });
    await phone.waitForTimeout(SETTLE_MS);
    await run.shot(phone, "slow-resend-1-settled");
    const chat = await call(desk, { op: "chat", agent_id: mayor });
    const stored = chat.items.filter((i) => i.kind === "human" && i.text === MESSAGE).length;
    if (stored !== 1) fail(`the message is in the Mayor's chat ${stored} times`);
    const shown = await phone.locator("li.item.human:visible", { hasText: MESSAGE }).count();
    if (shown !== 1) fail(`the phone shows the message ${shown} times`);
    const marks = await phone.locator(".items.waiting li", { hasText: MESSAGE }).count();
    if (marks !== 0) fail(`the message is still marked "You · waiting" ${SETTLE_MS / 1000} s after it showed in the chat`);
    if ((await phone.evaluate(() => localStorage.getItem("dunmir-offline-says"))) !== "[]") fail("the sent message is still held in the page's storage");
    log("the message shows once, with no waiting mark");
  },
  { args: ["cert"] },
);
