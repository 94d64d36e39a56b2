// End to end: an agent is built and pulled down through the interface.
//
//   node agents_e2e.mjs <program> <artefact folder>
//
// The real program without a window, on a fresh data folder, driven in
// Debian's Chromium:
// 1. DUNMIR → "New agent…": the dialog builds SCRIBE; the inspector shows it
//    and the interface asks where its cottage will stand.
// 2. The inspector's details → "pull down the cottage…": the name is typed
//    to confirm, and the answer "files" keeps its workspace, which is found
//    under the data folder's "kept" with the file it held; the workspace
//    itself is gone.
// 3. On the CHAT tab, the inspector's "← VILLAGE" shows the village.
//
// Start-up, browser, limits and screenshots come from harness.mjs.

import { existsSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { log, openVillage, runE2e, STEP_MS } from "./harness.mjs";

/** Answers the one-line question dialog titled `title`. */
async function answer(page, title, text) {
  const dialog = page.locator(`form.dialog[aria-label="${title}"]`);
  await dialog.waitFor({ timeout: STEP_MS });
  await dialog.locator("input").fill(text);
  await dialog.locator('button[type="submit"]').click();
  await dialog.waitFor({ state: "detached", timeout: STEP_MS });
}

/** The workspaces of agents named `slug` (a folder "<id>-<slug>") under `home`. */
function workspacesOf(home, slug) {
  const root = join(home, "workspaces");
  return existsSync(root) ? readdirSync(root).filter((n) => n.endsWith("-" + slug)) : [];
}

await runE2e(180_000, async (run) => {
  const address = await run.start({ VORLEN_STARTER_MODEL: "rehearsal" });
  log("program at", address);
  const home = run.home;
  const shot = (page, name) => run.shot(page, "agents-" + name);
  const page = await openVillage(run, address);
  await page.locator("nav.menubar").waitFor();

  // 1. The new-agent dialog.
  await page.locator("nav.menubar button.menu-title", { hasText: "DUNMIR" }).click();
  await page.locator("nav.menubar button.menu-item", { hasText: "New agent…" }).click();
  const dialog = page.locator('form.dialog[aria-label="New agent"]');
  await dialog.waitFor();
  await dialog.getByLabel("Name").fill("Scribe");
  await dialog.getByLabel("What it does").fill("Writes letters.");
  await shot(page, "1-new-agent");
  await dialog.getByRole("button", { name: "Build the cottage" }).click();
  await page.locator(".toast", { hasText: "Choose where SCRIBE's cottage will stand." }).waitFor();
  await page.locator(".inspector-head h2.slug:visible", { hasText: "SCRIBE" }).waitFor();
  await shot(page, "2-built");
  log("SCRIBE built");

  // 2. Pulled down from the inspector, keeping its files.
  await page.locator(".inspector-head button:visible", { hasText: "details" }).click();
  await page.getByRole("button", { name: "pull down the cottage…" }).click();
  await answer(page, "Pull down SCRIBE's cottage?", "scribe");
  // The preview has made the workspace; the agent's work lies in it now.
  await page.locator('form.dialog[aria-label="Keep anything from SCRIBE?"]').waitFor();
  const spaces = workspacesOf(home, "scribe");
  if (spaces.length !== 1) throw new Error("no single workspace of SCRIBE: " + JSON.stringify(spaces));
  writeFileSync(join(home, "workspaces", spaces[0], "letter.txt"), "Dear reader");
  await shot(page, "3-keep-question");
  await answer(page, "Keep anything from SCRIBE?", "files");
  await page.locator(".toast", { hasText: "The cottage has been taken down." }).waitFor();
  await shot(page, "4-removed");

  if (workspacesOf(home, "scribe").length !== 0) throw new Error("SCRIBE's workspace is still there");
  const kept = existsSync(join(home, "kept")) ? readdirSync(join(home, "kept")).filter((n) => n.startsWith("scribe-")) : [];
  if (kept.length !== 1) throw new Error("SCRIBE's files were not kept: " + JSON.stringify(kept));
  const letter = readFileSync(join(home, "kept", kept[0], "letter.txt"), "utf8");
  if (letter !== "Dear reader") throw new Error("the kept letter reads " + JSON.stringify(letter));
  log("kept as", kept[0]);

  // 3. Back to the village from the chat.
  await page.locator("nav.tabs button", { hasText: "CHAT" }).click();
  await page.locator("nav.tabs button.active", { hasText: "CHAT" }).waitFor();
  await page.locator(".inspector-head button:visible", { hasText: "← VILLAGE" }).click();
  await page.locator("nav.tabs button.active", { hasText: "VILLAGE" }).waitFor({ timeout: STEP_MS });
  await shot(page, "5-back-to-village");
});
