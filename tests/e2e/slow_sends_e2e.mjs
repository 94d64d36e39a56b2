// End to end: what a phone on a poor link (64 kbit/s, 400 ms each way,
// through tests/fakes/slow_link.mjs) shows of its messages when a send goes
// wrong, in Chromium at 390 × 844, with the Mayor on the rehearsal provider.
//
//   node slow_sends_e2e.mjs <program> <vorlen_test_cert> <artefact folder>
//
// 1. A message whose file fails while the next one is typed: words A go
//    with a file the computer refuses once it has crossed the link; words B
//    are typed meanwhile. Words A stay on the page, marked not sent, with
//    their file; words B stay in the field, with no file chosen; B then goes
//    alone, and A is still there after a reload.
// 2. A photo's message whose answer is lost: the link goes down for 14 s
//    just after the message leaves, so the computer has it and answers
//    while the page gives its socket up; the page sends it again under its
//    key. Then the next photo's message, with nothing cut. Each is in the
//    chat once, and no "You · waiting" mark is left under either.
//
// Each part notes what went wrong and the run fails at the end, so a run on
// an older page shows both.

import { randomBytes } from "node:crypto";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { call, composer, fail, log, runE2e } from "./harness.mjs";
import { mayorId, noisePicture, pairedPhone, PICTURE_RUN, sql } from "./slow_phone.mjs";

// The link goes down for longer than the page's 12 s of silence.
const CUT_MS = 14_000;
// About when the message reaches the computer, well before its answer can
// be back (a round trip is over 800 ms). A message held by the cut reaches
// the computer once the link is back, on the socket the page gave up.
const CUT_AFTER_SAY_MS = 400;
// What a mark left behind would have to be gone by.
const SETTLE_MS = 10_000;

const A = "Words A, with the minutes";
const B = "Words B, typed while A went";
const PHOTOS = [
  { name: "IMG_mill.jpg", seed: 5, text: "The photo of the mill", cut: true },
  { name: "IMG_goats.jpg", seed: 6, text: "The photo of the goats", cut: false },
];

/** Waits until the Mayor has answered the message that begins with `text`, as the computer's own page reads its chat. */
async function answered(desk, mayor, text, limitMs) {
  const until = Date.now() + limitMs;
  while (Date.now() < until) {
    const items = (await call(desk, { op: "chat", agent_id: mayor })).items;
    const at = items.findIndex((i) => i.kind === "human" && String(i.text).startsWith(text));
    if (at >= 0 && items.slice(at + 1).some((i) => i.kind === "text")) return;
    await new Promise((r) => setTimeout(r, 500));
  }
  fail(`the Mayor did not answer ${JSON.stringify(text)} within ${limitMs / 1000} s`);
}

const humanItems = (page, text) => page.locator('li.item[data-kind="human"]:visible', { has: page.locator(".item-text", { hasText: text }) });

