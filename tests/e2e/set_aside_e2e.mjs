// End to end: a data folder an earlier version broke (its village holds a
// value of a type its column never holds) with no daily copy to stand in.
// The program starts with a new village, keeping the old one in backups/,
// and the page says so at 1440 × 900 and at a phone's 390 × 844 until the
// person has read it; "I understand" puts it away for good.
//
//   node set_aside_e2e.mjs <program> <artefact folder>

import { existsSync, readdirSync, rmSync } from "node:fs";
import { join } from "node:path";

import { composer, dismissGuidance, fail, log, runE2e } from "./harness.mjs";
import { sql, SQLITE } from "./slow_phone.mjs";

await runE2e(
  240_000,
  async (run) => {
    await run.start({ VORLEN_STARTER_MODEL: "rehearsal" });
    await run.stop();
    const backups = join(run.home, "backups");
    sql(join(run.home, "vorlen.sqlite"), "UPDATE agents SET plot='by the river' WHERE is_mayor=1");
    for (const f of readdirSync(backups)) if (f.startsWith("daily-")) rmSync(join(backups, f));
    const address = await run.start({ VORLEN_STARTER_MODEL: "rehearsal" });
    const kept = readdirSync(backups).filter((f) => f.startsWith("village-unreadable-"));
    if (kept.length !== 1 || !existsSync(join(backups, kept[0], "vorlen.sqlite"))) fail(`the village is not kept aside: ${JSON.stringify(readdirSync(backups))}`);

    const page = await run.page();
    const notice = page.locator(".card.recovery", { has: page.getByRole("heading", { name: "Village set aside" }) });
    for (const size of [
      { width: 1440, height: 900 },
      { width: 390, height: 844 },
    ]) {
      await page.setViewportSize(size);
      await page.goto(address);
      await composer(page).waitFor();
      try {
        await notice.waitFor({ timeout: 30_000 });
      } catch {
        fail(`at ${size.width} px the page doesn't say the village was set aside`);
      }
      const text = (await notice.innerText()).replace(/\s+/g, " ");
      if (!text.includes(`backups/${kept[0]}/`) || !text.includes("agents.plot")) fail(`at ${size.width} px the notice doesn't say where and why: ${text}`);
      await run.shot(page, `set-aside-${size.width}`);
      log(`at ${size.width} px the page says the village was set aside and where it is kept`);
    }
    // The first start's guidance stands over the page until it is put away.
    await dismissGuidance(page);
    await notice.getByRole("button", { name: "I understand" }).click();
    await notice.waitFor({ state: "detached", timeout: 30_000 });
    await page.reload();
    await composer(page).waitFor();
    await page.waitForTimeout(2_000);
    if ((await notice.count()) !== 0) fail("the notice came back after it was read");
    log("read, the notice stays away");
  },
  { tools: [[SQLITE, "sqlite3"]] },
);
