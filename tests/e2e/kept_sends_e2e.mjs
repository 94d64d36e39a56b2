// End to end: a message the person sent is kept by the page from Enter
// until the program says it has that very message, by the key its `say`
// carries and never by its words, in Chromium at 1440 × 900 with the Mayor
// on the rehearsal provider. The page's sockets go through a gate of the
// run's own (the browser's WebSocket routing): it can keep a request from
// the program, or the program's answer from the page, as a link that drops
// it would.
//
//   node kept_sends_e2e.mjs <program> <artefact folder>
//
// 1. Messages of the same words: a photo sent alone that never reaches the
//    program, then another photo alone (both carry the words the program
//    gives a photo sent alone); "Thanks" with a file, then "Thanks" alone.
//    The second of each is stored; the first stays kept as not sent, also
//    after a reload, and is stored nowhere.
// 2. A photo's message that reaches the program while its answer doesn't
//    reach the page: kept as not sent. Its chat ends (`new_chat`); "Send
//    again" uploads nothing and stores nothing: the program answers that it
//    has the message. After a reload it is stored once and kept no more.
// 3. Two messages with a 13 MB photo on their way, one from each of two
//    tabs, when the program stops: one tab is left (it can't be reloaded
//    while its program, which serves it, is away), the other closed. The
//    program starts again and the page is opened: both are kept as not
//    sent, with their words and their photos (the browser kept them), to
//    send again; neither stored. Edit puts the words and the photo back.
// 4. At 1440 × 900 and at a phone's 390 × 844, with the Mayor's answers
//    slowed to 2.5 s:
//    a. A message with a photo kept as not sent is taken back with Edit and
//       the page reloaded before Enter: its words and its photo come back
//       into the field, with no photo to choose again; its Enter stores it
//       once, with its photo.
//    b. The person opens a temporary chat (the page's "temporary chat")
//       while the Mayor still answers, a message with a photo waiting
//       behind; types a message into the temporary chat, and starts a new
//       chat at once. The waiting message is stored once, in an ordinary
//       chat, with its photo and an answer; the temporary chat's message is
//       stored nowhere.
//    c. A message typed into a temporary chat while the program is stopped,
//       whose chat ends (a new chat begun elsewhere) before the page's send
//       of it arrives: stored nowhere, kept as not sent with the reason,
//       also after a reload; "Send again" sends it to the chat open now.
//
// Each part notes what went wrong and the run fails at the end, so a run on
// an older page shows all of it.

import { randomBytes } from "node:crypto";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { call, composer, dismissGuidance, fail, log, runE2e } from "./harness.mjs";
import { CONVERT, keptFileKeys, noisePicture, sql, SQLITE } from "./slow_phone.mjs";

// The words the program gives a photo sent alone.
const ALONE = "Please review these attachments.";
// What the gate answers in the program's stead.
const REFUSED = "the gate kept this from the program";
const LOST = "the gate lost the program's answer";
// Long enough for a page that lets a message go by its words to have done so.
const SETTLE_MS = 3_000;

/**
 * Puts a gate between the pages of `context` and the program. Each rule is
 * { match(req), then: "refuse" | "hold" | "defer" | "lose", once? }:
 * "refuse" answers the page with an error and sends nothing on, "hold"
 * sends nothing and answers nothing, "defer" sends it on once `release()`
 * is called, "lose" sends the request on and answers the page an error in
 * place of the program's answer. Every request the pages send is
 * noted in `sent`, rules or not.
 */
