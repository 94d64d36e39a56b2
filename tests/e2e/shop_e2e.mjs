// End to end: the shop over the village view in the real program.
//
//   node shop_e2e.mjs <program> <artefact folder>
//
// A fresh village's stores are empty, so the shop starts folded ("SHOP ›");
// unfolded, it is remembered. A catalogue button sends its one operation
// (read on the page's socket) and toasts the answer as it comes, error or
// not; a second click while it is in flight sends nothing more. A trade link
// handed in before the Meeting Hall stands is answered with the toast that
// says so, and trading, which needs the hall, polls nothing. "A picture" of
// the drawn village is saved as a PNG in the user's Downloads (else home).

import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";

import { call, log, openVillage, runE2e } from "./harness.mjs";

const WHOLE_RUN_MS = 150_000;
const NO_HALL = "Someone sent you a trade. Trading opens once your Meeting Hall stands: build it from the shop.";
const POLLS = ["trading", "visit_requests", "guestbook", "live_host", "live_visit"];

/**
 * What `page` sends and receives on its sockets: the requests in order, each
 * with its frame's id, and the answers by id.
 */
function watchSocket(page) {
  const sent = [];
  const answers = new Map();
  const read = (f) => {
    try {
      return JSON.parse(typeof f.payload === "string" ? f.payload : f.payload.toString());
    } catch {
      return null;
    }
  };
  page.on("websocket", (ws) => {
    ws.on("framesent", (f) => {
      const m = read(f);
      if (m && m.req) sent.push({ ...m.req, id: m.id });
    });
    ws.on("framereceived", (f) => {
      const m = read(f);
      if (m && m.id !== undefined && ("ok" in m || "err" in m)) answers.set(m.id, m);
    });
  });
  return { sent, answers };
}

async function toastSays(page, text) {
  await page.locator(".toast", { hasText: text }).first().waitFor({ timeout: 10_000 });
}

await runE2e(WHOLE_RUN_MS, async (run) => {
  const address = await run.start({ VORLEN_STARTER_MODEL: "rehearsal" });
  log("program at", address);
  const page = await openVillage(run, address);
  const { sent, answers } = watchSocket(page);
  await page.reload();
  await page.getByRole("button", { name: "VILLAGE", exact: true }).first().click();
  await page.locator(".shop").first().waitFor();

  // Empty stores: folded, until unfolded by hand; the choice is remembered.
  const snap = await call(page, { op: "snapshot" });
  const stocked = (snap.stock ?? []).some((r) => Object.entries(r).some(([k, n]) => k !== "vorlen_id" && typeof n === "number" && n > 0));
  if (!stocked) {
    await page.getByRole("button", { name: "SHOP ›" }).click();
  }
  await page.locator("aside.shop").waitFor();
  const kept = await page.evaluate(() => localStorage.getItem("dunmir-shop"));
  if (!stocked && kept !== "open") throw new Error("the unfolded shop was remembered as " + kept);
  await run.shot(page, "shop-1-unfolded");

  // A catalogue entry's button, clicked twice: one operation, its answer as the toast.
  const entry = page.locator(".shop-catalogue li").filter({ has: page.locator("button:not([disabled])") }).first();
  if ((await entry.count()) === 0) throw new Error("the catalogue offers nothing");
  const thing = await entry.getAttribute("data-thing");
  const button = entry.locator("button").first();
  const before = sent.length;
  await button.dblclick();
  await page.locator(".toast").first().waitFor({ timeout: 10_000 });
  const ops = sent.slice(before).filter((r) => r.op === "make" || r.op === "choose_construction");
  if (ops.length !== 1 || (ops[0].kind ?? ops[0].thing) !== thing) throw new Error("a double click on " + thing + " sent " + JSON.stringify(ops));
  const answer = answers.get(ops[0].id);
  const toast = (await page.locator(".toast").first().textContent()) ?? "";
  if (answer && "err" in answer && !toast.includes(answer.err)) throw new Error(`the answer ${answer.err} shows as ${toast}`);
  log(ops[0].op, thing, "answered", JSON.stringify(answer), "toast", toast);
  await run.shot(page, "shop-2-catalogue");

  // A trade link before the Meeting Hall stands.
  await page.evaluate(() =>
    window.dispatchEvent(new CustomEvent("vorlen-link", { detail: { url: "https://dunmir.invalid/t#code=DUNM-FR-AB12&give=hay:3&want=wool:1" } })),
  );
  await toastSays(page, NO_HALL);
  if ((await page.locator(".shop-trading").count()) !== 0) throw new Error("trading shows without a Meeting Hall");

  // A picture with no village drawn.
  await page.getByRole("button", { name: "A picture" }).click();
  await toastSays(page, "to Downloads.");
  const saved = (await page.locator(".toast", { hasText: "to Downloads." }).first().textContent()).match(/Saved (\S+) to Downloads\./)?.[1];
  const where = [join(run.userHome, "Downloads", saved ?? ""), join(run.userHome, saved ?? "")].find((p) => saved && existsSync(p));
  if (!where) throw new Error("the saved picture is in neither Downloads nor the home folder");
  if (!readFileSync(where).subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]))) throw new Error(where + " is no PNG");
  await run.shot(page, "shop-3-picture");

  const polled = sent.filter((r) => POLLS.includes(r.op));
  if (polled.length) throw new Error("polled without trading: " + JSON.stringify(polled));
});
