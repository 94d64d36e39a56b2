// End to end: backups from the settings, in the real program and Chromium,
// with a loopback stand-in of the maker's cloud service
// (tests/fakes/cloud_backup_fake.mjs, named by `[cloud] url`).
//
//   node settings_backup_e2e.mjs <program> <artefact folder>
//
// Each control sends its own operations and nothing else that changes
// anything (read off the page's WebSocket), and the page shows the answer
// or error as it came:
// 1. "Export village" writes a file.
// 2. The encrypted cloud backup: turned on while the service can't be
//    reached, it says it is on and that the first upload will be tried
//    again, beside the recovery code. "Turn on" shows the recovery code once
//    and makes a first copy; "Back up now"; a wrong recovery code is refused
//    in the program's words; the right one stages a restore; "Turn off" with
//    Delete typed deletes the copy; a recovery code restored while it is
//    off turns it on. The recovery code stays through a
//    visit to CHAT until "I've saved it", and the page asks before it is
//    left meanwhile; a staged restore says that Dunmir must start again.
// 3. "Restore from a file…" (no file chooser here) takes the exported
//    file's typed path, shows what it holds, and stages it once Restore is
//    typed.
//    A page reloaded meanwhile still says the restore waits, and the
//    section fits a phone's 390 px.
// 4. The program started again: the open page says by itself that the
//    village was restored (and no longer that a restore waits) until the
//    person has read it, and the notice covers none of the composer's
//    controls.

import { existsSync } from "node:fs";
import { dirname } from "node:path";
import { startCloudBackupFake } from "../fakes/cloud_backup_fake.mjs";
import { fail, log, openWatched, runE2e, watchWorkLines } from "./harness.mjs";

const READS = new Set(["snapshot", "projects", "project_conversations", "context_shares", "connector_presets", "connector_log", "service_status", "allow_rules", "devices", "queue", "whoami", "cloud_backup_status", "account_connect_state", "ping"]);

