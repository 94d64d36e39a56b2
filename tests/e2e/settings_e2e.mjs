// End to end: the settings panel on this computer, in the real program and
// Chromium.
//
//   node settings_e2e.mjs <program> <artefact folder>
//
// 1. Each control sends `save_settings` with its own members only (read off
//    the page's WebSocket), and says what it saved; a budget that is not a
//    finite amount ("abc", "1e999") sends nothing and says why, and the
//    stored amount typed back takes that back; the quiet hours are saved on
//    every blur, changed or not.
// 2. An Anthropic key is checked against a loopback stand-in of the
//    provider (tests/fakes/key_check_fake.mjs, named by `[anthropic]
//    base_url`): empty, the page asks for one and sends nothing; refused,
//    the page says "anthropic didn't accept that key" and the key is stored
//    nowhere; accepted, "Anthropic key checked and saved." and the panel
//    shows the key set.
//
// 3. The installable page: the manifest reads without errors and has its
//    members, the icons have their sizes, the head links them; the service
//    worker is active and Cache Storage stays empty; pushes delivered to it
//    (JSON, and text that is not JSON) are shown as notifications.
//
// Screenshots of each step are kept in the artefact folder.

import { readFileSync } from "node:fs";
import { join } from "node:path";
import { startKeyCheckFake } from "../fakes/key_check_fake.mjs";
import { fail, log, openWatched, runE2e, STEP_MS } from "./harness.mjs";

const GOOD_KEY = "sk-ant-good-0123456789";
const BAD_KEY = "sk-ant-refused-9876543210";

