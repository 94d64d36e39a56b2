// End to end: the real program without a window, on a fresh data folder,
// driven through its interface in Debian's Chromium.
//
//   node chat_e2e.mjs <program> <artefact folder>
//
// 1. "hello" to the Mayor: the rehearsal answer streams into the chat
//    ("writing…") and then stands as the Mayor's chat item.
// 2. "Write a 200-word post about the Bevy engine" with the starter agents:
//    the errand passes from the Mayor to its neighbours and back (the
//    program's ribbon events, and the "to @" and "from @" items in the
//    Mayor's chat) until the Mayor answers with the post. The chat's search
//    finds it by a phrase cut at both ends and refuses a text too long.
//
// Screenshots of each step are kept in the artefact folder. Start-up,
// browser, limits and the failure without Chromium come from harness.mjs.

import { call, composer, dismissGuidance, log, runE2e, say, STEP_MS } from "./harness.mjs";

const WHOLE_RUN_MS = 240_000;
const ERRAND_MS = 150_000;
const POST = "Write a 200-word post about the Bevy engine";
const ENV = {
  VORLEN_STARTERS: "1",
  VORLEN_STARTER_MODEL: "rehearsal",
  // Long enough pauses that the streamed answer is there to be seen.
  VORLEN_REHEARSAL_PAUSE_MS: "2500",
};