async function gate(context) {
  const g = { rules: [], sent: [], deferred: [] };
  // Sends on what "defer" kept back, in order.
  g.release = () => {
    for (const go of g.deferred.splice(0)) go();
  };
  const parse = (m) => {
    try {
      return JSON.parse(typeof m === "string" ? m : m.toString());
    } catch {
      return null;
    }
  };
  await context.routeWebSocket(/\/ws$/, (ws) => {
    const server = ws.connectToServer();
    const lost = new Set();
    ws.onMessage((m) => {
      const frame = parse(m);
      const req = frame?.req;
      const rule = req ? g.rules.find((r) => r.match(req)) : undefined;
      if (req) g.sent.push(req);
      if (rule?.once) g.rules.splice(g.rules.indexOf(rule), 1);
      if (rule?.then === "refuse") return ws.send(JSON.stringify({ id: frame.id, err: REFUSED }));
      if (rule?.then === "hold") return;
      if (rule?.then === "defer") return void g.deferred.push(() => server.send(m));
      if (rule?.then === "lose") lost.add(frame.id);
      server.send(m);
    });
    server.onMessage((m) => {
      const frame = parse(m);
      if (frame && lost.delete(frame.id)) return ws.send(JSON.stringify({ id: frame.id, err: LOST }));
      ws.send(m);
    });
  });
  return g;
}

const sayWithFiles = (req) => req.op === "say" && req.check !== true && (req.attachments ?? []).length > 0;
const isCheck = (req) => req.op === "say" && req.check === true;