await runE2e(240_000, async (run) => {
  const cloud = await startCloudBackupFake();
  try {
    const address = await run.start({}, `\n[cloud]\nurl = "${cloud.origin}"\n`);
    const { page, sent } = await openWatched(run, address);
    const changes = () => sent.filter((r) => !READS.has(r.op));
    await page.locator("nav.tabs").getByRole("tab", { name: "SETTINGS" }).click();
    await page.getByRole("heading", { name: "Backups" }).waitFor();
    await page.getByText(/^Off\. An encrypted copy/).waitFor();

    const ask = page.getByRole("dialog");
    const confirmWith = async (word) => {
      await ask.getByRole("textbox").fill(word);
      await ask.getByRole("textbox").press("Enter");
    };
    let exported = null;
    let code = null;
    // The service's copies before turning off, to be offered again later.
    let kept = new Map();
    // Whether leaving the page now would be asked about (its beforeunload).
    const asksBeforeLeaving = () =>
      page.evaluate(() => {
        const e = new Event("beforeunload", { cancelable: true });
        window.dispatchEvent(e);
        return e.defaultPrevented;
      });
    const visitChat = async () => {
      await page.locator("nav.tabs").getByRole("tab", { name: "CHAT" }).click();
      await page.locator(".chat-area").waitFor();
      await page.locator("nav.tabs").getByRole("tab", { name: "SETTINGS" }).click();
      await page.getByRole("heading", { name: "Backups" }).waitFor();
    };

    // [what, act, the changing requests it must send (a value "*" matches any), what the page then shows]
    const cases = [
      [
        // The export says it runs until it is done, and where the file went
        // both in the toast and beside the button (which a toast drawn over
        // or gone by can't take away).
        "export",
        async () => {
          await watchWorkLines(page);
          await page.getByRole("button", { name: "Export village" }).click();
        },
        [{ op: "export_backup" }],
        async () => {
          const toast = page.locator(".toast", { hasText: "Exported to " });
          await toast.waitFor();
          exported = (await toast.textContent()).replace(/^.*Exported to /, "").trim();
          if (!existsSync(exported)) fail("no file at " + exported);
          await page.locator(".settings-section .work-line", { hasText: "Exported to " + exported }).waitFor();
          const seen = await page.evaluate(() => window.__workLines);
          if (seen[0] !== "Exporting the village…") fail("the export did not say it was running: " + JSON.stringify(seen));
        },
      ],
      [
        // As on every default install, the service can't be reached: turning
        // on still succeeds, and the first upload's failure is said beside
        // the code as an upload to try again, with no error beside "On".
        "cloud backup turned on while the service can't be reached",
        async () => {
          cloud.setDown(true);
          await page.getByRole("button", { name: "Turn on" }).click();
        },
        [{ op: "cloud_backup_enable" }, { op: "cloud_backup_now" }],
        async () => {
          const region = page.getByRole("region", { name: "Recovery code" });
          await region.getByText("Write down this recovery code").waitFor();
          if (!(await region.locator("code").textContent()).trim()) fail("no recovery code is shown");
          await region.getByRole("status").getByText(/^Cloud backup is on\. Its first upload didn't go through \(couldn't reach the Dunmir service.*\); Dunmir tries again within the hour/).waitFor();
          await page.getByText("On. No copy has been made yet.").waitFor();
          if (await page.locator(".error-tip").isVisible()) fail("an error is shown beside the backup: " + (await page.locator(".error-tip").textContent()));
          await page.getByRole("button", { name: "I've saved it" }).click();
          cloud.setDown(false);
        },
      ],
      [
        "turned off again once the service answers",
        async () => {
          await page.getByRole("button", { name: "Turn off" }).click();
          await confirmWith("Delete");
        },
        [{ op: "cloud_backup_disable" }],
        () => page.getByText(/^Off\. An encrypted copy/).waitFor(),
      ],
      [
        "cloud backup turned on",
        () => page.getByRole("button", { name: "Turn on" }).click(),
        [{ op: "cloud_backup_enable" }, { op: "cloud_backup_now" }],
        async () => {
          const region = page.getByRole("region", { name: "Recovery code" });
          await region.getByText("Write down this recovery code").waitFor();
          code = (await region.locator("code").textContent()).trim();
          await page.locator(".toast", { hasText: "Encrypted backup finished." }).waitFor();
          await page.getByText(/^On\. Last copy /).waitFor();
          if (cloud.backups.size !== 1) fail("the service holds " + cloud.backups.size + " copies");
          // Not saved yet: the code outlives a visit to another tab.
          if (!(await asksBeforeLeaving())) fail("the page may be left while the recovery code is unsaved");
          await visitChat();
          const kept = page.getByRole("region", { name: "Recovery code" });
          await kept.waitFor();
          if ((await kept.locator("code").textContent()).trim() !== code) fail("the recovery code changed after a visit to CHAT");
          await kept.getByText(/^It is shown only now\./).waitFor();
        },
      ],
      [
        "the code saved",
        () => page.getByRole("button", { name: "I've saved it" }).click(),
        [],
        async () => {
          await page.getByRole("region", { name: "Recovery code" }).waitFor({ state: "detached" });
          if (await asksBeforeLeaving()) fail("the page still asks before it is left once the code is saved");
          await visitChat();
          if (await page.getByRole("region", { name: "Recovery code" }).count()) fail("the saved recovery code came back");
        },
      ],
      [
        "a copy now",
        () => page.getByRole("button", { name: "Back up now" }).click(),
        [{ op: "cloud_backup_now" }],
        () => page.locator(".toast", { hasText: "Encrypted backup finished." }).waitFor(),
      ],
      [
        "a wrong recovery code",
        async () => {
          await page.getByLabel("Recovery code").fill("not a recovery code");
          await page.getByRole("button", { name: "Restore", exact: true }).click();
          await confirmWith("Restore");
        },
        [{ op: "cloud_backup_restore", code: "not a recovery code" }],
        async () => {
          await ask.getByText(/recovery code/).waitFor();
          await ask.getByRole("button", { name: "Cancel" }).click();
        },
      ],
      [
        "the right recovery code",
        async () => {
          await page.getByLabel("Recovery code").fill(code);
          await page.getByRole("button", { name: "Restore", exact: true }).click();
          await confirmWith("Restore");
        },
        [{ op: "cloud_backup_restore", code: "*" }],
        async () => {
          await ask.waitFor({ state: "detached" });
          await page
            .getByRole("status")
            .getByText("Restore waiting. Dunmir must start again on the computer to finish it: the backup replaces this village when it does.")
            .waitFor();
        },
      ],
      [
        "cloud backup turned off",
        async () => {
          kept = new Map(cloud.backups);
          await page.getByRole("button", { name: "Turn off" }).click();
          await confirmWith("Delete");
        },
        [{ op: "cloud_backup_disable" }],
        async () => {
          await page.locator(".toast", { hasText: "Cloud backup is off and its copy deleted." }).waitFor();
          await page.getByText(/^Off\. An encrypted copy/).waitFor();
          if (cloud.backups.size !== 0) fail("the copy is still kept by the service");
        },
      ],
      [
        // Restoring from the code keeps its key on this computer: the
        // section says cloud backup is on without a reload.
        "a recovery code restored with cloud backup off",
        async () => {
          for (const [id, bytes] of kept) cloud.backups.set(id, bytes);
          await page.getByLabel("Recovery code").fill(code);
          await page.getByRole("button", { name: "Restore", exact: true }).click();
          await confirmWith("Restore");
        },
        [{ op: "cloud_backup_restore", code: "*" }],
        async () => {
          await ask.waitFor({ state: "detached" });
          await page.getByText("On. No copy has been made yet.").waitFor();
        },
      ],
      [
        "restore from a typed path",
        async () => {
          await page.getByRole("button", { name: "Restore from a file…" }).click();
          await page.getByLabel("The backup file's path").fill(exported);
          await page.getByLabel("The backup file's path").press("Enter");
        },
        [{ op: "choose_backup_file" }, { op: "read_backup", path: "*" }],
        () => page.getByText(/· 1 agents · \d+ files · \d+\.\d MB · made /).waitFor(),
      ],
      [
        // A folder typed in its place is refused in the program's words, and
        // the file read before is no longer offered under it.
        "a folder typed in place of a file",
        async () => {
          await page.getByRole("button", { name: "Restore from a file…" }).click();
          await page.getByLabel("The backup file's path").fill(dirname(exported));
          await page.getByLabel("The backup file's path").press("Enter");
        },
        [{ op: "choose_backup_file" }, { op: "read_backup", path: "*" }],
        async () => {
          await page.getByText("that isn't a Dunmir backup: it is a folder, not a file").waitFor();
          if (await page.getByRole("button", { name: "Restore this backup" }).count()) fail("the file read before is still offered after a failed read");
        },
      ],
      [
        "the typed path read again",
        async () => {
          await page.getByLabel("The backup file's path").fill(exported);
          await page.getByLabel("The backup file's path").press("Enter");
        },
        [{ op: "read_backup", path: "*" }],
        () => page.getByText(/· 1 agents · \d+ files · \d+\.\d MB · made /).waitFor(),
      ],
      [
        "the file's restore confirmed",
        async () => {
          await page.getByRole("button", { name: "Restore this backup" }).click();
          await confirmWith("Restore");
        },
        [{ op: "restore_backup", path: "*" }],
        () => ask.waitFor({ state: "detached" }),
      ],
    ];

    for (const [what, act, want, shown] of cases) {
      log(what);
      const before = changes().length;
      await act();
      const deadline = Date.now() + 15_000;
      while (changes().length - before < want.length && Date.now() < deadline) await page.waitForTimeout(50);
      await shown();
      await page.waitForTimeout(200);
      const got = changes().slice(before);
      const same =
        got.length === want.length &&
        got.every((g, i) => Object.keys(g).length === Object.keys(want[i]).length && Object.entries(want[i]).every(([k, v]) => (v === "*" ? g[k] !== undefined : g[k] === v)));
      if (!same) fail(`${what}: sent ${JSON.stringify(got)}, not ${JSON.stringify(want)}`);
      await run.shot(page, "backup-" + what.replace(/[^a-z]+/gi, "-"));
    }
    log("service requests:", cloud.requests.join(", "));

    // A page reloaded while the restore waits still says so: what waits is
    // the computer's, not the page's memory. At a phone's width, nothing of
    // the section spills past the screen.
    await page.reload();
    await page.locator("nav.tabs").getByRole("tab", { name: "SETTINGS" }).click();
    await page.getByRole("status").getByText(/^Restore waiting\./).waitFor();
    await page.setViewportSize({ width: 390, height: 844 });
    await page.getByRole("button", { name: "Restore from a file…" }).click();
    await page.getByLabel("The backup file's path").fill(exported);
    await page.getByLabel("The backup file's path").press("Enter");
    await page.getByRole("button", { name: "Restore this backup" }).waitFor();
    const spill = await page.evaluate(() =>
      [...document.querySelectorAll(".settings-section *")]
        .filter((el) => el.getClientRects().length > 0 && el.getBoundingClientRect().right > document.documentElement.clientWidth + 1)
        .map((el) => el.tagName + "." + el.className),
    );
    if (spill.length) fail("past the screen at 390 px: " + spill.slice(0, 5).join(", "));
    await run.shot(page, "backup-waiting-390");
    await page.setViewportSize({ width: 1440, height: 900 });

    // 4. Started again, the staged restore is put in place and the page says
    //    so by itself (no reload): only that, with nothing still waiting, and
    //    over no control.
    await run.stop();
    await run.start({}, "");
    if (!run.output.includes("restored a village from a backup; the one it replaced is in backups/")) fail("the start did not restore the staged backup");
    const section = page.locator(".settings-section.recovery");
    await section.getByRole("heading", { name: "Village restored" }).waitFor();
    const stale = page.getByText(/Restore waiting/);
    if (await stale.count()) fail("the page says a restore waits beside \"Village restored\": " + (await stale.first().textContent()));
    await run.shot(page, "backup-restored-settings");
    await page.locator("nav.tabs").getByRole("tab", { name: "CHAT" }).click();
    const restored = page.locator(".card.recovery");
    await restored.getByRole("heading", { name: "Village restored" }).waitFor();
    await restored.getByText("Dunmir restored your village from the backup when it started. The village it replaced is kept in the backups folder.").waitFor();
    if (await page.getByText(/Restore waiting/).count()) fail("the page says a restore waits after the restart");
    // The composer's controls take clicks while the notice is up: "+" opens the file chooser.
    const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.locator(".composer:visible button.attach").click()]);
    await chooser.setFiles([]);
    await page.locator("textarea.composer-text:visible").click();
    await run.shot(page, "backup-restored-notice");
    const before = changes().length;
    await restored.getByRole("button", { name: "I understand" }).click();
    await restored.waitFor({ state: "detached" });
    // The zones a freshly loaded page tells the back end once are no answer to the notice.
    const got = changes()
      .slice(before)
      .filter((r) => r.op !== "set_terrain_zones");
    if (got.length !== 1 || got[0].op !== "dismiss_recovery") fail("reading the notice sent " + JSON.stringify(got));
    await page.reload();
    await page.locator("nav.tabs").waitFor();
    await page.waitForTimeout(1_000);
    if (await page.locator(".card.recovery").count()) fail("the restore's notice came back after it was read");
  } finally {
    await cloud.close();
  }
});