await runE2e(
  360_000,
  async (run) => {
    const [certTool] = run.args;
    const files = join(run.work, "sends");
    mkdirSync(files, { recursive: true });
    // Bytes that are no Office file: the computer refuses it once it has it all.
    const minutes = join(files, "minutes.docx");
    writeFileSync(minutes, randomBytes(30_000));
    for (const p of PHOTOS) noisePicture((p.file = join(files, p.name)), 120, p.seed);

    const { desk, phone, link } = await pairedPhone(run, certTool, {
      env: { VORLEN_STARTER_MODEL: "rehearsal", VORLEN_REHEARSAL_PAUSE_MS: "300" },
    });
    const db = join(run.home, "vorlen.sqlite");
    const mayor = await mayorId(desk);
    const problems = [];
    const problem = (what) => {
      log("PROBLEM:", what);
      problems.push(what);
    };
    // Part 2 cuts the link just after a say leaves: the page's sockets are watched from before they open.
    let cutNext = false;
    // The keys of the says the phone sent, one entry for each time one left.
    const says = [];
    phone.on("websocket", (ws) =>
      ws.on("framesent", (f) => {
        const text = typeof f.payload === "string" ? f.payload : f.payload.toString();
        if (!text.includes('"op":"say"')) return;
        says.push(JSON.parse(text).req.key);
        if (!cutNext) return;
        cutNext = false;
        setTimeout(() => void link.stall(CUT_MS), CUT_AFTER_SAY_MS);
      }),
    );
    await link.set("poor");
    await phone.reload();
    const box = composer(phone);
    await box.waitFor();
    const choose = async (file, name) => {
      await phone.locator('.composer:visible input[type="file"]').first().setInputFiles(file);
      await phone.locator(".chosen-files:visible .chip", { hasText: name }).waitFor();
    };

    // 1. Words A with a file that fails; words B typed meanwhile.
    {
      await choose(minutes, "minutes.docx");
      await box.fill(A);
      await box.press("Enter");
      log("sent words A with minutes.docx");
      await phone.waitForTimeout(2_000);
      await box.fill(B);
      log("typed words B");
      const kept = phone.locator(".held-notices li.unsent", { hasText: A });
      try {
        await kept.waitFor({ timeout: 30_000 });
        log("words A are kept as not sent:", (await kept.innerText()).replace(/\s+/g, " "));
      } catch {
        const body = await phone.locator("body").innerText();
        problem(`words A are nowhere on the page after their file failed (on the page: ${body.includes(A)}; in the field: ${JSON.stringify(await box.inputValue())})`);
      }
      await run.shot(phone, "slow-sends-1-kept");
      if (!(await kept.innerText().catch(() => "")).includes("minutes.docx")) problem("words A are not kept with their file");
      if ((await box.inputValue()) !== B) problem(`the field holds ${JSON.stringify(await box.inputValue())}, not words B`);
      const chosen = await phone.locator(".chosen-files:visible .chip").allInnerTexts();
      if (chosen.length > 0) problem(`files stay chosen for words B: ${chosen.join(", ")}`);

      await box.press("Enter");
      try {
        await humanItems(phone, B).first().waitFor({ timeout: 30_000 });
      } catch {
        problem(`words B did not go: ${(await phone.locator("body").innerText()).replace(/\s+/g, " ").slice(-300)}`);
        for (const remove of await phone.locator('.chosen-files:visible button[aria-label^="Remove"]').all()) await remove.click();
      }
      const chat = await call(desk, { op: "chat", agent_id: mayor });
      const said = chat.items.filter((i) => i.kind === "human" && String(i.text).startsWith(B));
      if (said.length !== 1) problem(`words B are stored ${said.length} times`);
      else if (said[0].text !== B) problem(`words B went with a file: ${JSON.stringify(said[0].text.slice(B.length, B.length + 120))}`);
      else log("words B went alone");
      if (chat.items.some((i) => String(i.text).includes(A))) problem("words A were stored");

      await phone.reload();
      await box.waitFor();
      try {
        await kept.waitFor({ timeout: 10_000 });
        await kept.getByRole("button", { name: "Edit" }).click();
        if ((await box.inputValue()) !== A) problem(`Edit put ${JSON.stringify(await box.inputValue())} in the field`);
        // The page held its file across the reload: it comes back with them.
        await phone.locator(".chosen-files:visible .chip", { hasText: "minutes.docx" }).waitFor({ timeout: 10_000 });
        log("after a reload, words A are still kept, and Edit puts them back in the field with their file");
      } catch {
        problem("words A or their file are gone after a reload");
      }
      await box.fill("");
      for (const remove of await phone.locator('.chosen-files:visible button[aria-label^="Remove"]').all()) await remove.click();
    }

    // 2. A photo's message whose answer is lost, then the next.
    says.length = 0;
    for (const p of PHOTOS) {
      cutNext = p.cut;
      await choose(p.file, p.name);
      await box.fill(p.text);
      await box.press("Enter");
      log("sent", p.name, "with", JSON.stringify(p.text), p.cut ? "(the link goes down once its message leaves)" : "");
      await humanItems(phone, p.text).first().waitFor({ timeout: 90_000 });
      await answered(desk, mayor, p.text, 30_000);
      const sent = says.splice(0);
      log(p.name, "its say left", sent.length, "time(s)");
      // The run shows nothing unless the page gave its socket up and sent the message again under its key.
      if (p.cut && (sent.length < 2 || new Set(sent).size !== 1)) fail(`${p.name}: the cut did not make the page send its message again under its key (${JSON.stringify(sent)})`);
      await phone.waitForTimeout(SETTLE_MS);
      await run.shot(phone, `slow-sends-2-${p.name}`);
      const stored = Number(sql(db, `SELECT count(*) FROM attachments WHERE name='${p.name}'`));
      const chat = await call(desk, { op: "chat", agent_id: mayor });
      const said = chat.items.filter((i) => i.kind === "human" && String(i.text).startsWith(p.text)).length;
      if (stored !== 1 || said !== 1) problem(`${p.name}: stored ${stored} times, its message ${said} times`);
      const shown = await humanItems(phone, p.text).count();
      if (shown !== 1) problem(`${p.name}: the phone shows its message ${shown} times`);
      const marks = await phone.locator(".items.waiting li:visible").allInnerTexts();
      if (marks.length > 0) problem(`${p.name}: ${SETTLE_MS / 1000} s after its answer showed, still waiting: ${marks.map((m) => JSON.stringify(m.replace(/\s+/g, " "))).join(", ")}`);
      else log(p.name, "shown once and answered, with no waiting mark");
    }
    if (problems.length > 0) fail(problems.join("\n"));
  },
  PICTURE_RUN,
);
