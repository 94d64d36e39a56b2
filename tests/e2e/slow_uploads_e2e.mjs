// End to end: files sent from a phone on links that stall (a train, a lift)
// and files larger than a phone's message, in Chromium at 390 × 844 behind
// tests/fakes/slow_link.mjs.
//
//   node slow_uploads_e2e.mjs <program> <vorlen_test_cert> <artefact folder>
//
// A file over 25 MB is refused with the program's words before its bytes
// cross the link. A 5 MB photo goes on 3G that stalls 20 s every minute,
// and a 13 MB photo on a faster link that stalls twice: each upload goes on
// where the stall stopped it, and once the link has carried everything the
// computer holds exactly one stored file of each photo and one message
// naming it. The page shows no failure.

import { mkdirSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { call, composer, log, runE2e, STEP_MS } from "./harness.mjs";
import { linkQuiet, mayorId, noFailure, noisePicture, pairedPhone, PICTURE_RUN, shownSent, sql, watchFailures } from "./slow_phone.mjs";

const LARGEST = 26_214_400;

const PHOTOS = [
  // 3G: 50 kB/s, 150 ms each way, stalling 20 s every minute.
  { name: "IMG_train.jpg", side: 2700, seed: 3, least: 5_000_000, text: "The photo from the train", kbit: 400, delay: 150, stallEvery: 60_000 },
  // 4 Mbit/s, 50 ms each way; a 20 s stall 15 s and 45 s into the send.
  { name: "IMG_50mp.jpg", side: 4600, seed: 4, least: 13_000_000, text: "The large photo from the lift", kbit: 4000, delay: 50, stallsAt: [15_000, 45_000] },
];
const STALL_MS = 20_000;
// The photo's base64 at the link's rate, twice over, and four stalls.
const UPLOAD_STEP_MS = (p, bytes) => STEP_MS + Math.ceil((((bytes * 4) / 3 / ((p.kbit * 1000) / 8)) * 1000 * 2)) + 4 * STALL_MS;

function photo(folder, { name, side, seed, least }) {
  const file = join(folder, name);
  noisePicture(file, side, seed);
  const size = statSync(file).size;
  if (size < least) throw new Error(`${name} came out at ${size} bytes, under ${least}`);
  return { file, size };
}

/** Chooses `file` in the phone's composer with `text` and presses Enter. */
async function send(phone, file, name, text) {
  await phone.locator('.composer:visible input[type="file"]').first().setInputFiles(file);
  await phone.locator(".chosen-files:visible .chip", { hasText: name }).waitFor();
  const box = composer(phone);
  await box.fill(text);
  await box.press("Enter");
  log("sent", name, "with", JSON.stringify(text));
}

await runE2e(
  840_000,
  async (run) => {
    const [certTool] = run.args;
    const files = join(run.work, "uploads");
    mkdirSync(files, { recursive: true });
    const made = PHOTOS.map((p) => ({ ...p, ...photo(files, p) }));
    const over = join(files, "film.mov");
    writeFileSync(over, Buffer.alloc(LARGEST + 1, 7));

    const { desk, phone, link } = await pairedPhone(run, certTool, {
      env: { VORLEN_STARTER_MODEL: "rehearsal", VORLEN_REHEARSAL_PAUSE_MS: "300" },
    });
    const db = join(run.home, "vorlen.sqlite");
    const mayor = await mayorId(desk);
    await watchFailures(phone);
    await phone.reload();
    await composer(phone).waitFor();

    // Over 25 MB: refused on the phone, before its bytes cross the link.
    {
      const step = "sending a file of 25 MB and a byte";
      const before = await link.stats();
      await send(phone, over, "film.mov", "The whole film");
      await phone.getByText("that file is over 25 MB").first().waitFor({ timeout: STEP_MS });
      const after = await link.stats();
      log(step, "refused; the link carried", after.up - before.up, "bytes up meanwhile");
      if (after.up - before.up > 1_000_000) throw new Error(`${step}: ${after.up - before.up} bytes went up`);
      const stored = Number(sql(db, "SELECT count(*) FROM attachments WHERE name='film.mov'"));
      if (stored !== 0) throw new Error(`${step}: the computer stored it`);
      await run.shot(phone, "slow-uploads-1-over");
      await phone.reload();
      await composer(phone).waitFor();
    }

    for (const p of made) {
      const step = `sending ${p.name} (${p.size} bytes) at ${p.kbit} kbit/s with stalls`;
      await link.set({ kbit: p.kbit, delay: p.delay });
      await composer(phone).waitFor();
      const sentAt = Date.now();
      if (p.stallEvery) await link.stall(STALL_MS, p.stallEvery);
      const timers = (p.stallsAt ?? []).map((at) => setTimeout(() => void link.stall(STALL_MS), at));
      await send(phone, p.file, p.name, p.text);

      await shownSent(phone, step, p.text, p.name, UPLOAD_STEP_MS(p, p.size));
      const took = (Date.now() - sentAt) / 1000;
      timers.forEach(clearTimeout);
      if (p.stallEvery) await link.noStalls();
      const stats = await link.stats();
      log(p.name, "shown as sent after", took, "s;", stats.stalls, "stalls so far");
      await run.shot(phone, `slow-uploads-2-${p.name}`);

      await linkQuiet(link, 5_000, UPLOAD_STEP_MS(p, p.size));
      const stored = Number(sql(db, `SELECT count(*) FROM attachments WHERE name='${p.name}'`));
      const size = Number(sql(db, `SELECT coalesce(max(size), 0) FROM attachments WHERE name='${p.name}'`));
      const chat = await call(desk, { op: "chat", agent_id: mayor });
      const said = (Array.isArray(chat) ? chat : chat.items).filter((i) => i.kind === "human" && String(i.text ?? "").startsWith(p.text));
      log(p.name, "stored", stored, "time(s) at", size, "bytes; messages", said.length, "; link", JSON.stringify(await link.stats()));
      if (stored !== 1) throw new Error(`${step}: the computer stored ${p.name} ${stored} times`);
      if (size !== p.size) throw new Error(`${step}: stored ${size} bytes of ${p.size}`);
      if (said.length !== 1) throw new Error(`${step}: the computer has ${said.length} messages "${p.text}"`);
      if (!String(said[0].text).includes(`[Attached picture: ${p.name} (attachment #`)) throw new Error(`${step}: the message does not name ${p.name}: ${String(said[0].text).slice(0, 200)}`);
      await noFailure(phone, step);
    }
  },
  PICTURE_RUN,
);
