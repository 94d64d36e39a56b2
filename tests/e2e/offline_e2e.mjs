// End to end: a page in Chromium that outlives its program (a browser
// connected through the bridge, as a second computer or a phone's browser
// is), with the Mayor on the rehearsal provider.
//
//   node offline_e2e.mjs <program> <artefact folder>
//
// 1. The program is stopped: within a few seconds the page says it can't
//    reach Dunmir, its status bar no longer says "Running", and the agent's
//    state is shown as last known, with no "Running" or "Working" anywhere.
// 2. A message typed meanwhile is shown as waiting on this device, with
//    "Cancel"; the page is left (a second tab of the same browser stays
//    open beside it).
// 3. The program starts again on the same data folder: the sign goes, the
//    page is opened again, the status bar says "Running", and the message
//    reaches the Mayor's chat exactly once, though both tabs sign in with it
//    held and the page is reloaded after.
//
// Screenshots at 1440 and 390 pixels wide are kept in the artefact folder.

import { call, composer, fail, log, openVillage, runE2e, say } from "./harness.mjs";

const OFFLINE = "Can't reach Dunmir. Trying again…";
const MESSAGE = "Kept while Dunmir was away";
// From the program's end to the sign: its first reconnect 1.5 s after the
// socket closed, and its failure. A busy machine may take a few seconds more.
const SIGN_MS = 15_000;

/** How many human messages of the Mayor's chat read `text`. */
async function timesInChat(page, mayor, text) {
  const chat = await call(page, { op: "chat", agent_id: mayor });
  return chat.items.filter((i) => i.kind === "human" && i.text === text).length;
}

const banner = (page) => page.locator(".link-banner", { hasText: OFFLINE });
const runState = (page) => page.locator(".statusbar .run");

await runE2e(200_000, async (run) => {
  const address = await run.start();
  log("program at", address);
  const page = await openVillage(run, address);
  const snap = await call(page, { op: "snapshot" });
  const mayor = snap.agents.find((a) => a.is_mayor && a.vorlen_id === snap.current_vorlen).id;
  await runState(page).filter({ hasText: /^Running/ }).waitFor();
  if (await banner(page).count()) fail("the page says it can't reach Dunmir while connected");
  // A second tab of the same browser, open all along.
  const other = await run.context.newPage();
  await other.goto(address);
  await composer(other).waitFor();

  // 1. Stopped: the sign within a few seconds, and no "Running".
  await run.stop();
  const stoppedAt = Date.now();
  await banner(page).waitFor({ timeout: SIGN_MS });
  log(`the sign came ${((Date.now() - stoppedAt) / 1000).toFixed(1)} s after the program ended`);
  const shown = await runState(page).textContent();
  if (/Running/.test(shown)) fail(`the status bar says ${JSON.stringify(shown)} while the program is stopped`);
  // Nor does any other place claim a run state: the agent's state line says
  // what was last heard, and no line reads "Running" or "Working".
  const stateLines = await page.locator(".inspector-head .state:visible").allTextContents();
  if (stateLines.length === 0) fail("the page shows no agent's state line to check");
  for (const l of stateLines) if (!l.startsWith("Last known: ")) fail(`an agent's state reads ${JSON.stringify(l)} while the program is stopped`);
  const claims = await page.evaluate(() => document.body.innerText.split("\n").filter((l) => /^\s*(Running|Working)\b/.test(l) || /\bat work\b|\ball quiet\b/.test(l)));
  if (claims.length) fail(`while the program is stopped the page reads ${JSON.stringify(claims)}`);
  await banner(other).waitFor({ timeout: SIGN_MS });
  await run.shot(page, "offline-1-stopped-1440");
  await page.setViewportSize({ width: 390, height: 844 });
  await banner(page).waitFor();
  await run.shot(page, "offline-1-stopped-390");
  // The sign covers nothing: the menubar's first control is still the topmost thing where it is.
  const covered = await page.evaluate(() => {
    const home = document.querySelector(".menubar button");
    const r = home.getBoundingClientRect();
    const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return !(top === home || home.contains(top));
  });
  if (covered) fail("the sign lies over the menubar");
  await page.setViewportSize({ width: 1440, height: 900 });

  // 2. A message typed while stopped waits on this device, and outlives a reload.
  await say(page, MESSAGE);
  const held = page.locator(".items.held li:visible", { hasText: MESSAGE });
  await held.locator(".item-label", { hasText: "You · waiting on this device" }).waitFor();
  await held.getByRole("button", { name: "Cancel" }).waitFor();
  if ((await composer(page).inputValue()) !== "") fail("the composer kept the message it was holding");
  await run.shot(page, "offline-2-held");
  // The page is left (it can't be reloaded: its program serves it); only
  // the browser's storage has the message now.
  await page.goto("about:blank");

  // 3. Started again on the same data folder: the sign goes in the tab that
  //    stayed, the page opened again, and the message arrives once.
  await run.start();
  await banner(other).waitFor({ state: "detached" });
  await page.goto(address);
  await composer(page).waitFor();
  if (await banner(page).count()) fail("the page opened again says it can't reach Dunmir");
  await runState(page).filter({ hasText: /^Running/ }).waitFor();
  // Every list that shows it held (the chat's and the side panel's) lets it go.
  await page.waitForFunction((m) => ![...document.querySelectorAll(".items.held li")].some((li) => li.textContent.includes(m)), MESSAGE);
  const mayorChat = page.locator(".chat-area li.item.human", { hasText: MESSAGE });
  await mayorChat.first().waitFor();
  // Whatever either tab or a further reload would send again has had its time.
  await page.reload();
  await composer(page).waitFor();
  await page.waitForTimeout(3_000);
  const times = await timesInChat(page, mayor, MESSAGE);
  if (times !== 1) fail(`the message is in the Mayor's chat ${times} times`);
  if ((await page.evaluate(() => localStorage.getItem("dunmir-offline-says"))) !== "[]") fail("the sent message is still held in the page's storage");
  await run.shot(page, "offline-3-delivered");
});
