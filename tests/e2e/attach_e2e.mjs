// End to end: files attached in the composer, in Chromium, against the real
// program.
//
//   node attach_e2e.mjs <program> <artefact folder>
//
// The human chooses a PDF and a .docx with the composer's file picker and
// sends a message; both files are uploaded, read, and written into the
// message the Mayor receives, so the Mayor's chat shows the words of both.
// Screenshots of each step are kept.

import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { composer, log, openVillage, runE2e, STEP_MS } from "./harness.mjs";

const PDF_WORDS = "Mill budget approved";
const DOCX_WORDS = "Plant beans in May";

/** A PDF of one page with `text` on it. */
function pdf(text) {
  const content = `BT /F1 18 Tf 72 700 Td (${text}) Tj ET`;
  const objects = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 5 0 R /Resources << /Font << /F1 3 0 R >> >> >>",
    `<< /Length ${content.length} >>\nstream\n${content}\nendstream`,
  ];
  let out = "%PDF-1.4\n";
  const offsets = [];
  objects.forEach((o, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${o}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const off of offsets) out += `${String(off).padStart(10, "0")} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return out;
}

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

  const human = page.locator('li.item[data-kind="human"] .item-text:visible').first();
  await human.waitFor({ timeout: STEP_MS });
  await page.waitForFunction(
    ([a, b]) => {
      const el = document.querySelector('li.item[data-kind="human"] .item-text');
      const t = el?.textContent ?? "";
      return t.includes(a) && t.includes(b);
    },
    [PDF_WORDS, DOCX_WORDS],
    { timeout: STEP_MS },
  );
  const shown = (await human.textContent()) ?? "";
  log("the Mayor's chat shows:", JSON.stringify(shown.slice(0, 200)));
  if (!shown.includes("[Attached pdf: minutes.pdf]") || !shown.includes("[Attached word: plan.docx]")) {
    throw new Error("the message does not name both files: " + shown.slice(0, 300));
  }
  await page.locator('li.item[data-kind="text"] .item-text:visible').first().waitFor({ timeout: STEP_MS });
  await run.shot(page, "attach-2-sent");
});