await runE2e(240_000, async (run) => {
  const fake = await startKeyCheckFake([GOOD_KEY]);
  try {
    const address = await run.start({}, `\n[anthropic]\nbase_url = "${fake.origin}"\n`);
    const { page, sent } = await openWatched(run, address);
    const saves = () => sent.filter((r) => r.op === "save_settings").map((r) => r.patch);
    await page.locator("nav.tabs").getByRole("tab", { name: "SETTINGS" }).click();
    await page.getByRole("heading", { name: "SETTINGS" }).waitFor();
    await run.shot(page, "settings-open");

    const toast = (text) => page.locator(".toast", { hasText: text }).waitFor();
    const field = (label) => page.getByLabel(label);

    // [what, act, the patch it must send (null: nothing), what the page says]
    const cases = [
      ["budget with a dollar sign", () => field("Daily budget").fill("$12.5"), { daily_budget: 12.5 }, "The dunmir may spend $12.50 a day."],
      ["budget that is not a number", () => field("Daily budget").fill("abc"), null, "Type an amount of dollars"],
      ["budget too large to be a number", () => field("Daily budget").fill("1e999"), null, "Type an amount of dollars"],
      ["reset hour", () => field("Budget resets at").selectOption({ label: "3am" }), { budget_reset_hour: 3 }, "Noted in the settings file."],
      ["quiet hours", () => field("Phone quiet hours").fill("22-7"), { quiet_hours: "22-7" }, "Dunmir stays quiet from 22-7."],
      ["quiet hours unchanged, saved again", () => field("Phone quiet hours").focus(), { quiet_hours: "22-7" }, "Dunmir stays quiet from 22-7."],
      ["computer access", () => page.getByLabel(/^Full access/).click(), { sandbox_mode: "off" }, "Noted in the settings file."],
      // The count is on in a fresh settings file.
      ["daily count", () => page.getByLabel("Send an anonymous daily count").click(), { usage_count: false }, "Dunmir won't send its daily count."],
      ["OpenAI base URL", () => field("OpenAI base URL").fill("http://127.0.0.1:9/v1"), { openai_base_url: "http://127.0.0.1:9/v1" }, "Noted in the settings file."],
      ["theme", () => field("Theme").selectOption("parchment"), { theme: "parchment" }, "Noted in the settings file."],
      ["time of day", () => field("Time of day").selectOption("night"), { time_of_day: "night" }, "Noted in the settings file."],
    ];
    for (const [what, act, patch, says] of cases) {
      log(what);
      const before = saves().length;
      await act();
      // Leaving the field is what saves the text fields.
      await page.getByRole("heading", { name: "SETTINGS" }).click();
      if (patch) {
        const deadline = Date.now() + 10_000;
        while (saves().length === before && Date.now() < deadline) await page.waitForTimeout(50);
        const got = saves().slice(before);
        if (got.length !== 1 || JSON.stringify(got[0]) !== JSON.stringify(patch)) {
          fail(`${what}: sent ${JSON.stringify(got)}, not one save of ${JSON.stringify(patch)}`);
        }
        await toast(says);
      } else {
        await page.locator('[role="alert"]', { hasText: says }).first().waitFor();
        await page.waitForTimeout(300);
        if (saves().length !== before) fail(`${what}: sent ${JSON.stringify(saves().slice(before))}`);
      }
      await run.shot(page, "settings-" + what.replace(/[^a-z]+/gi, "-"));
    }

    log("budget typed back as stored after a refused one");
    {
      const budget = field("Daily budget");
      const refusal = page.locator('[role="alert"]', { hasText: "Type an amount of dollars" });
      const before = saves().length;
      await budget.fill("abc");
      await page.getByRole("heading", { name: "SETTINGS" }).click();
      await refusal.first().waitFor();
      await budget.fill("12.5");
      await page.getByRole("heading", { name: "SETTINGS" }).click();
      await refusal.first().waitFor({ state: "detached", timeout: 10_000 }).catch(() => fail("the stored budget, typed back, is still called wrong"));
      if (saves().length !== before) fail("budget typed back: sent " + JSON.stringify(saves().slice(before)));
    }

    const settingsFile = () => readFileSync(join(run.home, "settings.toml"), "utf8");
    const keyInput = page.getByLabel("Anthropic key", { exact: true });

    log("an empty key");
    {
      const before = sent.filter((r) => r.op === "set_key").length;
      await keyInput.fill("   ");
      await keyInput.press("Enter");
      await page.locator('[role="alert"]', { hasText: "Paste a key first" }).first().waitFor();
      if (sent.filter((r) => r.op === "set_key").length !== before) fail("an empty key was sent");
    }

    log("a refused key");
    await keyInput.fill(BAD_KEY);
    await keyInput.press("Enter");
    await page.locator('[role="alert"], .toast', { hasText: "anthropic didn't accept that key" }).first().waitFor();
    if (!fake.asked.some((a) => a.key === BAD_KEY && a.path === "/v1/models")) fail("the refused key was never checked with the provider");
    if (settingsFile().includes(BAD_KEY)) fail("the refused key was written to settings.toml");
    await run.shot(page, "settings-key-refused");

    log("an accepted key");
    await keyInput.fill(GOOD_KEY);
    await keyInput.press("Enter");
    await toast("Anthropic key checked and saved.");
    // Read as the toast shows, not waited for: the row says so already.
    const keyState = await page.locator(".settings-row", { hasText: "Anthropic (Claude)" }).locator(".settings-state").innerText();
    if (keyState !== "key set") fail(`beside "Anthropic key checked and saved." the row says "${keyState}"`);
    if (settingsFile().includes(BAD_KEY)) fail("the refused key was written to settings.toml");
    await run.shot(page, "settings-key-saved");

    log("the installable page");
    const origin = new URL(address).origin;
    await run.context.grantPermissions(["notifications"], { origin });
    const cdp = await run.context.newCDPSession(page);
    const registrations = [];
    cdp.on("ServiceWorker.workerRegistrationUpdated", (e) => registrations.push(...e.registrations));
    await cdp.send("ServiceWorker.enable");
    await page.evaluate(() => navigator.serviceWorker.ready);
    const manifest = await cdp.send("Page.getAppManifest");
    if (manifest.errors.length > 0) fail("the manifest has errors: " + JSON.stringify(manifest.errors));
    const m = JSON.parse(manifest.data);
    const want = { name: "Dunmir", short_name: "Dunmir", id: "/", start_url: "/", scope: "/", display: "standalone", orientation: "portrait", background_color: "#161512", theme_color: "#161512" };
    for (const [k, v] of Object.entries(want)) if (m[k] !== v) fail(`manifest ${k} is ${JSON.stringify(m[k])}, not ${JSON.stringify(v)}`);
    const head = await page.evaluate(() => ({
      manifest: document.querySelector('link[rel="manifest"]')?.getAttribute("href"),
      touch: document.querySelector('link[rel="apple-touch-icon"]')?.getAttribute("href"),
      theme: document.querySelector('meta[name="theme-color"]')?.getAttribute("content"),
      lang: document.documentElement.lang,
    }));
    if (JSON.stringify(head) !== JSON.stringify({ manifest: "/manifest.webmanifest", touch: "/icons/apple-touch-icon.png", theme: "#161512", lang: "en" })) {
      fail("the head: " + JSON.stringify(head));
    }
    // Each icon is a PNG of the size named (its IHDR width and height).
    const sizes = await page.evaluate(async (icons) => {
      const out = {};
      for (const [src, type] of icons) {
        const r = await fetch(src);
        const b = new DataView(await r.arrayBuffer());
        out[src] = [r.headers.get("content-type"), b.getUint32(16), b.getUint32(20), type];
      }
      return out;
    }, [...m.icons.map((i) => [i.src, i.sizes]), ["/icons/apple-touch-icon.png", "180x180"]]);
    for (const [src, [type, w, h, named]] of Object.entries(sizes)) {
      if (type !== "image/png" || `${w}x${h}` !== named) fail(`${src}: ${type} ${w}x${h}, named ${named}`);
    }
    if ((await page.evaluate(() => caches.keys())).length !== 0) fail("Cache Storage is not empty");
    const id = registrations.find((r) => !r.isDeleted)?.registrationId;
    if (id === undefined) fail("no service worker registration");
    const pushes = [
      [JSON.stringify({ title: "Budget", body: "Raise today's budget?", tag: "p-1", url: "/?panel=petitions" }), ["Budget", "Raise today's budget?", "p-1"]],
      ["not JSON at all", ["Dunmir", "not JSON at all", "vorlen"]],
    ];
    for (const [data, [title, body, tag]] of pushes) {
      await cdp.send("ServiceWorker.deliverPushMessage", { origin, registrationId: id, data });
      await page.waitForFunction(
        async ([t, b, g]) => (await (await navigator.serviceWorker.ready).getNotifications()).some((n) => n.title === t && n.body === b && n.tag === g),
        [title, body, tag],
        { timeout: STEP_MS },
      );
    }
    if ((await page.evaluate(() => caches.keys())).length !== 0) fail("Cache Storage is not empty after the pushes");
    await run.shot(page, "settings-installable");
  } finally {
    await fake.close();
  }
});
