// The start the end-to-end runs against the held model stand-in share
// (tests/fakes/long_model_fake.mjs): the program answered by the stand-in,
// its page, the Mayor's first answer, and the Mayor held at work on the
// next message, so that what is sent after waits behind it.

import { log, openVillage, say, STEP_MS } from "./harness.mjs";
import { mayorId } from "./slow_phone.mjs";

/** The page and the Mayor's id, once the Mayor is at work on `next` with the stand-in held. */
export async function startHeldMayor(run, fake, model, first, next) {
  const address = await run.start(
    { VORLEN_STARTER_MODEL: model },
    `\n[anthropic]\napi_key = "sk-ant-e2e-long-0123456789"\nbase_url = "${fake.origin}"\n`,
  );
  log("program at", address, "model at", fake.origin);
  const page = await openVillage(run, address);
  const mayor = await mayorId(page);

  await say(page, first);
  await page.locator('li.item[data-kind="text"]:visible', { hasText: "Noted, 1" }).waitFor({ timeout: STEP_MS });

  fake.hold();
  await say(page, next);
  const until = Date.now() + STEP_MS;
  while (fake.bodies.length < 2) {
    if (Date.now() > until) throw new Error("the Mayor's next turn never asked the model");
    await page.waitForTimeout(100);
  }
  return { page, mayor };
}
