// End to end: a message held for a neighbour that is removed before the
// page comes back stays in sight, whichever chat is open, until it is
// cancelled.
//
//   node offline_refused_e2e.mjs <program> <artefact folder>
//
// 1. The page shows a neighbour's chat; the program is stopped and a
//    message is typed there, held on this device; the page is left.
// 2. The program starts again and the neighbour is removed (from a page of
//    another origin, which holds nothing): the message's chat is gone.
// 3. The page is opened again (on the Mayor's chat): the program refuses
//    the held message, and a notice names it, the reason and "Cancel";
//    after "Cancel" it is gone, also after a reload, and was never sent.
//
// Screenshots at 1440 and 390 pixels wide are kept in the artefact folder.

import { call, composer, dismissGuidance, fail, log, openVillage, runE2e, say } from "./harness.mjs";

const OFFLINE = "Can't reach Dunmir. Trying again…";
const MESSAGE = "Please file this for me";
const SIGN_MS = 15_000;

const banner = (page) => page.locator(".link-banner", { hasText: OFFLINE });
const notice = (page) => page.locator(".held-notices li:visible", { hasText: MESSAGE });

await runE2e(200_000, async (run) => {
  const address = await run.start({ VORLEN_STARTERS: "1" });
  log("program at", address);
  const page = await openVillage(run, address);
  const snap = await call(page, { op: "snapshot" });
  const neighbour = snap.agents.find((a) => !a.is_mayor && a.vorlen_id === snap.current_vorlen && a.placed);
  if (!neighbour) fail("the village has no neighbour with a cottage");
  const mayor = snap.agents.find((a) => a.is_mayor && a.vorlen_id === snap.current_vorlen);

  // 1. The neighbour's chat; the program stops; the message is held there.
  await page.goto(`${address}?focus=${neighbour.slug}`);
  await composer(page).waitFor();
  await dismissGuidance(page);
  await page.locator(".composer-head:visible", { hasText: "TO " + neighbour.slug.toUpperCase() }).first().waitFor();
  await run.stop();
  await banner(page).waitFor({ timeout: SIGN_MS });
  await say(page, MESSAGE);
  await page.locator(".items.held li:visible", { hasText: MESSAGE }).locator(".item-label", { hasText: "You · waiting on this device" }).waitFor();
  const held = JSON.parse(await page.evaluate(() => localStorage.getItem("dunmir-offline-says")));
  if (held.length !== 1 || held[0].agent_id !== neighbour.id) fail(`the page holds ${JSON.stringify(held)}`);
  await page.goto("about:blank");

  // 2. Started again; the neighbour is removed from a page of another
  //    origin (its storage holds nothing to send).
  const port = new URL(address).port;
  await run.start();
  const other = await run.context.newPage();
  await other.goto(`http://localhost:${port}/`);
  await call(other, { op: "remove_agent", agent_id: neighbour.id, keep: {} });
  const after = await call(other, { op: "snapshot" });
  if (after.agents.some((a) => a.id === neighbour.id)) fail("the neighbour is still there");
  await other.close();
  log("removed", neighbour.slug);

  // 3. The page again: the refusal in sight on the Mayor's chat.
  await page.goto(address);
  await composer(page).waitFor();
  await notice(page).waitFor();
  const text = await notice(page).textContent();
  if (!text.includes("Not sent") || !text.includes("that cottage is empty")) fail(`the notice reads ${JSON.stringify(text)}`);
  await page.locator(".composer-head:visible", { hasText: "TO THE MAYOR" }).first().waitFor();
  await run.shot(page, "offline-refused-1-1440");
  await page.setViewportSize({ width: 390, height: 844 });
  await notice(page).waitFor();
  await run.shot(page, "offline-refused-1-390");
  // The notice covers nothing: the composer's field is still the topmost thing where it is.
  const covered = await page.evaluate(() => {
    const field = [...document.querySelectorAll("textarea.composer-text")].find((el) => el.getClientRects().length > 0);
    const r = field.getBoundingClientRect();
    const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return top !== field;
  });
  if (covered) fail("the notice lies over the composer");
  await page.setViewportSize({ width: 1440, height: 900 });
  // Still there after a reload, until "Cancel".
  await page.reload();
  await composer(page).waitFor();
  await notice(page).getByRole("button", { name: "Cancel" }).click();
  await notice(page).waitFor({ state: "detached" });
  await page.reload();
  await composer(page).waitFor();
  await page.waitForTimeout(2_000);
  if (await page.locator(".held-notices li", { hasText: MESSAGE }).count()) fail("the cancelled message is shown again");
  if ((await page.evaluate(() => localStorage.getItem("dunmir-offline-says"))) !== "[]") fail("the cancelled message is still held");
  const chat = await call(page, { op: "chat", agent_id: mayor.id });
  if (chat.items.some((i) => i.text === MESSAGE)) fail("the refused message reached the Mayor");
  await run.shot(page, "offline-refused-2-cancelled");
});
