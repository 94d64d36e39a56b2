// throwaway: screenshots of the new texts at two sizes (not committed)
import { createRequire } from "node:module";
const require = createRequire("/work/wt/i63/ui/package.json");
const { chromium } = require("playwright-core");
const url = process.argv[2];
const out = "/tmp/i63shots";
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: ["--no-sandbox", "--use-angle=swiftshader", "--enable-unsafe-swiftshader"] });
for (const [w, h] of [[1440, 900], [390, 844]]) {
  const ctx = await browser.newContext({ viewport: { width: w, height: h } });
  const page = await ctx.newPage();
  await page.goto(url);
  await page.waitForTimeout(3000);
  for (let i = 0; i < 4; i++) { const b = page.locator('button:has-text("Not now"), button:has-text("Skip"), button:has-text("Got it")').first(); if (await b.count()) await b.click().catch(() => {}); await page.waitForTimeout(300); }
  await page.screenshot({ path: `${out}/${w}-start.png` });
  // select baker via mention
  const box = page.locator("textarea.composer-text:visible").first();
  await box.fill("@baker hi"); await box.press("Enter");
  await page.waitForTimeout(1500);
  await page.screenshot({ path: `${out}/${w}-chat.png` });
  const vt = page.getByRole("tab", { name: "VILLAGE" });
  await vt.click(); await page.waitForTimeout(8000);
  await page.screenshot({ path: `${out}/${w}-village.png` });
  await page.getByRole("tab", { name: "SETTINGS" }).click(); await page.waitForTimeout(1500);
  await page.screenshot({ path: `${out}/${w}-settings.png`, fullPage: true });
  await ctx.close();
}
await browser.close();
