// End to end: the longest chats opened on a phone on a bad link (40 kbit/s,
// 600 ms each way, through tests/fakes/slow_link.mjs), in Chromium at
// 390 × 844.
//
//   node slow_long_chat_e2e.mjs <program> <vorlen_test_cert> <chat seed> <artefact folder>
//
// The Mayor's chat is seeded with 1,800 messages, about 200 KB of `chat`
// answer: three quarters of a minute on the link, far past the page's answer
// limit. The page hears the computer all along as the answer comes in
// pieces, so the phone, reloaded on the bad link, shows the chat's newest
// message on the one WebSocket it opened and keeps that socket for a minute
// left alone, with no failure shown ("Couldn't load this chat…", "Couldn't
// reach your computer…", "bridge closed").

import { spawnSync } from "node:child_process";
import { join } from "node:path";

import { call, CERTUTIL, log, runE2e, STEP_MS, watchRequests } from "./harness.mjs";
import { holdsOneSocket, mayorId, pairedPhone, SQLITE, waitOnPage, watchFailures } from "./slow_phone.mjs";

const MESSAGES = 1_800;
const CHAT_BYTES = [180_000, 240_000];
const BAD_LINK = { kbit: 40, delay: 600 };
const HOLD_MS = 60_000;
// The first load: a snapshot and the chat at 5 kB/s (about 50 s), with room for a busy machine.
const LOAD_MS = 3 * STEP_MS;

await runE2e(
  480_000,
  async (run) => {
    const [certTool, seedProgram] = run.args;
    const { desk, phone, link } = await pairedPhone(run, certTool, {
      beforeStart: async (r) => {
        const seeded = spawnSync(seedProgram, [join(r.home, "vorlen.sqlite"), String(MESSAGES)], { encoding: "utf8" });
        if (seeded.status !== 0) throw new Error("the seed failed: " + seeded.stderr);
      },
    });
    const chat = await call(desk, { op: "chat", agent_id: await mayorId(desk) });
    const bytes = JSON.stringify(chat).length;
    log("the Mayor's chat answer is", bytes, "bytes");
    if (bytes < CHAT_BYTES[0] || bytes > CHAT_BYTES[1]) throw new Error(`the seeded chat is ${bytes} bytes, not about 200 KB`);

    await link.set(BAD_LINK);
    await watchFailures(phone);
    const sockets = [];
    phone.on("websocket", (ws) => {
      sockets.push({ url: ws.url(), at: Date.now() });
      log("phone socket", sockets.length, "opened");
      ws.on("close", () => log("phone socket", sockets.findIndex((s) => s.url === ws.url()) + 1, "closed"));
    });
    const sent = watchRequests(phone);
    const before = await link.stats();
    const reloaded = Date.now();
    await phone.reload();

    await waitOnPage(
      phone,
      "loading the 200 KB chat on the bad link",
      (want) => [...document.querySelectorAll(".chat-scroll li.item .item-text")].some((e) => e.offsetParent !== null && e.textContent === want),
      `message ${MESSAGES}`,
      LOAD_MS,
    );
    const after = await link.stats();
    log(
      "the chat shows its newest message after",
      (Date.now() - reloaded) / 1000,
      "s;",
      after.down - before.down,
      "bytes down; requests",
      JSON.stringify(sent),
    );
    await run.shot(phone, "slow-long-chat-1-loaded");
    if (sockets.length !== 1) throw new Error(`loading the chat on the bad link: the page opened ${sockets.length} sockets`);

    // A minute left alone: the one socket stays.
    await holdsOneSocket(phone, sockets, { ms: HOLD_MS, what: "the page left alone on the bad link", since: reloaded, sent });
    await run.shot(phone, "slow-long-chat-2-held");
    log("one socket for a minute; requests", JSON.stringify(sent), "link", JSON.stringify(await link.stats()));
  },
  {
    args: ["vorlen_test_cert", "chat seed"],
    tools: [
      [CERTUTIL, "libnss3-tools"],
      [SQLITE, "sqlite3"],
    ],
  },
);