await runE2e(WHOLE_RUN_MS, async (run) => {
  try {
    const address = await run.start(ENV);
    log("program at", address);

    const page = await run.page({ env: { TZ: "Asia/Kolkata" } });
    if ((await page.evaluate(() => new Date().getTimezoneOffset())) !== -330) throw new Error("the browser did not take its zone");

    // What the page showed and what the program announced, recorded from
    // inside the page: every text the streaming reply showed, and every
    // ribbon event on a second bridge socket of its own.
    await page.addInitScript(() => {
      const w = window;
      w.__e2e = { streams: [], ribbons: [], toasts: [] };
      const watch = () => {
        new MutationObserver(() => {
          for (const el of document.querySelectorAll(".streaming .item-text")) {
            const t = el.textContent ?? "";
            if (t && w.__e2e.streams[w.__e2e.streams.length - 1] !== t) w.__e2e.streams.push(t);
          }
          for (const el of document.querySelectorAll(".toast")) {
            const t = el.textContent ?? "";
            if (t && w.__e2e.toasts[w.__e2e.toasts.length - 1] !== t) w.__e2e.toasts.push(t);
          }
        }).observe(document.body, { subtree: true, childList: true, characterData: true });
        const ws = new WebSocket(`ws://${location.host}/ws`);
        ws.onmessage = (m) => {
          try {
            const f = JSON.parse(String(m.data));
            if (f.event && f.event.type === "ribbon") w.__e2e.ribbons.push(f.event);
          } catch {
            // not a frame of ours
          }
        };
      };
      if (document.body) watch();
      else document.addEventListener("DOMContentLoaded", watch);
    });

    await page.goto(address);
    await composer(page).waitFor();
    await dismissGuidance(page);
    await run.shot(page, "1-village-open");

    // Step 1: hello to the Mayor.
    await say(page, "hello");
    await page.locator(".streaming .item-text:visible").first().waitFor({ timeout: STEP_MS });
    await run.shot(page, "2-hello-streaming");
    const answer = page.locator('li.item[data-kind="text"] .item-text:visible').first();
    await answer.waitFor({ timeout: STEP_MS });
    await page.locator(".streaming:visible").waitFor({ state: "detached", timeout: STEP_MS });
    const answerText = (await answer.textContent()) ?? "";
    const streams = await page.evaluate(() => window.__e2e.streams);
    log("streamed", streams.length, "texts; answer:", JSON.stringify(answerText.slice(0, 80)));
    if (streams.length === 0) throw new Error("no streamed text was shown");
    const lastStream = streams[streams.length - 1];
    if (!answerText.startsWith(lastStream.trim().slice(0, 20))) {
      throw new Error(`the chat item ${JSON.stringify(answerText)} is not the streamed answer ${JSON.stringify(lastStream)}`);
    }
    const human = await page.locator('li.item[data-kind="human"] .item-text:visible').first().textContent();
    if (human !== "hello") throw new Error(`the human's item reads ${JSON.stringify(human)}`);
    await run.shot(page, "3-hello-answered");

    // Step 2: the errand through the starter agents.
    await say(page, POST);
    await page.locator('li.item[data-kind="to"]:visible').first().waitFor({ timeout: ERRAND_MS });
    await run.shot(page, "4-errand-asked");
    const post = page.locator('li.item[data-kind="text"] .item-text:visible', { hasText: "Here is your post" }).first();
    await post.waitFor({ timeout: ERRAND_MS });
    await run.shot(page, "5-errand-answered");

    const labels = await page.locator('li.item[data-kind="to"] .item-label:visible, li.item[data-kind="from"] .item-label:visible').allTextContents();
    log("exchanges:", labels.join(" | "));
    const ribbons = await page.evaluate(() => window.__e2e.ribbons);
    log("ribbons:", ribbons.map((r) => `${r.from}->${r.to} ${r.kind}`).join(", "));
    const asks = ribbons.filter((r) => r.kind === "ask").length;
    const replies = ribbons.filter((r) => r.kind === "reply").length;
    if (asks < 1 || replies < 1) throw new Error(`the errand's ribbons were not seen (asks ${asks}, replies ${replies})`);
    if (!labels.some((l) => l.startsWith("to @")) || !labels.some((l) => l.startsWith("from @"))) {
      throw new Error("the Mayor's chat shows no exchange with its neighbours");
    }
    const postText = (await post.textContent()) ?? "";
    if (!postText.includes("Bevy")) throw new Error("the post does not mention Bevy: " + postText.slice(0, 200));
    log("the Mayor answered:", JSON.stringify(postText.slice(0, 100)));

    // The chat's search across every chat: a phrase cut at both ends finds
    // the post; a text too long to search is refused in words, and the last
    // search's hits do not stay beside the refusal as if they answered it.
    await page.locator("button:visible", { hasText: /^more/ }).first().click();
    await page.locator("button:visible", { hasText: /^search$/ }).first().click();
    const box = page.locator('input[placeholder="Search every chat and the library"]');
    await box.fill("evy engin");
    await box.press("Enter");
    await page.locator("ul.hits li").first().waitFor({ timeout: STEP_MS });
    await box.fill("harvest moon ".repeat(5_000));
    await box.press("Enter");
    await page.locator(".error-tip", { hasText: "the search text is too long" }).waitFor({ timeout: STEP_MS });
    if ((await page.locator("ul.hits li").count()) !== 0) throw new Error("the last search's hits stayed beside the refusal");
    await run.shot(page, "5b-search-refused");

    // The facts the neighbour filed, on the library's board: filed when the
    // person's clock says (the browser runs five and a half hours from the
    // program's UTC stamps), not as the stored stamp.
    await page.locator('nav.menubar button:has-text("VIEW")').first().click();
    await page.locator('[role="menuitem"]:visible', { hasText: "The library" }).click();
    const note = page.locator(".notes-list li").first();
    await note.waitFor({ timeout: STEP_MS });
    const filed = (await call(page, { op: "library", query: "" }))[0]?.created_at;
    const local = await page.evaluate((iso) => new Date(iso).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" }), filed);
    const shownWhen = (await note.locator(".note-head .hint").textContent()) ?? "";
    if (!filed || shownWhen.includes(filed) || !shownWhen.includes(local)) {
      throw new Error(`the library's note reads ${JSON.stringify(shownWhen)} for a note filed at ${filed} (${local} here)`);
    }
    await run.shot(page, "5c-library");
    await page.locator('[role="tab"]:visible', { hasText: /^CHAT/ }).first().click();
    await composer(page).waitFor();

    // Step 3: the program restarts on the same folder and port; the page
    // reconnects by itself, reloads, and works with the new run.
    await run.stop();
    log("program stopped");
    const again = await run.start(ENV);
    log("program again at", again);
    await page.waitForTimeout(5_000);
    const before = await page.locator('li.item[data-kind="text"] .item-text').count();
    await say(page, "hello again");
    await page
      .locator('li.item[data-kind="human"] .item-text:visible', { hasText: "hello again" })
      .first()
      .waitFor({ timeout: STEP_MS });
    await page.waitForFunction(
      (n) => document.querySelectorAll('li.item[data-kind="text"] .item-text').length > n,
      before,
      { timeout: STEP_MS },
    );
    await run.shot(page, "6-after-restart");
    log("answered after the restart");
  } catch (err) {
    // The toasts the page showed tell what it was told.
    const toasts = await run.context?.pages()[0]?.evaluate(() => window.__e2e?.toasts ?? []).catch(() => []);
    if (toasts?.length) console.error("toasts shown:", toasts.join(" | "));
    throw err;
  }
});
