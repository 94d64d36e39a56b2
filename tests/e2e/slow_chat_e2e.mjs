// End to end: a long chat opened on a phone on a poor link (64 kbit/s,
// 400 ms each way, through tests/fakes/slow_link.mjs), in Chromium at
// 390 × 844.
//
//   node slow_chat_e2e.mjs <program> <vorlen_test_cert> <chat seed> <artefact folder>
//
// The Mayor's chat is seeded until its `chat` answer is about 81 KB; the
// phone, paired while the link was open, reloads on the poor link. Its
// answers take longer than the page's answer limit to come in, but they do
// come: the chat's newest message must show, and the page must keep the
// one WebSocket it opened for two minutes left alone (counted by the page's
// own sockets), with no failure shown ("Couldn't load this chat…",
// "Couldn't reach your computer…", "bridge closed").

import { spawnSync } from "node:child_process";
import { join } from "node:path";

import { call, CERTUTIL, log, runE2e, STEP_MS, watchRequests } from "./harness.mjs";
import { holdsOneSocket, mayorId, pairedPhone, SQLITE, waitOnPage, watchFailures } from "./slow_phone.mjs";

// "message 1" … as the seed writes them: about 81 KB of `chat` answer.
const MESSAGES = 720;
const CHAT_BYTES = [70_000, 95_000];
const HOLD_MS = 120_000;
// The first load: a snapshot and the chat at 8 kB/s, with room for a busy machine.
const LOAD_MS = 2 * STEP_MS;

await runE2e(
  420_000,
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
    if (bytes < CHAT_BYTES[0] || bytes > CHAT_BYTES[1]) throw new Error(`the seeded chat is ${bytes} bytes, not about 81 KB`);

    await link.set("poor");
    await watchFailures(phone);
    const sockets = [];
    phone.on("websocket", (ws) => {
      sockets.push({ url: ws.url(), at: Date.now() });
      log("phone socket", sockets.length, "opened");
      ws.on("close", () => log("phone socket", sockets.findIndex((s) => s.url === ws.url()) + 1, "closed"));
    });
    const sent = watchRequests(phone);
    const reloaded = Date.now();
    await phone.reload();

    // The chat's newest message, as it comes over the poor link.
    await waitOnPage(
      phone,
      "loading the 81 KB chat on the poor link",
      (want) => [...document.querySelectorAll(".chat-scroll li.item .item-text")].some((e) => e.offsetParent !== null && e.textContent === want),
      `message ${MESSAGES}`,
      LOAD_MS,
    );
    log("the chat shows its newest message after", (Date.now() - reloaded) / 1000, "s; requests", JSON.stringify(sent));
    await run.shot(phone, "slow-chat-1-loaded");
    if (sockets.length !== 1) throw new Error(`loading the chat on the poor link: the page opened ${sockets.length} sockets`);

    // Two minutes left alone: the one socket stays.
    await holdsOneSocket(phone, sockets, { ms: HOLD_MS, what: "the page left alone on the poor link", since: reloaded, sent });
    await run.shot(phone, "slow-chat-2-held");
    log("one socket for two minutes; requests", JSON.stringify(sent), "link", JSON.stringify(await link.stats()));
  },
  {
    args: ["vorlen_test_cert", "chat seed"],
    tools: [
      [CERTUTIL, "libnss3-tools"],
      [SQLITE, "sqlite3"],
    ],
  },
);
