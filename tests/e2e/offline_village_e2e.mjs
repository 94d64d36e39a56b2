// End to end: a message held in a page while its program was stopped goes
// only into the village it was typed in, though another data folder's
// program answers at the same address meanwhile (every data folder serves
// the page on the port its settings name, the same by default).
//
//   node offline_village_e2e.mjs <program> <artefact folder>
//
// 1. Village A: the page closes the guidance; the program is stopped and two
//    messages are typed, a long one and a short one, held on this device.
// 2. Village B, a fresh data folder on the same port, signs the page in:
//    nothing reaches B's Mayor, and the messages are shown as kept for
//    another village, with "Cancel", also after a reload; on a phone's
//    width the long one's notice leaves the other's "Cancel" in sight. A
//    fresh village offers its own connect screen, though A's was closed in
//    this browser.
// 3. A again: the messages arrive in A's Mayor's chat exactly once each,
//    and nothing is held any more.
//
// Screenshots at 1440 and 390 pixels wide are kept in the artefact folder.

import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { call, composer, dismissGuidance, fail, log, openVillage, runE2e, say } from "./harness.mjs";

const OFFLINE = "Can't reach Dunmir. Trying again…";
const MESSAGE = "For village A alone";
// A message typed before it, long enough to fill the notices' box many
// times over were it quoted whole.
const LONG = "Before that, a long one: " + "look over the orchard's accounts and say which lanes need mending before winter, ".repeat(12).trim();
const SIGN_MS = 15_000;
// How long a page signed in to the wrong village is given to send what it
// must not: its flush follows the first snapshot at once.
const GRACE_MS = 4_000;

/** How many human messages of the Mayor's chat of the village at `page`'s address read `text`. */
async function timesInMayorChat(page, text) {
  const snap = await call(page, { op: "snapshot" });
  const mayor = snap.agents.find((a) => a.is_mayor && a.vorlen_id === snap.current_vorlen).id;
  const chat = await call(page, { op: "chat", agent_id: mayor });
  return { identity: snap.village_identity, times: chat.items.filter((i) => i.kind === "human" && i.text === text).length };
}

const banner = (page) => page.locator(".link-banner", { hasText: OFFLINE });
const notice = (page) => page.locator(".held-notices li:visible", { hasText: MESSAGE });
const connectScreen = (page) => page.locator('[aria-label="Connect an AI"]');

await runE2e(240_000, async (run) => {
  const address = await run.start();
  const homeA = run.home;
  log("village A at", address);
  const page = await openVillage(run, address);
  const a = await timesInMayorChat(page, MESSAGE);
  if (!/^[0-9a-f]{32}$/.test(a.identity ?? "")) fail(`village A's identity reads ${JSON.stringify(a.identity)}`);

  // 1. A stops; the messages are held.
  await run.stop();
  await banner(page).waitFor({ timeout: SIGN_MS });
  await say(page, LONG);
  await say(page, MESSAGE);
  await page.locator(".items.held li:visible", { hasText: MESSAGE }).locator(".item-label", { hasText: "You · waiting on this device" }).waitFor();

  // 2. Village B on the same port, from a data folder of its own.
  const homeB = join(run.work, "home-b");
  mkdirSync(homeB, { mode: 0o700 });
  writeFileSync(join(homeB, "settings.toml"), `[phone]\nport = ${run.port}\n`, { mode: 0o600 });
  run.home = homeB;
  const addressB = await run.start();
  if (addressB !== address) fail(`village B is at ${addressB}, not at A's ${address}`);
  log("village B at", addressB);
  await banner(page).waitFor({ state: "detached" });
  await notice(page).waitFor();
  await page.waitForTimeout(GRACE_MS);
  // The guidance of a fresh village shows over the page, as its own.
  await connectScreen(page).waitFor();
  await run.shot(page, "offline-village-1-b-connect");
  await dismissGuidance(page);
  await notice(page).getByRole("button", { name: "Cancel" }).waitFor();
  if (!(await notice(page).textContent()).includes("Kept for another village")) fail(`the notice reads ${JSON.stringify(await notice(page).textContent())}`);
  if ((await page.locator(".items.held li", { hasText: MESSAGE }).count()) !== 0) fail("B's chat shows A's message as its own");
  await run.shot(page, "offline-village-2-b-1440");
  await page.setViewportSize({ width: 390, height: 844 });
  await notice(page).waitFor();
  // The long message's notice comes first; the short one's "Cancel" is
  // still in sight in the notices' box, not scrolled out of it.
  const inSight = await page.evaluate((text) => {
    const box = [...document.querySelectorAll(".held-notices")].find((el) => el.getClientRects().length > 0);
    const li = [...box.querySelectorAll("li")].find((el) => el.textContent.includes(text));
    const b = box.getBoundingClientRect();
    const c = li.querySelector("button").getBoundingClientRect();
    return c.top >= b.top && c.bottom <= b.bottom;
  }, MESSAGE);
  if (!inSight) fail("on a phone's width the long message's notice hides the other's Cancel");
  await run.shot(page, "offline-village-2-b-390");
  await page.setViewportSize({ width: 1440, height: 900 });
  // A window opened afresh on B: the message is still kept, and nothing went.
  await page.reload();
  await composer(page).waitFor();
  await notice(page).waitFor();
  await page.waitForTimeout(GRACE_MS);
  const b = await timesInMayorChat(page, MESSAGE);
  if (b.identity === a.identity) fail("villages A and B have one identity");
  if (b.times !== 0) fail(`A's message reached B's Mayor ${b.times} times`);
  const stored = JSON.parse(await page.evaluate(() => localStorage.getItem("dunmir-offline-says")));
  if (stored.length !== 2 || stored.some((x) => x.village !== a.identity)) fail(`the page holds ${JSON.stringify(stored)}`);

  // 3. A is back: the message arrives there, once.
  await run.stop();
  await banner(page).waitFor({ timeout: SIGN_MS });
  run.home = homeA;
  await run.start();
  await banner(page).waitFor({ state: "detached" });
  await notice(page).waitFor({ state: "detached" });
  await page.locator(".chat-area li.item.human", { hasText: MESSAGE }).first().waitFor();
  await page.reload();
  await composer(page).waitFor();
  await page.waitForTimeout(GRACE_MS);
  if (await connectScreen(page).count()) fail("A's connect screen, closed before, shows again");
  const back = await timesInMayorChat(page, MESSAGE);
  if (back.identity !== a.identity) fail("village A came back with another identity");
  if (back.times !== 1) fail(`the message is in A's Mayor's chat ${back.times} times`);
  const long = await timesInMayorChat(page, LONG);
  if (long.times !== 1) fail(`the long message is in A's Mayor's chat ${long.times} times`);
  if ((await page.evaluate(() => localStorage.getItem("dunmir-offline-says"))) !== "[]") fail("the sent message is still held in the page's storage");
  await run.shot(page, "offline-village-3-a-delivered");
});
