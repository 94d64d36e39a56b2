// End to end: files attached in the composer, in Chromium, against the real
// program.
//
//   node attach_e2e.mjs <program> <artefact folder>
//
// The human chooses a PDF and a .docx with the composer's file picker and
// sends a message; both files are uploaded, read, and written into the
// message the Mayor receives. The person's bubble shows their words and a
// chip for each file, whose read words unfold from it.
//
// Then two messages with files the program can't read: one kept as not sent
// by the page before a reload, and one by the page after it. At 1440 × 900
// and at a phone's 390 × 844 the page's own, with its "Send again", stands
// whole in sight above the field, the other is counted and can be scrolled
// to, the field and the phone's bottom tabs stay on screen, and the kept
// one's reason and note read as two sentences.
// Screenshots of each step are kept.

import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { call, composer, fail, log, openVillage, pdf, runE2e, STEP_MS } from "./harness.mjs";
import { keptFileKeys } from "./slow_phone.mjs";

const PDF_WORDS = "Mill budget approved";
const DOCX_WORDS = "Plant beans in May";

/** A .docx of one paragraph, made with Debian's zip. */
function docx(folder, text) {
  const parts = join(folder, "docx-parts");
  mkdirSync(join(parts, "word"), { recursive: true });
  writeFileSync(join(parts, "[Content_Types].xml"), "<Types/>");
  writeFileSync(
    join(parts, "word", "document.xml"),
    `<?xml version="1.0"?><w:document><w:body><w:p><w:r><w:t>${text}</w:t></w:r></w:p></w:body></w:document>`,
  );
  const file = join(folder, "plan.docx");
  execFileSync("zip", ["-q", "-X", "-r", file, "[Content_Types].xml", "word"], { cwd: parts });
  return file;
}

/**
 * Whether the whole of `locator`'s element is in sight: inside the window and
 * every box that clips it, and not covered where its middle is.
 */
function wholeInSight(locator) {
  return locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) return false;
    const inside = (b) => r.top >= b.top - 0.5 && r.bottom <= b.bottom + 0.5 && r.left >= b.left - 0.5 && r.right <= b.right + 0.5;
    if (!inside({ top: 0, left: 0, bottom: innerHeight, right: innerWidth })) return false;
    for (let p = el.parentElement; p; p = p.parentElement) {
      const s = getComputedStyle(p);
      if ((s.overflowX !== "visible" || s.overflowY !== "visible") && !inside(p.getBoundingClientRect())) return false;
    }
    const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return top !== null && (el === top || el.contains(top));
  });
}

