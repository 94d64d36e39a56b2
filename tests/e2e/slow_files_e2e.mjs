// End to end: a chat's files pane on a phone on a 3G link (400 kbit/s,
// 150 ms each way, through tests/fakes/slow_link.mjs), in Chromium at
// 390 × 844.
//
//   node slow_files_e2e.mjs <program> <vorlen_test_cert> <artefact folder>
//
// The computer attaches a one-page PDF and a 1 MB JPEG to a message in the
// Mayor's chat. On the phone the pane lists both and shows the picture's
// preview; the PDF, tapped while the preview is still on its way, and then
// the picture each download whole (the same bytes as were attached), and
// the page shows no failure ("Couldn't reach your computer…", "bridge
// closed", "no preview: …"). Then a 1,000,000-byte report in the Mayor's
// workspace, replaced by a new version (renamed over it) 8 s into its
// download, is saved as one version whole, never the start of one and the
// rest of the other.

import { randomBytes } from "node:crypto";
import { mkdirSync, readdirSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { call, log, pdf, runE2e, STEP_MS } from "./harness.mjs";
import { mayorId, noFailure, noisePicture, pairedPhone, PICTURE_RUN, waitOnPage, watchFailures } from "./slow_phone.mjs";

const PDF_NAME = "minutes.pdf";
const PICTURE_NAME = "IMG_field.jpg";
// The picture's base64 over 50 kB/s is about 27 s; each transfer step has
// twice that beside the usual step limit.
const TRANSFER_MS = STEP_MS + 60_000;

const REPORT_NAME = "report.bin";

/** Taps `name` in the files pane (in its `list`) and answers the bytes of the download it starts; `meanwhile` runs once it is tapped. */
async function download(phone, name, folder, list = "attachments", meanwhile = async () => {}) {
  const step = `downloading ${name} on 3g`;
  const started = phone.waitForEvent("download", { timeout: TRANSFER_MS });
  // A failure shown meanwhile ends the wait at once.
  const failed = phone.waitForFunction(() => (window.__failures ?? []).length > 0, null, { timeout: TRANSFER_MS, polling: 250 });
  await phone.locator(`.tool-pane.files .${list} button.link`, { hasText: name }).click();
  await meanwhile();
  const d = await Promise.race([started, failed.then(() => null)]).catch(() => null);
  failed.catch(() => {});
  started.catch(() => {});
  await noFailure(phone, step);
  if (!d) throw new Error(`${step}: no download within ${TRANSFER_MS / 1000} s`);
  const file = join(folder, "got-" + name);
  await d.saveAs(file);
  if (d.suggestedFilename() !== name) throw new Error(`the download of ${name} is named ${d.suggestedFilename()}`);
  return readFileSync(file);
}

await runE2e(
  420_000,
  async (run) => {
    const [certTool] = run.args;
    const folder = join(run.work, "files");
    mkdirSync(folder, { recursive: true });
    const pdfFile = join(folder, PDF_NAME);
    writeFileSync(pdfFile, pdf("Mill budget approved"));
    const pictureFile = join(folder, PICTURE_NAME);
    noisePicture(pictureFile, 1200, 3);
    const wanted = { [PDF_NAME]: readFileSync(pdfFile), [PICTURE_NAME]: readFileSync(pictureFile) };
    log("picture of", wanted[PICTURE_NAME].length, "bytes");

    const { desk, phone, link } = await pairedPhone(run, certTool, {
      env: { VORLEN_STARTER_MODEL: "rehearsal", VORLEN_REHEARSAL_PAUSE_MS: "300" },
    });

    // The computer attaches both to a message in the Mayor's chat.
    const mayor = await mayorId(desk);
    const ids = [];
    for (const [name, bytes] of Object.entries(wanted)) {
      ids.push((await call(desk, { op: "attach", agent_id: mayor, name, data: bytes.toString("base64") })).id);
    }
    await call(desk, { op: "say", agent_id: mayor, text: "The minutes and a photo of the field", attachments: ids });

    await link.set("3g");
    await watchFailures(phone);
    await phone.reload();
    await phone.locator(".chat-tools:visible button", { hasText: /^files$/ }).click();
    await waitOnPage(
      phone,
      "listing the chat's files on 3g",
      (names) => names.every((n) => [...document.querySelectorAll(".tool-pane.files .attachments button.link")].some((b) => b.textContent === n)),
      [PDF_NAME, PICTURE_NAME],
    );
    log("the pane lists both files");
    await run.shot(phone, "slow-files-1-listed");

    // The PDF, tapped while the picture's preview is still coming.
    const gotPdf = await download(phone, PDF_NAME, folder);
    if (!gotPdf.equals(wanted[PDF_NAME])) throw new Error(`the downloaded ${PDF_NAME} is ${gotPdf.length} bytes unlike the ${wanted[PDF_NAME].length} attached`);
    log(PDF_NAME, "downloaded whole");

    // The preview, drawn.
    await waitOnPage(
      phone,
      "the picture's preview on 3g",
      (name) => [...document.querySelectorAll(".tool-pane.files img")].some((i) => i.alt === name && i.complete && i.naturalWidth > 0),
      PICTURE_NAME,
      TRANSFER_MS,
    );
    log("the picture's preview shows");
    await run.shot(phone, "slow-files-2-preview");

    const gotPicture = await download(phone, PICTURE_NAME, folder);
    if (!gotPicture.equals(wanted[PICTURE_NAME])) throw new Error(`the downloaded ${PICTURE_NAME} is ${gotPicture.length} bytes unlike the ${wanted[PICTURE_NAME].length} attached`);
    log(PICTURE_NAME, "downloaded whole");
    await noFailure(phone, "the files pane on 3g");

    // The Mayor's report, saved again while the phone downloads it.
    await call(desk, { op: "workspace_files", agent_id: mayor });
    const spaces = readdirSync(join(run.home, "workspaces")).filter((n) => n.startsWith(`${mayor}-`));
    if (spaces.length !== 1) throw new Error("no single workspace of the Mayor: " + JSON.stringify(spaces));
    const report = join(run.home, "workspaces", spaces[0], REPORT_NAME);
    // Not compressible, so the link carries every byte.
    const versions = [randomBytes(1_000_000), randomBytes(1_000_000)];
    writeFileSync(report, versions[0]);
    await phone.locator(".tool-pane.files button", { hasText: /^workspace files$/ }).click();
    await waitOnPage(
      phone,
      "listing the Mayor's workspace on 3g",
      (name) => [...document.querySelectorAll(".tool-pane.files .workspace button.link")].some((b) => b.textContent === name),
      REPORT_NAME,
    );
    const gotReport = await download(phone, REPORT_NAME, folder, "workspace", async () => {
      await phone.waitForTimeout(8_000);
      writeFileSync(report + ".new", versions[1]);
      renameSync(report + ".new", report);
      log("a new version of", REPORT_NAME, "renamed over it 8 s into its download");
    });
    const which = versions.findIndex((v) => gotReport.equals(v));
    if (which < 0) {
      const firstNew = gotReport.findIndex((b, i) => b !== versions[0][i]);
      throw new Error(`the downloaded ${REPORT_NAME} (${gotReport.length} bytes) is neither version whole; it leaves the first at byte ${firstNew}`);
    }
    log(REPORT_NAME, "downloaded whole, as its", which === 0 ? "first version" : "new version");
    await noFailure(phone, "the files pane on 3g");
    log("link", JSON.stringify(await link.stats()));
  },
  PICTURE_RUN,
);
