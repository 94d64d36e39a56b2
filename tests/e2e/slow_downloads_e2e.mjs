// End to end: a large picture downloaded from a chat's files pane on a phone
// whose link stalls (a train, a lift), in Chromium at 390 × 844 behind
// tests/fakes/slow_link.mjs.
//
//   node slow_downloads_e2e.mjs <program> <vorlen_test_cert> <artefact folder>
//
// The computer attaches a 12 MB photo to a message in the Mayor's chat. On a
// link of 1 Mbit/s and 80 ms each way that stalls 20 s every minute, the
// phone opens the files pane and taps the photo: the download goes on where
// each stall stopped it and is saved once, the same bytes as were attached,
// with the page showing no failure. The link carries the photo about once.

import { mkdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";

import { call, log, runE2e, STEP_MS } from "./harness.mjs";
import { mayorId, noFailure, noisePicture, pairedPhone, PICTURE_RUN, waitOnPage, watchFailures } from "./slow_phone.mjs";

const NAME = "IMG_harbour.jpg";
const LEAST = 12_000_000;
const LINK = { kbit: 1000, delay: 80 };
const STALL_MS = 20_000;
const STALL_EVERY_MS = 60_000;

await runE2e(
  540_000,
  async (run) => {
    const [certTool] = run.args;
    const folder = join(run.work, "downloads");
    mkdirSync(folder, { recursive: true });
    const pictureFile = join(folder, NAME);
    noisePicture(pictureFile, 4160, 5);
    const size = statSync(pictureFile).size;
    if (size < LEAST) throw new Error(`${NAME} came out at ${size} bytes, under ${LEAST}`);
    const picture = readFileSync(pictureFile);
    log("picture of", size, "bytes");

    const { desk, phone, link } = await pairedPhone(run, certTool, {
      env: { VORLEN_STARTER_MODEL: "rehearsal", VORLEN_REHEARSAL_PAUSE_MS: "300" },
    });
    const mayor = await mayorId(desk);
    const { id } = await call(desk, { op: "attach", agent_id: mayor, name: NAME, data: picture.toString("base64") });
    await call(desk, { op: "say", agent_id: mayor, text: "The photo of the harbour", attachments: [id] });

    await link.set(LINK);
    await watchFailures(phone);
    await phone.reload();
    await phone.locator(".chat-tools:visible button", { hasText: /^files$/ }).click();
    await waitOnPage(
      phone,
      "listing the chat's files",
      (name) => [...document.querySelectorAll(".tool-pane.files .attachments button.link")].some((b) => b.textContent === name),
      NAME,
    );

    // The photo's base64 at the link's rate and half as long again, four
    // stalls, and the usual step.
    const base64 = Math.ceil((size * 4) / 3);
    const transferMs = Math.ceil((base64 / ((LINK.kbit * 1000) / 8)) * 1000 * 1.5) + 4 * STALL_MS + STEP_MS;
    const step = `downloading ${NAME} (${size} bytes) at ${LINK.kbit} kbit/s stalling ${STALL_MS / 1000} s a minute`;
    const downloads = [];
    phone.on("download", (d) => downloads.push(d));
    const before = await link.stats();
    const tappedAt = Date.now();
    await link.stall(STALL_MS, STALL_EVERY_MS);
    await phone.locator(".tool-pane.files .attachments button.link", { hasText: NAME }).click();
    // Saved once: a failure shown meanwhile ends the wait at once.
    while (downloads.length === 0) {
      if (Date.now() - tappedAt > transferMs) throw new Error(`${step}: nothing saved within ${transferMs / 1000} s`);
      await phone.waitForTimeout(1_000);
      await noFailure(phone, step);
    }
    const took = (Date.now() - tappedAt) / 1000;
    await link.noStalls();
    const after = await link.stats();
    const got = join(folder, "got-" + NAME);
    await downloads[0].saveAs(got);
    const bytes = readFileSync(got);
    const down = after.down - before.down;
    log(NAME, "saved after", took, "s;", after.stalls - before.stalls, "stalls;", down, "bytes down for", base64, "of base64");
    if (downloads[0].suggestedFilename() !== NAME) throw new Error(`${step}: saved as ${downloads[0].suggestedFilename()}`);
    if (!bytes.equals(picture)) throw new Error(`${step}: saved ${bytes.length} bytes unlike the ${size} attached`);
    if (after.stalls - before.stalls < 1) throw new Error(`${step}: the link never stalled during the download`);
    // Only the pieces the stalls cut were asked for again.
    if (down > base64 * 1.25) throw new Error(`${step}: the link carried ${down} bytes down for ${base64} of base64`);
    await run.shot(phone, "slow-downloads-saved");
    // Nothing saved twice, and no failure shown after.
    await phone.waitForTimeout(5_000);
    if (downloads.length !== 1) throw new Error(`${step}: saved ${downloads.length} times`);
    await noFailure(phone, step);
  },
  PICTURE_RUN,
);
