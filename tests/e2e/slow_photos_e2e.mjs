// End to end: photos sent from a phone on a 3G link (400 kbit/s, 150 ms
// each way, through tests/fakes/slow_link.mjs), in Chromium at 390 × 844.
//
//   node slow_photos_e2e.mjs <program> <vorlen_test_cert> <artefact folder>
//
// A 1 MB and then a 5 MB JPEG are each chosen in the phone's composer and
// sent with a message to the Mayor. Each upload takes far longer than the
// page's answer limit to go out; the page must wait for it as long as the
// computer is not silent. While it goes up the message shows in its chat as
// waiting, with the photo's name. Each message must show as sent, and once the link
// has carried everything, the computer must hold exactly one stored file of
// each photo and one message naming it. The page shows no failure at any
// point ("Couldn't reach your computer…", "bridge closed").
//
// Then a 2 MB photo's message is sent and the page reloaded while the photo
// is about half way up. The page opened again holds the photo (the browser
// kept it): its notice offers "Send again", naming no file to choose again.
// Sent again, the upload goes on where it stopped under the same key: the
// link carries fewer bytes after the reload than the photo's size, the
// computer stores the photo once and the message once, and the page keeps
// nothing of it afterwards.

import { mkdirSync, statSync } from "node:fs";
import { join } from "node:path";

import { call, composer, log, runE2e, STEP_MS } from "./harness.mjs";
import { keptFileKeys, linkQuiet, mayorId, noFailure, noisePicture, pairedPhone, PICTURE_RUN, shownSent, sql, waitOnPage, watchFailures } from "./slow_phone.mjs";

// What the 3G link carries of a photo: its base64 (4/3 of it) at 50 kB/s,
// over three times the page's answer limit for the small one and fifteen
// times for the large one. The step limit adds room for a busy machine.
const PHOTOS = [
  { name: "IMG_small.jpg", side: 1200, seed: 1, least: 1_000_000, text: "The small photo from the field" },
  { name: "IMG_large.jpg", side: 2700, seed: 2, least: 5_000_000, text: "The large photo from the field" },
];
const UPLOAD_STEP_MS = (bytes) => STEP_MS + Math.ceil((bytes * 4) / 3 / 50) * 2;

/** A JPEG of noise (which hardly compresses) `side` pixels square; its path and size. */
function photo(folder, { name, side, seed, least }) {
  const file = join(folder, name);
  noisePicture(file, side, seed);
  const size = statSync(file).size;
  if (size < least) throw new Error(`${name} came out at ${size} bytes, under ${least}`);
  return { file, size };
}

const RELOADED = { name: "IMG_reloaded.jpg", side: 1700, seed: 3, least: 2_000_000, text: "The photo of the weir, sent again" };
// The share of the photo's base64 to have crossed the link before the reload.
const BEFORE_RELOAD = 0.5;

/** A photo's message sent on 3G, the page reloaded half way through its upload, then sent again. */
async function reloadMidUpload(run, { phone, desk, link, db, mayor, folder }) {
  const p = { ...RELOADED, ...photo(folder, RELOADED) };
  const step = `a reload while ${p.name} (${p.size} bytes) goes up on 3g`;
  await phone.locator('.composer:visible input[type="file"]').first().setInputFiles(p.file);
  await phone.locator(".chosen-files:visible .chip", { hasText: p.name }).waitFor();
  await composer(phone).fill(p.text);
  const atEnter = (await link.stats()).up;
  await composer(phone).press("Enter");
  const half = Math.ceil(((p.size * 4) / 3) * BEFORE_RELOAD);
  const until = Date.now() + UPLOAD_STEP_MS(p.size);
  while ((await link.stats()).up - atEnter < half) {
    if (Date.now() > until) throw new Error(`${step}: half of the photo did not cross the link in time`);
    await phone.waitForTimeout(250);
  }
  if ((await keptFileKeys(phone)).length !== 1) throw new Error(`${step}: the page keeps no photo of the message going`);
  await phone.reload();
  const atReload = (await link.stats()).up;
  log("reloaded after", atReload - atEnter, "bytes of", p.name, "went up");
  await composer(phone).waitFor();

  const notice = phone.locator(".composer:visible .held-notices li.unsent", { hasText: p.text });
  const again = notice.getByRole("button", { name: "Send again" });
  try {
    await again.waitFor({ timeout: STEP_MS });
  } catch {
    throw new Error(`${step}: no "Send again" after the reload: ${JSON.stringify((await phone.locator("body").innerText()).slice(-400))}`);
  }
  if ((await notice.innerText()).includes("chosen again")) throw new Error(`${step}: the notice asks for the photo to be chosen again`);
  await run.shot(phone, "slow-photos-3-after-the-reload");
  await again.click();
  await shownSent(phone, step, p.text, p.name, UPLOAD_STEP_MS(p.size));
  const after = (await linkQuiet(link, 5_000, UPLOAD_STEP_MS(p.size))).up - atReload;
  log(p.name, "sent again:", after, "bytes went up after the reload");
  await run.shot(phone, "slow-photos-4-sent-again");

  const stored = Number(sql(db, `SELECT count(*) FROM attachments WHERE name='${p.name}'`));
  const chat = await call(desk, { op: "chat", agent_id: mayor });
  const said = (Array.isArray(chat) ? chat : chat.items).filter((i) => i.kind === "human" && String(i.text ?? "").startsWith(p.text));
  if (stored !== 1) throw new Error(`${step}: the computer stored ${p.name} ${stored} times`);
  if (said.length !== 1) throw new Error(`${step}: the computer has ${said.length} messages "${p.text}"`);
  if (!String(said[0].text).includes(`[Attached picture: ${p.name} (attachment #`)) throw new Error(`${step}: the message does not name ${p.name}`);
  // From the start again it would carry all of the photo's base64, 4/3 of its size.
  if (after >= p.size) throw new Error(`${step}: ${after} bytes went up after the reload, not fewer than the photo's ${p.size}: the upload began again`);
  await noFailure(phone, step);
  const left = await keptFileKeys(phone);
  if (left.length !== 0) throw new Error(`${step}: the page still keeps the photo of a message the computer has (${left.length})`);
  if ((await phone.evaluate(() => localStorage.getItem("dunmir-unsent") ?? "[]")).includes(p.text)) throw new Error(`${step}: the page still keeps the message`);
}