await runE2e(
  420_000,
  async (run) => {
    const files = join(run.work, "files");
    mkdirSync(files, { recursive: true });
    const address = await run.start({ VORLEN_STARTER_MODEL: "rehearsal", VORLEN_REHEARSAL_PAUSE_MS: "300" });
    const page = await run.page();
    const g = await gate(run.context);
    await page.goto(address);
    const box = composer(page);
    await box.waitFor();
    await dismissGuidance(page);
    const snap = await call(page, { op: "snapshot" });
    const mayor = snap.agents.find((a) => a.is_mayor && a.vorlen_id === snap.current_vorlen).id;
    const db = join(run.home, "vorlen.sqlite");
    // The person's stored messages (in any chat, ended or not, or waiting for their turn) that hold `text`.
    const stored = (text) => {
      const like = `'%${text.replaceAll("'", "''")}%'`;
      return Number(sql(db, `SELECT (SELECT count(*) FROM messages WHERE kind='human' AND text LIKE ${like}) + (SELECT count(*) FROM pending_says WHERE text LIKE ${like})`));
    };
    const problems = [];
    const problem = (what) => {
      log("PROBLEM:", what);
      problems.push(what);
    };
    const notice = (p, text) => p.locator(".composer:visible .held-notices li.unsent", { hasText: text });
    const choose = async (p, file) => {
      await p.locator('.composer:visible input[type="file"]').first().setInputFiles(file);
      await p.locator(".chosen-files:visible .chip", { hasText: file.split("/").pop() }).waitFor();
    };
    const send = async (p, words, file) => {
      if (file) await choose(p, file);
      await composer(p).fill(words);
      await composer(p).press("Enter");
      log("sent", JSON.stringify(words), file ? `with ${file.split("/").pop()}` : "alone");
    };
    const until = async (what, test, limitMs = 30_000) => {
      const end = Date.now() + limitMs;
      while (!test()) {
        if (Date.now() > end) return problem(`${what}: not within ${limitMs / 1000} s`);
        await page.waitForTimeout(250);
      }
    };

    // 1. Messages of the same words.
    const pairs = [
      { first: { words: "", file: "IMG_first.jpg" }, next: { words: "", file: "IMG_next.jpg" } },
      { first: { words: "Thanks", file: "thanks.txt" }, next: { words: "Thanks" } },
    ];
    for (const { first, next } of pairs) {
      for (const m of [first, next]) {
        if (!m.file) continue;
        m.path = join(files, m.file);
        if (m.file.endsWith(".jpg")) noisePicture(m.path, 64, m.file.length);
        else writeFileSync(m.path, "with many thanks for the ledger\n");
      }
    }
    for (const { first, next } of pairs) {
      g.rules.push({ match: sayWithFiles, then: "refuse", once: true });
      await send(page, first.words, first.path);
      try {
        await notice(page, first.file).waitFor({ timeout: 30_000 });
      } catch {
        problem(`${first.file}: not kept as not sent after its send failed`);
      }
      const times = () => (next.file ? stored(next.file) : Number(sql(db, "SELECT count(*) FROM messages WHERE kind='human' AND text='Thanks'")));
      await send(page, next.words, next.path);
      await until(`${JSON.stringify(next.words || ALONE)} ${next.file ? "with " + next.file : "alone"} stored`, () => times() === 1);
      await page.waitForTimeout(SETTLE_MS);
      if ((await notice(page, first.file).count()) !== 1) problem(`${first.file}: let go once another message of the same words was stored`);
    }
    await run.shot(page, "kept-sends-1-same-words");
    await page.reload();
    await box.waitFor();
    await page.waitForTimeout(SETTLE_MS);
    for (const { first } of pairs) {
      if ((await notice(page, first.file).count()) !== 1) problem(`${first.file}: not kept after a reload`);
      else if (!(await notice(page, first.file).innerText()).includes(first.words)) problem(`${first.file}: kept without its words`);
      if (stored(first.file) !== 0) problem(`${first.file}: stored, though it never reached the program`);
    }
    for (const { first } of pairs) await notice(page, first.file).getByRole("button", { name: "Cancel" }).click();
    log("messages of the same words: each first one is still kept after a reload");

    // 2. Arrived, its answer lost; its chat ends; sent again.
    const LEDGER = { words: "The ledger of the mill, page four", file: "IMG_ledger.jpg" };
    LEDGER.path = join(files, LEDGER.file);
    noisePicture(LEDGER.path, 64, 4);
    g.rules.push({ match: sayWithFiles, then: "lose", once: true });
    // The page is not to learn of it before "Send again": its checks are refused until then.
    const noCheck = { match: isCheck, then: "refuse" };
    g.rules.push(noCheck);
    await send(page, LEDGER.words, LEDGER.path);
    await notice(page, LEDGER.file).waitFor({ timeout: 30_000 });
    await until("the message whose answer was lost stored", () => stored(LEDGER.words) === 1);
    await call(page, { op: "new_chat", agent_id: mayor });
    log("the Mayor's chat ended");
    // What the page asks as the new chat shows is refused too; the click's own check then passes.
    await page.waitForTimeout(SETTLE_MS);
    g.rules.splice(g.rules.indexOf(noCheck), 1);
    const before = g.sent.length;
    await notice(page, LEDGER.file).getByRole("button", { name: "Send again" }).click();
    try {
      await notice(page, LEDGER.file).waitFor({ state: "detached", timeout: 30_000 });
    } catch {
      problem(`"Send again" of a message the program has left it kept: ${(await notice(page, LEDGER.file).innerText()).replace(/\s+/g, " ")}`);
    }
    const again = g.sent.slice(before).filter((r) => r.op === "attach" || r.op === "say");
    if (again.some((r) => r.op === "attach")) problem(`"Send again" uploaded its photo again`);
    if (again.some((r) => r.op === "say" && r.check !== true)) problem(`"Send again" sent the message again though the program has it`);
    await page.reload();
    await box.waitFor();
    await page.waitForTimeout(SETTLE_MS);
    if (stored(LEDGER.words) !== 1) problem(`the message whose answer was lost is stored ${stored(LEDGER.words)} times`);
    if (Number(sql(db, `SELECT count(*) FROM attachments WHERE name='${LEDGER.file}'`)) !== 1) problem(`${LEDGER.file} is stored more than once`);
    if ((await notice(page, LEDGER.file).count()) !== 0) problem("after a reload the message the program has is kept again");
    await run.shot(page, "kept-sends-2-sent-again");
    log("sent again after its chat ended: stored once, kept no more");

    // 3. A 13 MB photo on its way from each of two tabs when the program stops.
    const tabs = [
      { page, words: "The whole mill from the east", file: "IMG_13MB_east.jpg", leave: "left" },
      { page: await run.context.newPage(), words: "The whole mill from the west", file: "IMG_13MB_west.jpg", leave: "closed" },
    ];
    await tabs[1].page.goto(address);
    await composer(tabs[1].page).waitFor();
    g.rules.push({ match: (req) => req.op === "attach" && String(req.name).startsWith("IMG_13MB"), then: "hold" });
    for (const t of tabs) {
      writeFileSync((t.path = join(files, t.file)), randomBytes(13_000_000));
      await send(t.page, t.words, t.path);
    }
    await until("both photos on their way", () => tabs.every((t) => g.sent.some((r) => r.op === "attach" && r.name === t.file)));
    // The browser has both photos a moment after Enter.
    const bothKept = Date.now() + 30_000;
    while ((await keptFileKeys(page)).length < 2 && Date.now() < bothKept) await page.waitForTimeout(250);
    if ((await keptFileKeys(page)).length < 2) problem(`the browser keeps ${(await keptFileKeys(page)).length} of the two photos on their way`);
    await run.stop();
    log("the program stopped");
    await tabs[0].page.goto("about:blank");
    await tabs[1].page.close();
    g.rules.length = 0;
    await run.start({ VORLEN_STARTER_MODEL: "rehearsal", VORLEN_REHEARSAL_PAUSE_MS: "300" });
    await page.goto(address);
    await box.waitFor();
    await page.waitForTimeout(SETTLE_MS);
    await run.shot(page, "kept-sends-3-after-the-stop");
    for (const t of tabs) {
      const kept = notice(page, t.words);
      if ((await kept.count()) !== 1) {
        problem(`the message of the ${t.leave} tab is not kept: ${JSON.stringify((await page.locator("body").innerText()).slice(-300))}`);
        continue;
      }
      const said = (await kept.innerText()).replace(/\s+/g, " ");
      if (said.includes("chosen again")) problem(`the message of the ${t.leave} tab lost its photo: ${JSON.stringify(said)}`);
      else if ((await kept.getByRole("button", { name: "Send again" }).count()) !== 1) problem(`the message of the ${t.leave} tab offers no "Send again": ${JSON.stringify(said)}`);
      if (stored(t.words) !== 0) problem(`the message of the ${t.leave} tab was stored`);
    }
    if ((await notice(page, tabs[0].words).count()) === 1) {
      await notice(page, tabs[0].words).getByRole("button", { name: "Edit" }).click();
      if ((await box.inputValue()) !== tabs[0].words) problem(`Edit put ${JSON.stringify(await box.inputValue())} in the field`);
      if ((await page.locator(".chosen-files:visible .chip", { hasText: tabs[0].file }).count()) !== 1) problem(`Edit did not put ${tabs[0].file} back among the chosen files`);
      // Emptying the field lets it go.
      await page.locator(".chosen-files:visible .chip", { hasText: tabs[0].file }).getByRole("button").click();
      await box.fill("");
      if ((await page.evaluate(() => localStorage.getItem("dunmir-unsent") ?? "[]")).includes(tabs[0].words)) problem("the message taken back to edit and emptied is still kept");
    }
    if ((await notice(page, tabs[1].words).count()) === 1) await notice(page, tabs[1].words).getByRole("button", { name: "Cancel" }).click();
    await page.waitForTimeout(SETTLE_MS);
    if ((await keptFileKeys(page)).length !== 0) problem("the photos of messages let go are still kept in the browser");
    log("the messages on their way when the program stopped are kept with their words");

    // 4. A message taken back with Edit, and messages and temporary chats, at two widths.
    await run.stop();
    await run.start({ VORLEN_STARTER_MODEL: "rehearsal", VORLEN_REHEARSAL_PAUSE_MS: "2500" });
    const open = async (narrow) => {
      await page.goto(address);
      await box.waitFor();
      await dismissGuidance(page);
      await page.locator(narrow ? "nav.switcher" : "nav.tabs").getByRole("tab", { name: /^CHAT/ }).click();
      await page.locator('.chat-tools:visible button:has-text("new chat")').waitFor();
    };
    // The person's messages holding `text` in ordinary chats, and in temporary ones.
    const inChats = (text) => {
      const like = `'%${text.replaceAll("'", "''")}%'`;
      const temporary = "EXISTS (SELECT 1 FROM conversations c WHERE c.session_id = m.session_id AND c.temporary = 1)";
      return sql(db, `SELECT (SELECT count(*) FROM messages m WHERE kind='human' AND text LIKE ${like} AND NOT ${temporary}) || ' ' || (SELECT count(*) FROM messages m WHERE kind='human' AND text LIKE ${like} AND ${temporary})`);
    };
    const answered = (text) =>
      Number(sql(db, `SELECT count(*) FROM messages h JOIN messages a ON a.session_id = h.session_id AND a.id > h.id AND a.kind <> 'human' WHERE h.kind='human' AND h.text LIKE '%${text}%'`)) > 0;
    const temporaryOpen = () => Number(sql(db, `SELECT count(*) FROM conversations WHERE temporary = 1 AND agent_id = ${mayor}`)) > 0;
    // The page's own "temporary chat", under "more…" (its pane may be open already).
    const openTemporary = async () => {
      const button = page.locator('.tool-pane:visible button:has-text("temporary chat")');
      if ((await button.count()) === 0) await page.locator('.chat-tools:visible button:has-text("more…")').click();
      await button.click();
    };
    const kept = () => page.evaluate(() => localStorage.getItem("dunmir-unsent") ?? "[]");
    for (const size of [
      { width: 1440, height: 900 },
      { width: 390, height: 844 },
    ]) {
      const narrow = size.width < 600;
      const at = `at ${size.width} px`;
      await page.setViewportSize(size);
      await open(narrow);

      // a. Taken back with Edit, the page reloaded before Enter.
      const hay = { words: `Count the hay bales ${size.width}`, file: `IMG_hay_${size.width}.jpg` };
      hay.path = join(files, hay.file);
      noisePicture(hay.path, 64, size.width);
      g.rules.push({ match: (req) => req.op === "attach" && req.name === hay.file, then: "refuse", once: true });
      await send(page, hay.words, hay.path);
      await notice(page, hay.file).waitFor({ timeout: 30_000 });
      await notice(page, hay.file).getByRole("button", { name: "Edit" }).click();
      if ((await box.inputValue()) !== hay.words) problem(`${at}: Edit put ${JSON.stringify(await box.inputValue())} in the field`);
      await page.reload();
      await box.waitFor();
      const back = Date.now() + 30_000;
      while ((await box.inputValue()) !== hay.words && Date.now() < back) await page.waitForTimeout(250);
      if ((await box.inputValue()) !== hay.words) problem(`${at}: after a reload the field holds ${JSON.stringify(await box.inputValue())}, not the words taken back to edit`);
      const photoBack = page.locator(".chosen-files:visible .chip", { hasText: hay.file });
      const photoBy = Date.now() + 30_000;
      while ((await photoBack.count()) !== 1 && Date.now() < photoBy) await page.waitForTimeout(250);
      if ((await photoBack.count()) !== 1) problem(`${at}: after a reload the field doesn't hold ${hay.file} again`);
      const chooseAgain = page.locator(".composer:visible .held-notices li.editing", { hasText: hay.file });
      if ((await chooseAgain.count()) !== 0) problem(`${at}: after a reload a notice asks for ${hay.file} to be chosen again`);
      if (!(await kept()).includes(hay.words)) problem(`${at}: the message taken back to edit is not in dunmir-unsent`);
      await run.shot(page, `kept-sends-4a-edited-after-a-reload-${size.width}`);
      await composer(page).press("Enter");
      await until(`${at}: the edited message stored`, () => stored(hay.words) === 1);
      await page.waitForTimeout(SETTLE_MS);
      if (stored(hay.words) !== 1) problem(`${at}: the edited message is stored ${stored(hay.words)} times`);
      if (Number(sql(db, `SELECT count(*) FROM attachments WHERE name='${hay.file}'`)) !== 1) problem(`${at}: ${hay.file} is not stored once`);
      if ((await kept()).includes(hay.words)) problem(`${at}: the message sent is still kept`);
      log(at, "a message taken back to edit came back after a reload and was stored once with its photo");

      // b. A temporary chat opened while the Mayor still answers, a photo's message waiting behind.
      const first = `The long account of the harvest ${size.width}`;
      const behind = { words: `The photo of the barn roof ${size.width}`, file: `IMG_barn_${size.width}.jpg` };
      behind.path = join(files, behind.file);
      noisePicture(behind.path, 64, size.width + 1);
      const last = `Words for the temporary chat alone ${size.width}`;
      await send(page, first);
      await send(page, behind.words, behind.path);
      await until(`${at}: the photo's message accepted`, () => stored(behind.words) === 1);
      await openTemporary();
      await until(`${at}: the temporary chat open`, temporaryOpen);
      await send(page, last);
      await page.locator('.chat-tools:visible button:has-text("new chat")').click();
      await until(`${at}: the temporary chat closed`, () => !temporaryOpen());
      await until(`${at}: the waiting photo's message answered`, () => answered(behind.words), 60_000);
      await page.waitForTimeout(SETTLE_MS);
      for (const words of [first, behind.words]) {
        const where = inChats(words);
        if (where !== "1 0") problem(`${at}: ${JSON.stringify(words)} is in ordinary and temporary chats ${where} times, not once in an ordinary one`);
        if (!answered(words)) problem(`${at}: ${JSON.stringify(words)} has no answer in its chat`);
      }
      if (Number(sql(db, `SELECT count(*) FROM attachments WHERE name='${behind.file}'`)) !== 1) problem(`${at}: ${behind.file} is not stored once`);
      if (stored(last) !== 0) problem(`${at}: the temporary chat's last words are stored after it closed`);
      // Refused because its chat closed before it arrived: the person may cancel it.
      if ((await notice(page, last).count()) === 1) await notice(page, last).getByRole("button", { name: "Cancel" }).click();
      await run.shot(page, `kept-sends-4b-after-the-temporary-chat-${size.width}`);
      log(at, "the waiting message stayed in an ordinary chat; the temporary chat's words went with it");

      // c. Typed into a temporary chat while the program is stopped; the chat ends before it arrives.
      const stopped = `Typed while the program was away ${size.width}`;
      await openTemporary();
      await until(`${at}: the second temporary chat open`, temporaryOpen);
      await run.stop();
      log(at, "the program stopped");
      g.rules.push({ match: (req) => req.op === "say" && req.check !== true && String(req.text).includes(stopped), then: "defer", once: true });
      await send(page, stopped);
      await run.start({ VORLEN_STARTER_MODEL: "rehearsal", VORLEN_REHEARSAL_PAUSE_MS: "2500" });
      await until(`${at}: the page's send of it, after the start`, () => g.deferred.length === 1, 60_000);
      // The chat ends elsewhere (another device's "new chat") before the page's send arrives.
      await call(page, { op: "new_chat", agent_id: mayor });
      g.release();
      try {
        await notice(page, stopped).waitFor({ timeout: 30_000 });
      } catch {
        problem(`${at}: the message whose chat ended is not kept as not sent`);
      }
      await page.waitForTimeout(SETTLE_MS);
      if (stored(stopped) !== 0) problem(`${at}: the message typed into the temporary chat is stored (${inChats(stopped)}) though its chat ended`);
      const said = (await notice(page, stopped).innerText().catch(() => "")).replace(/\s+/g, " ");
      if (!said.includes("has ended")) problem(`${at}: the kept message doesn't say its chat ended: ${JSON.stringify(said)}`);
      await run.shot(page, `kept-sends-4c-its-chat-ended-${size.width}`);
      await open(narrow);
      await page.waitForTimeout(SETTLE_MS);
      if ((await notice(page, stopped).count()) !== 1) problem(`${at}: the message whose chat ended is not kept after a reload`);
      else {
        await notice(page, stopped).getByRole("button", { name: "Send again" }).click();
        await until(`${at}: sent again to the chat open now`, () => inChats(stopped) === "1 0");
      }
      log(at, "the message typed while the program was away was kept for the person, then sent again to the chat open now");
    }
    if (problems.length > 0) fail(problems.join("\n"));
  },
  {
    tools: [
      [SQLITE, "sqlite3"],
      [CONVERT, "imagemagick"],
    ],
  },
);