await runE2e(150_000, async (run) => {
  if (!existsSync("/usr/bin/pdftotext")) throw new Error("pdftotext (poppler-utils) is missing");
  const files = join(run.work, "files");
  mkdirSync(files, { recursive: true });
  const minutes = join(files, "minutes.pdf");
  writeFileSync(minutes, pdf(PDF_WORDS));
  const plan = docx(files, DOCX_WORDS);

  const address = await run.start({ VORLEN_STARTER_MODEL: "rehearsal", VORLEN_REHEARSAL_PAUSE_MS: "300" });
  log("program at", address);
  const page = await openVillage(run, address);

  // The composer's picker takes both files; they show as chips.
  await page.locator('.composer:visible input[type="file"]').first().setInputFiles([minutes, plan]);
  await page.locator(".chosen-files:visible .chip", { hasText: "plan.docx" }).waitFor();
  await page.locator(".chosen-files:visible .chip", { hasText: "minutes.pdf" }).waitFor();
  await run.shot(page, "attach-1-chosen");

  const box = composer(page);
  await box.fill("What do these say?");
  await box.press("Enter");
  log("sent with two files");

  // The person's bubble: their words and a chip for each file; the words
  // read from the files stay folded until asked for.
  const bubble = page.locator('li.item[data-kind="human"]:visible').first();
  await bubble.locator(".attached .chip", { hasText: "minutes.pdf" }).waitFor({ timeout: STEP_MS });
  await bubble.locator(".attached .chip", { hasText: "plan.docx" }).waitFor();
  const words = (await bubble.locator(".item-text").allTextContents()).join("\n");
  if (words !== "What do these say?") throw new Error("the bubble shows more than the words typed: " + JSON.stringify(words.slice(0, 300)));
  const bubbleText = (await bubble.textContent()) ?? "";
  if (bubbleText.includes(PDF_WORDS) || bubbleText.includes(DOCX_WORDS) || bubbleText.includes("[Attached")) {
    throw new Error("the files' read words fill the bubble: " + bubbleText.slice(0, 300));
  }
  await run.shot(page, "attach-2-chips");
  for (const [name, read] of [
    ["minutes.pdf", PDF_WORDS],
    ["plan.docx", DOCX_WORDS],
  ]) {
    await bubble.locator(".attached .chip", { hasText: name }).getByRole("button", { name: "show text" }).click();
    const shown = bubble.getByRole("region", { name: "Text read from " + name });
    await shown.waitFor();
    if (!((await shown.textContent()) ?? "").includes(read)) throw new Error(`${name}'s text reads ${JSON.stringify(await shown.textContent())}`);
  }
  log("both files' words unfold from their chips");

  // What the Mayor was given is unchanged: the message holds both files' words.
  const chat = await call(page, { op: "chat", agent_id: (await call(page, { op: "snapshot" })).agents.find((a) => a.is_mayor).id });
  const given = (Array.isArray(chat) ? chat : chat.items).find((i) => i.kind === "human")?.text ?? "";
  for (const want of ["What do these say?", "[Attached pdf: minutes.pdf]", PDF_WORDS, "[Attached word: plan.docx]", DOCX_WORDS]) {
    if (!given.includes(want)) throw new Error(`the stored message lacks ${JSON.stringify(want)}: ${given.slice(0, 300)}`);
  }
  await page.locator('li.item[data-kind="text"] .item-text:visible').first().waitFor({ timeout: STEP_MS });
  await run.shot(page, "attach-3-sent");

  // On a phone, files with long names: each name wraps inside its chip, and
  // the kind and "show text" beside it keep their words whole on one line.
  const longNames = ["the minutes of the mill meeting held on a long wet afternoon in the spring.txt", "x".repeat(90) + ".txt"];
  for (const n of longNames) writeFileSync(join(files, n), "Notes on the mill, " + n.length);
  await page.locator('.composer:visible input[type="file"]').first().setInputFiles(longNames.map((n) => join(files, n)));
  for (const n of longNames) await page.locator(".chosen-files:visible .chip", { hasText: n.slice(0, 30) }).waitFor();
  await box.fill("Long names");
  await box.press("Enter");
  const longBubble = page.locator('li.item[data-kind="human"]:visible', { has: page.locator(".item-text", { hasText: "Long names" }) });
  for (const n of longNames) await longBubble.locator(".attached .chip", { hasText: n.slice(0, 30) }).getByRole("button", { name: "show text" }).waitFor({ timeout: STEP_MS });
  // The narrow layout builds the chat anew: its bubble is waited for again.
  await page.setViewportSize({ width: 390, height: 844 });
  await page.locator("nav.switcher").waitFor();
  for (const n of longNames) await longBubble.locator(".attached .chip", { hasText: n.slice(0, 30) }).getByRole("button", { name: "show text" }).waitFor();
  await run.shot(page, "attach-3-long-names-390");
  const broken = await longBubble.evaluate((li) => {
    const lines = (el) => {
      const r = document.createRange();
      r.selectNodeContents(el);
      return new Set(Array.from(r.getClientRects(), (x) => Math.round(x.top))).size;
    };
    const out = [];
    for (const chip of li.querySelectorAll(".attached .chip")) {
      const name = chip.firstElementChild?.textContent ?? "";
      for (const el of chip.querySelectorAll(".attached-kind, button.link")) {
        if (lines(el) !== 1) out.push(`"${el.textContent}" beside ${name.slice(0, 20)}… runs over ${lines(el)} lines`);
      }
      if (chip.scrollWidth > chip.clientWidth + 1 || chip.getBoundingClientRect().right > document.documentElement.clientWidth + 1) out.push(`the chip of ${name.slice(0, 20)}… runs out of its box`);
    }
    return out;
  });
  if (broken.length > 0) fail("at 390 px: " + broken.join("; "));
  await page.setViewportSize({ width: 1440, height: 900 });
  // The Mayor's answer, before the next messages go.
  await page.locator('li.item[data-kind="text"] .item-text:visible', { hasText: 'Noted: "Long names"' }).waitFor({ timeout: STEP_MS });
  log("long names wrap inside their chips at 390 px; kinds and buttons stay whole");

  // Two messages whose files the program refuses: the first kept by the page
  // before a reload (its files kept by the browser since), the second by the page after.
  const earlier = { words: "Here are the minutes from the meeting, with a rather long sentence about the mill", file: "minutes-1440.docx" };
  const own = { words: "Same words, sent after the reload", file: "second.docx" };
  const notice = (m) => page.locator(".composer:visible .held-notices li.unsent", { hasText: m.words.slice(0, 40) });
  for (const m of [earlier, own]) {
    // Bytes that are no Office file.
    writeFileSync(join(files, m.file), randomBytes(20_000));
    await page.locator('.composer:visible input[type="file"]').first().setInputFiles(join(files, m.file));
    await page.locator(".chosen-files:visible .chip", { hasText: m.file }).waitFor();
    await box.fill(m.words);
    await box.press("Enter");
    await notice(m).waitFor({ timeout: STEP_MS });
    log("kept as not sent:", (await notice(m).innerText()).replace(/\s+/g, " "));
    if (m === earlier) {
      // The browser writes the files down a moment after Enter; a reload
      // before that is the one moment they can't be kept across.
      const until = Date.now() + STEP_MS;
      while ((await keptFileKeys(page)).length === 0) {
        if (Date.now() > until) fail("the page never wrote down the files of the message it kept");
        await page.waitForTimeout(100);
      }
      await page.reload();
      await box.waitFor();
      await notice(m).waitFor();
    }
  }
  // What is wrong is gathered, so that a run on an older page shows all of it.
  const problems = [];
  const kept = (await notice(earlier).innerText()).replace(/\s+/g, " ");
  // The page keeps a message's files across a reload: it comes back whole, to send again.
  if (!kept.includes("not a readable Office file") || kept.includes("no longer held")) problems.push(`after a reload the kept notice reads ${JSON.stringify(kept)}`);
  if (!(await notice(earlier).getByRole("button", { name: "Send again" }).count())) problems.push("after a reload the earlier message can't be sent again with its file");
  // The last: a phone whose keyboard takes 324 px, were the page to give up that room.
  for (const [width, height, keyboard] of [
    [1440, 900, false],
    [390, 844, false],
    [390, 520, true],
  ]) {
    await page.setViewportSize({ width, height });
    await page.waitForTimeout(500);
    const at = `at ${width} × ${height}`;
    await notice(own).getByRole("button", { name: "Send again" }).waitFor();
    await run.shot(page, `attach-4-not-sent-${width}x${height}`);
    if (!(await wholeInSight(notice(own)))) problems.push(`${at} the page's own notice is not wholly in sight`);
    if (!(await wholeInSight(notice(own).getByRole("button", { name: "Send again" })))) problems.push(`${at} its "Send again" is out of sight`);
    const more = page.locator(".composer:visible .held-more");
    if (!(await more.count()) || !(await wholeInSight(more))) problems.push(`${at} nothing says that another message is not sent`);
    else if ((await more.innerText()).trim() !== "1 more message not sent") problems.push(`${at} the count reads ${JSON.stringify(await more.innerText())}`);
    if (!(await wholeInSight(box))) problems.push(`${at} the message field is out of sight`);
    if (width < 768 && !(await wholeInSight(page.locator("nav.switcher")))) problems.push(`${at} the bottom tabs are out of sight`);
    // The other can be reached: its actions, and all of it where there is room for it.
    const edit = notice(earlier).getByRole("button", { name: "Edit" });
    await edit.scrollIntoViewIfNeeded();
    if (!(await wholeInSight(edit))) problems.push(`${at} the earlier message's "Edit" can't be scrolled to`);
    await notice(earlier).scrollIntoViewIfNeeded();
    if (!keyboard && !(await wholeInSight(notice(earlier)))) problems.push(`${at} the earlier message's notice can't be scrolled wholly into sight`);
    await run.shot(page, `attach-5-not-sent-${width}x${height}-scrolled`);
  }
  if (problems.length > 0) fail(problems.join("\n"));
  log("the page's own message not sent is in sight with its Send again at 1440 and 390 px, and the other is counted and reached");
});