await runE2e(
  720_000,
  async (run) => {
    const [certTool] = run.args;
    const files = join(run.work, "photos");
    mkdirSync(files, { recursive: true });
    const made = PHOTOS.map((p) => ({ ...p, ...photo(files, p) }));

    const { desk, phone, link } = await pairedPhone(run, certTool, {
      env: { VORLEN_STARTER_MODEL: "rehearsal", VORLEN_REHEARSAL_PAUSE_MS: "300" },
    });
    const db = join(run.home, "vorlen.sqlite");
    const mayor = await mayorId(desk);

    await link.set("3g");
    await watchFailures(phone);
    await phone.reload();
    await composer(phone).waitFor();
    await run.shot(phone, "slow-photos-1-3g");

    for (const p of made) {
      const step = `sending ${p.name} (${p.size} bytes) on 3g`;
      await phone.locator('.composer:visible input[type="file"]').first().setInputFiles(p.file);
      await phone.locator(".chosen-files:visible .chip", { hasText: p.name }).waitFor();
      const box = composer(phone);
      await box.fill(p.text);
      const sentAt = Date.now();
      await box.press("Enter");
      log("sent", p.name, "with", JSON.stringify(p.text));

      // While the photo goes up the message is in sight, waiting, with the
      // photo's name: the computer holds no stored copy of it yet.
      await waitOnPage(
        phone,
        `${step}: the message in sight while its photo goes up`,
        ({ text, name }) =>
          [...document.querySelectorAll("li.item.human.waiting")].some(
            (li) => li.offsetParent !== null && (li.querySelector(".item-text")?.textContent ?? "") === text && [...li.querySelectorAll(".attached .chip")].some((c) => (c.textContent ?? "").includes(name)),
          ),
        { text: p.text, name: p.name },
        UPLOAD_STEP_MS(p.size),
      );
      const storedYet = Number(sql(db, `SELECT count(*) FROM attachments WHERE name='${p.name}'`));
      if (storedYet !== 0) throw new Error(`${step}: the message showed nothing until its photo was stored`);

      // The person's bubble with the photo's chip, no longer waiting.
      await shownSent(phone, step, p.text, p.name, UPLOAD_STEP_MS(p.size));
      log(p.name, "shown as sent after", (Date.now() - sentAt) / 1000, "s");
      await run.shot(phone, `slow-photos-2-${p.name}`);

      // Whatever the link still carries (an upload the page let go of goes
      // on) has arrived before the stores are counted.
      await linkQuiet(link, 5_000, UPLOAD_STEP_MS(p.size));
      const stored = Number(sql(db, `SELECT count(*) FROM attachments WHERE name='${p.name}'`));
      const chat = await call(desk, { op: "chat", agent_id: mayor });
      const said = (Array.isArray(chat) ? chat : chat.items).filter((i) => i.kind === "human" && String(i.text ?? "").startsWith(p.text));
      log(p.name, "stored", stored, "time(s); messages", said.length);
      if (stored !== 1) throw new Error(`${step}: the computer stored ${p.name} ${stored} times`);
      if (said.length !== 1) throw new Error(`${step}: the computer has ${said.length} messages "${p.text}"`);
      if (!String(said[0].text).includes(`[Attached picture: ${p.name} (attachment #`)) throw new Error(`${step}: the message does not name ${p.name}: ${String(said[0].text).slice(0, 200)}`);
      await noFailure(phone, step);
    }

    await reloadMidUpload(run, { phone, desk, link, db, mayor, folder: files });
    log("link", JSON.stringify(await link.stats()));
  },
  PICTURE_RUN,
);
