// End to end: the Mayor thinking through a coding-agent program, the real
// program's page in Chromium.
//
//   node coding_answer_e2e.mjs <program> <fake_cli> <artefact folder>
//
// The stand-in of tests/fakes/fake_cli.cpp plays Claude Code: it streams a
// piece of its answer and ends with the whole of it. Once the stream is
// over the answer stands in the Mayor's chat as the Mayor's text, after the
// person's message; it is still there after a reload, on a phone's width,
// after a restart, and after a backup is exported and restored.
//
// Screenshots of each step are kept in the artefact folder. Start-up,
// browser, limits and the failure without Chromium come from harness.mjs.

import { mkdirSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { call, composer, dismissGuidance, log, openVillage, runE2e, say, STEP_MS } from "./harness.mjs";

const WHOLE_RUN_MS = 300_000;
const ANSWER = "Done by fake: six hay are in the barn.";

const line = (v) => ({ out: JSON.stringify(v) });
const PLAN = {
  "-p": [
    line({ type: "stream_event", event: { type: "message_start" } }),
    line({
      type: "stream_event",
      event: { type: "content_block_delta", index: 0, delta: { type: "text_delta", text: "Done by fake" } },
    }),
    line({ type: "result", result: ANSWER, session_id: "cc-e2e-1", total_cost_usd: 0.01 }),
  ],
};

/** The chat's items as the page shows them: kind and text, streaming ones left out. */
async function shownItems(page) {
  return await page.locator("li.item:visible").evaluateAll((els) =>
    els.map((el) => ({ kind: el.getAttribute("data-kind"), text: el.querySelector(".item-text")?.textContent ?? "" })),
  );
}

/** Waits for the answer as a stored text item after the person's message; the items. */
async function expectAnswer(page, when) {
  const answer = page.locator('li.item[data-kind="text"] .item-text:visible', { hasText: ANSWER }).first();
  await answer.waitFor({ timeout: STEP_MS }).catch(() => {
    throw new Error(`${when}: the program's answer is not in the chat`);
  });
  const items = await shownItems(page);
  const asked = items.findIndex((i) => i.kind === "human" && i.text === "coins please");
  const answered = items.findIndex((i) => i.kind === "text" && i.text === ANSWER);
  if (asked < 0 || answered < asked) {
    throw new Error(`${when}: the chat reads ${JSON.stringify(items)}`);
  }
  log(when, "the chat shows", JSON.stringify(items.map((i) => i.kind)));
}

await runE2e(
  WHOLE_RUN_MS,
  async (run) => {
    const [fakeCli] = run.args;
    const folder = join(run.work, "cli");
    mkdirSync(folder, { recursive: true });
    const claude = join(folder, "claude");
    symlinkSync(fakeCli, claude);
    writeFileSync(claude + ".plan.json", JSON.stringify(PLAN));

    const address = await run.start({ VORLEN_CLAUDE: claude });
    log("program at", address);
    const page = await openVillage(run, address);
    const snapshot = await call(page, { op: "snapshot" });
    const mayor = (snapshot?.agents ?? []).find((a) => a.is_mayor);
    if (!mayor) throw new Error("no Mayor in " + JSON.stringify(snapshot?.agents));
    await call(page, { op: "update_agent", agent_id: mayor.id, model: "claude-code:haiku" });
    await run.shot(page, "1-mayor-on-claude-code");

    await say(page, "coins please");
    // The answer is stored, and announced, only after the stream has ended;
    // the streamed text then goes, and the stored answer stays.
    await expectAnswer(page, "after the stream");
    await page.locator(".streaming").waitFor({ state: "detached", timeout: STEP_MS });
    await expectAnswer(page, "once the stream is gone");
    await run.shot(page, "2-answered");

    await page.reload();
    await composer(page).waitFor();
    await dismissGuidance(page);
    await expectAnswer(page, "after a reload");
    await run.shot(page, "3-after-reload");

    await page.setViewportSize({ width: 390, height: 844 });
    await expectAnswer(page, "at a phone's width");
    await run.shot(page, "4-phone-width");

    // The program stopped and started again, then a backup exported and
    // restored (the restore is finished by the next start): the same chat.
    const reopen = async (when, shot) => {
      await run.stop();
      const again = await run.start({ VORLEN_CLAUDE: claude });
      await page.goto(again);
      await composer(page).waitFor();
      await dismissGuidance(page);
      await expectAnswer(page, when);
      await run.shot(page, shot);
    };
    await reopen("after a restart", "5-after-restart");
    const exported = await call(page, { op: "export_backup" });
    const restored = await call(page, { op: "restore_backup", path: exported.path });
    if (!restored?.restart_needed) throw new Error("the restore answered " + JSON.stringify(restored));
    await reopen("after an export and its restore", "6-after-restore");
    if (!run.output.includes("restored a village from a backup")) {
      throw new Error("the start did not finish the restore");
    }
  },
  { args: ["the coding-agent stand-in"] },
);
