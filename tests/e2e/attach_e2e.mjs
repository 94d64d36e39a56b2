// End to end: files attached in the composer, in Chromium, against the real
// program.
//
//   node attach_e2e.mjs <program> <artefact folder>
//
// The human chooses a PDF and a .docx with the composer's file picker and
// sends a message; both files are uploaded, read, and written into the
// message the Mayor receives. The person's bubble shows their words and a
// chip for each file, whose read words unfold from it.
// Screenshots of each step are kept.

import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { call, composer, log, openVillage, pdf, runE2e, STEP_MS } from "./harness.mjs";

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
});
