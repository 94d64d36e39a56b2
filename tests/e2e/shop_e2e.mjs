// End to end: the shop over the village view in the real program.
//
//   node shop_e2e.mjs <program> <village_fixture> <cloud stand-in> <artefact folder>
//
// First on the large realm of village_fixture (stores filled, a Meeting
// Hall, a project with its site placed) with the cloud service's stand-in:
// the shop opens by itself at 1440 × 900 with the stores' counts and the
// snapshot's prices; a catalogue button, contributing and feeding a flock
// each send their one operation (read on the page's socket) and toast its
// answer; trading unfolds, polls no faster than its intervals and stops
// when folded; a trade link handed in waits in the shop until it is sent.
// "A picture" and the 8-second clip are saved into the user's Downloads.
//
// Then on a fresh village whose HOME lies under a plain file, so that
// `save_share` fails even as root: the shop starts folded, a trade link
// before the Meeting Hall is told so, and the picture and the clip arrive
// as the browser's downloads named "Dunmir-<name>-<time>".

import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { call, composer, dismissGuidance, firstAddress, log, Run, runE2e, STEP_MS, watchWorkLines } from "./harness.mjs";

// A hang guard, not a speed goal: on a shared, busy machine a whole run has
// taken 175 s, and past 300 s on two cores shared with a second suite while
// the other cores ran suites too, so the guard stays well above that and
// below ctest's limit.
const WHOLE_RUN_MS = 600_000;
const SOFTWARE_GL = ["--use-angle=swiftshader", "--enable-unsafe-swiftshader"];
const NO_HALL = "Someone sent you a trade. Trading opens once your Meeting Hall stands: build it from the shop.";
// The shortest time between two polls of a kind, by operation.
const POLL_MS = { trading: 20_000, visit_requests: 15_000, guestbook: 15_000, live_host: 3_000, live_visit: 3_000 };
const POLLS = Object.keys(POLL_MS);
const PNG_MAGIC = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
const DOWNLOAD_NAME = /^Dunmir-[A-Za-z0-9-]+-\d{4}-\d{2}-\d{2}-\d{2}-\d{2}-\d{2}\.(png|webm|mp4)$/;

/**
 * What `page` sends and receives on its sockets: the requests in order, each
 * with its frame's id and the time it left, and the answers by id.
 */
function watchSocket(page) {
  const sent = [];
  const answers = new Map();
  const parse = (text) => {
    try {
      return JSON.parse(text);
    } catch {
      return null;
    }
  };
  const text = (f) => (typeof f.payload === "string" ? f.payload : f.payload.toString());
  page.on("websocket", (ws) => {
    // A large message comes in pieces, each led by a line: joined here as the page joins them.
    let joining = "";
    ws.on("framesent", (f) => {
      const m = parse(text(f));
      if (m && m.req) sent.push({ ...m.req, id: m.id, at: Date.now() });
    });
    ws.on("framereceived", (f) => {
      let t = text(f);
      if (t.startsWith('{"piece":')) {
        const nl = t.indexOf("\n");
        joining += t.slice(nl + 1);
        if (!parse(t.slice(0, nl))?.last) return;
        t = joining;
        joining = "";
      }
      const m = parse(t);
      if (m && m.id !== undefined && ("ok" in m || "err" in m)) answers.set(m.id, m);
    });
  });
  return { sent, answers };
}

const toast = (page, text) => page.locator(".toast", { hasText: text }).first();

/** Clicks `button` twice at once; the one request of `op` it sent, and its answer. */
async function oneOperation(page, socket, button, op, timeout = 15_000) {
  const before = socket.sent.length;
  await button.dblclick();
  const until = Date.now() + timeout;
  let req = null;
  while (Date.now() < until) {
    const mine = socket.sent.slice(before).filter((r) => r.op === op);
    if (mine.length > 1) throw new Error(`a double click sent ${op} ${mine.length} times`);
    req = mine[0] ?? null;
    if (req && socket.answers.has(req.id)) break;
    await page.waitForTimeout(100);
  }
  if (!req || !socket.answers.has(req.id)) throw new Error(`no answer to ${op}`);
  // Late frames of the second click would show here.
  await page.waitForTimeout(300);
  const all = socket.sent.slice(before).filter((r) => r.op === op);
  if (all.length !== 1) throw new Error(`a double click sent ${op} ${all.length} times`);
  return { req, answer: socket.answers.get(req.id) };
}

/** Waits for the toast of `answer`: its error as it stands, else `text`. */
async function toastOf(page, answer, text) {
  const want = "err" in answer ? answer.err : text;
  await toast(page, want).waitFor({ timeout: STEP_MS });
  log("toast:", want);
}

/** The counts the stores section shows, by good. */
const shownStores = (page) =>
  page.$$eval(".shop-stores li[data-good]", (lis) => Object.fromEntries(lis.map((li) => [li.dataset.good, Number(li.querySelector("b")?.textContent)])));

/** The stores of the settlement shown, as the snapshot has them, for `goods`. */
async function storesOf(page, goods) {
  const snap = await call(page, { op: "snapshot" });
  const row = snap.stock.find((r) => r.vorlen_id === snap.current_vorlen);
  return Object.fromEntries(goods.map((g) => [g, row[g] ?? 0]));
}

/** The shop's counts equal the snapshot's (the stores may move while both are read: a few tries). */
async function storesMatch(page, goods) {
  let shown;
  let want;
  for (let i = 0; i < 6; i++) {
    want = await storesOf(page, goods);
    shown = await shownStores(page);
    if (goods.every((g) => shown[g] === want[g])) return want;
    await page.waitForTimeout(700);
  }
  throw new Error(`the stores show ${JSON.stringify(shown)}, the snapshot holds ${JSON.stringify(want)}`);
}

/** The PNG's width from its header, and whether Chromium draws it with more than a few colours. */
async function checkPicture(page, bytes, what) {
  if (!bytes.subarray(0, 8).equals(PNG_MAGIC)) throw new Error(what + " is no PNG");
  const width = bytes.readUInt32BE(16);
  const height = bytes.readUInt32BE(20);
  if (width < 100 || width > 2400) throw new Error(`${what} is ${width} wide`);
  const colours = await page.evaluate(async (b64) => {
    const blob = await (await fetch("data:image/png;base64," + b64)).blob();
    const img = await createImageBitmap(blob);
    const c = new OffscreenCanvas(img.width, img.height);
    const g = c.getContext("2d");
    g.drawImage(img, 0, 0);
    const seen = new Set();
    for (let y = 0; y < img.height; y += Math.max(1, Math.floor(img.height / 40))) {
      for (let x = 0; x < img.width; x += Math.max(1, Math.floor(img.width / 40))) {
        const [r, gg, bb] = g.getImageData(x, y, 1, 1).data;
        seen.add(`${r >> 3},${gg >> 3},${bb >> 3}`);
      }
    }
    return seen.size;
  }, bytes.toString("base64"));
  if (colours < 10) throw new Error(`${what} is blank: ${colours} colours`);
  log(what, `${width} × ${height},`, colours, "colours");
}

/** A WebM or MP4 of 8 seconds, as Chromium plays it. */
async function checkClip(page, bytes, ext, what) {
  const webm = bytes.subarray(0, 4).equals(Buffer.from([0x1a, 0x45, 0xdf, 0xa3]));
  const mp4 = bytes.subarray(4, 8).toString("latin1") === "ftyp";
  if (!((ext === "webm" && webm) || (ext === "mp4" && mp4))) throw new Error(`${what} is no ${ext}`);
  const seconds = await page.evaluate(
    async ([b64, type]) => {
      const blob = await (await fetch(`data:${type};base64,` + b64)).blob();
      const v = document.createElement("video");
      v.muted = true;
      v.src = URL.createObjectURL(blob);
      await new Promise((res, rej) => {
        v.onloadedmetadata = res;
        v.onerror = () => rej(new Error("the clip does not play"));
      });
      // A recorded WebM tells its length only once played to the end.
      if (!Number.isFinite(v.duration)) {
        await new Promise((res) => {
          v.ondurationchange = () => Number.isFinite(v.duration) && res();
          v.currentTime = 1e9;
        });
      }
      return v.duration;
    },
    [bytes.toString("base64"), ext === "webm" ? "video/webm" : "video/mp4"],
  );
  // The frames' times are taken from the turn's start to its end, however
  // slowly the view draws: the clip lasts its 8 seconds to a frame.
  if (!(seconds > 7.95 && seconds < 8.05)) throw new Error(`${what} lasts ${seconds} s`);
  log(what, ext, `${bytes.length} bytes,`, seconds.toFixed(1), "s");
}

/** The file of a "Saved … to Downloads." toast, from the user's Downloads folder. */
async function savedFile(page, run, timeout, ext) {
  // By its kind of file: the last capture's toast may still be showing.
  const t = toast(page, new RegExp(`Saved \\S+\\.${ext} to Downloads\\.`));
  await t.waitFor({ timeout });
  const name = (await t.textContent()).match(/Saved (\S+) to Downloads\./)?.[1];
  const where = join(run.userHome, "Downloads", name ?? "");
  if (!name || !existsSync(where)) throw new Error(`the saved ${name} is not in Downloads`);
  return { name, bytes: readFileSync(where) };
}

/** Opens `address` in a fresh browser at `viewport`, watching its socket. */
async function openPage(run, address, viewport) {
  if (run.context) {
    await run.context.close();
    run.context = null;
  }
  const page = await run.page({ viewport, args: SOFTWARE_GL });
  const socket = watchSocket(page);
  await page.goto(address);
  await composer(page).waitFor();
  await dismissGuidance(page);
  await page.getByRole("tab", { name: "VILLAGE", exact: true }).first().click();
  return { page, socket };
}

await runE2e(
  WHOLE_RUN_MS,
  async (run) => {
    const [fixtureProgram, cloudProgram] = run.args;
    const cloud = await firstAddress(run.helper(cloudProgram), /(http:\/\/127\.0\.0\.1:\d+)/, "the cloud stand-in", () => run.output);
    const control = async (path, body) => (await fetch(cloud + path, { method: "POST", body: JSON.stringify(body) })).json();
    await control("/control/village", { id: "f-1", name: "Brookmere", code: "BROOK-7" });
    await control("/control/village", { id: "f-2", name: "Linkton", code: "DUNM-FR-LINK7" });

    // ---- the large realm ---------------------------------------------------------
    const home = await run.makeHome(`[cloud]\nurl = "${cloud}/"\n`);
    // The user's Downloads folder, named as the desktop names it.
    mkdirSync(join(run.userHome, "Downloads"), { recursive: true });
    mkdirSync(join(run.work, "config"), { recursive: true });
    writeFileSync(join(run.work, "config", "user-dirs.dirs"), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');
    log(execFileSync(fixtureProgram, [home], { encoding: "utf8" }).trim());
    const address = await run.start({ VORLEN_STARTERS: "0" });
    log("program at", address);
    let { page, socket } = await openPage(run, address, { width: 1440, height: 900 });

    // Filled stores open the shop by itself, not by a remembered choice.
    await page.locator("aside.shop").waitFor();
    if ((await page.evaluate(() => localStorage.getItem("dunmir-shop"))) !== null) throw new Error("the shop's fold was remembered before anyone folded it");
    const start = await storesMatch(page, ["hay", "lumber", "stone", "wheat", "fish", "plank", "rope"]);
    log("stores as the snapshot:", JSON.stringify(start));

    // Today's prices: the snapshot's to two decimals, with the arrow of their change.
    const snap = await call(page, { op: "snapshot" });
    const prices = await page.$$eval(".shop-prices li[data-good]", (lis) =>
      Object.fromEntries(lis.map((li) => [li.dataset.good, [li.querySelector(".price")?.textContent, li.querySelector(".change")?.textContent?.trim()]])),
    );
    if (!snap.prices.length) throw new Error("the realm has no prices");
    for (const [good, price, prev] of snap.prices) {
      const pct = prev > 0 ? ((price - prev) / prev) * 100 : 0;
      const arrow = pct > 0.05 ? "▲" : pct < -0.05 ? "▼" : "·";
      const want = [price.toFixed(2), `${arrow} ${Math.abs(pct).toFixed(1)}%`];
      if (JSON.stringify(prices[good]) !== JSON.stringify(want)) throw new Error(`${good} shows ${JSON.stringify(prices[good])}, not ${JSON.stringify(want)}`);
    }
    log("prices as the snapshot:", snap.prices.length);
    await run.shot(page, "shop-1-realm");

    // A catalogue entry made by hand: one `make`, its answer as the toast.
    const entry = page.locator(".shop-catalogue li").filter({ has: page.locator("button:not([disabled])", { hasText: /^Make$/ }) }).first();
    if ((await entry.count()) === 0) throw new Error("the catalogue offers nothing to make");
    const thing = await entry.getAttribute("data-thing");
    const thingName = (await entry.locator("b").textContent()) ?? "";
    const made = await oneOperation(page, socket, entry.getByRole("button", { name: "Make", exact: true }), "make");
    if (made.req.kind !== thing) throw new Error(`Make on ${thing} sent ${JSON.stringify(made.req)}`);
    await toastOf(page, made.answer, `Made ${thingName.toLowerCase()}.`);

    // Contributing to the realm's project, whose site is placed.
    const project = page.locator(".shop-project");
    const put = await oneOperation(page, socket, project.getByRole("button", { name: "Contribute" }), "contribute_construction");
    if ("ok" in put.answer) {
      const added = Object.entries(put.answer.ok.added ?? {}).filter(([, n]) => n > 0);
      if (!added.length) throw new Error("contributing from filled stores put nothing in: " + JSON.stringify(put.answer));
      await toastOf(page, put.answer, "Put in ");
      const hay = Number(put.answer.ok.added.hay ?? 0);
      if (hay) await project.locator("li", { hasText: `hay ${hay} / ` }).waitFor();
    } else {
      await toastOf(page, put.answer, "");
    }

    // Feeding the hens.
    const hens = page.locator('.shop-flocks li[data-flock="hens"]');
    const fed = await oneOperation(page, socket, hens.getByRole("button", { name: "Feed" }), "feed_flock");
    if (fed.req.flock !== "hens") throw new Error("Feed sent " + JSON.stringify(fed.req));
    await toastOf(page, fed.answer, "Fed the hens (1 wheat).");
    await run.shot(page, "shop-2-operations");

    // Trading unfolds with the Meeting Hall; its polls keep their pace.
    const trading = page.locator(".shop-trading");
    const opened = Date.now();
    const fromOpen = socket.sent.length;
    await trading.getByRole("button", { name: "Open" }).click();
    await trading.getByRole("textbox", { name: "Friend's code" }).fill("BROOK-7");
    await trading.getByRole("button", { name: "Add friend" }).click();
    await toast(page, "Friends now.").waitFor();
    await trading.locator('.friends li[data-friend="f-1"]', { hasText: "Brookmere" }).waitFor();
    await page.waitForTimeout(Math.max(0, 8_000 - (Date.now() - opened)));
    const polled = socket.sent.slice(fromOpen).filter((r) => POLLS.includes(r.op));
    for (const op of ["trading", "visit_requests", "guestbook", "live_host"]) {
      if (!polled.some((r) => r.op === op)) throw new Error(`trading opened without asking ${op}`);
    }
    for (const op of ["visit_requests", "guestbook", "live_host"]) {
      const times = polled.filter((r) => r.op === op).map((r) => r.at);
      for (let i = 1; i < times.length; i++) {
        if (times[i] - times[i - 1] < POLL_MS[op] - 250) throw new Error(`${op} polled ${times[i] - times[i - 1]} ms after the last`);
      }
    }
    const hosts = polled.filter((r) => r.op === "live_host").length;
    if (hosts < 2) throw new Error(`live_host asked ${hosts} times in 8 s`);
    await trading.locator(".friends").scrollIntoViewIfNeeded();
    log("polls in the first 8 s:", JSON.stringify(Object.fromEntries(POLLS.map((op) => [op, polled.filter((r) => r.op === op).length]))));
    await run.shot(page, "shop-3-trading");

    // Folded, it asks nothing more.
    await trading.getByRole("button", { name: "Close" }).click();
    const folded = socket.sent.length;
    await page.waitForTimeout(4_000);
    const after = socket.sent.slice(folded).filter((r) => POLLS.includes(r.op));
    if (after.length) throw new Error("folded trading still polls: " + JSON.stringify(after));

    // A trade link handed in waits in the shop until it is answered.
    const linkUrl = "https://dunmir.invalid/t#from=Linkton&code=DUNM-FR-LINK7&give=hay:3&want=rope:2";
    await page.evaluate((url) => window.dispatchEvent(new CustomEvent("vorlen-link", { detail: { url } })), linkUrl);
    const waiting = trading.locator(".pending-link");
    await waiting.getByText("Linkton would give 3 hay for 2 rope.").waitFor();
    await waiting.getByText("You would give 2 rope for 3 hay.").waitFor();
    await waiting.scrollIntoViewIfNeeded();
    await run.shot(page, "shop-4-trade-link");
    const answered = await oneOperation(page, socket, waiting.getByRole("button", { name: "Send them this trade" }), "trade_from_link");
    const want = { op: "trade_from_link", code: "DUNM-FR-LINK7", give: { rope: 2 }, want: { hay: 3 } };
    const { id: _i, at: _a, ...sentLink } = answered.req;
    if (JSON.stringify(sentLink) !== JSON.stringify(want)) throw new Error("the link was answered with " + JSON.stringify(answered.req));
    await toastOf(page, answered.answer, "Friends with Linkton now, and your offer is on its way.");
    await trading.locator(".offers li", { hasText: "You offer Linkton 2 rope for 3 hay." }).waitFor();
    if ((await waiting.count()) !== 0) throw new Error("the answered link still waits");
    await trading.getByRole("button", { name: "Close" }).click();

    // A picture and a clip of the drawn realm, saved into the user's folder;
    // each says what it is doing from the press until its file is saved,
    // and where it went stays beside the buttons.
    // On two cores shared with a second suite the view's first frame alone
    // took up to 18 s to reach the capture; each still fails when its file
    // is never saved.
    const captures = [
      ["A picture", 120_000, ["Taking the picture…", "Saving it…"], "png"],
      ["An 8-second clip", 120_000, ["Recording 8 seconds of the village…", "Saving it…"], "(webm|mp4)"],
    ];
    const saved = [];
    for (const [button, limit, running, ext] of captures) {
      await watchWorkLines(page);
      await page.getByRole("button", { name: button }).click();
      const file = await savedFile(page, run, limit, ext);
      const said = `Saved ${file.name} to Downloads.`;
      await page.locator(".shop-share .work-line", { hasText: said }).waitFor();
      const seen = await page.evaluate(() => window.__workLines);
      if (JSON.stringify(seen) !== JSON.stringify([...running, said])) throw new Error(`${button} said ${JSON.stringify(seen)}`);
      saved.push(file);
    }
    const [picture, clip] = saved;
    await checkPicture(page, picture.bytes, picture.name);
    await checkClip(page, clip.bytes, clip.name.split(".").pop(), clip.name);
    await page.locator(".shop-share").scrollIntoViewIfNeeded();
    await run.shot(page, "shop-5-shared");

    // ---- a fresh village whose user folder can't be written --------------------------
    await run.context.close();
    run.context = null;
    await run.stop();
    run.home = join(run.work, "fresh");
    mkdirSync(run.home, { mode: 0o700 });
    writeFileSync(join(run.home, "settings.toml"), `[phone]\nport = ${await Run.freePort()}\n`, { mode: 0o600 });
    // HOME lies under a plain file: nothing can be made there, root or not.
    const blocker = join(run.work, "not-a-folder");
    writeFileSync(blocker, "");
    const fresh = await run.start({ VORLEN_STARTER_MODEL: "rehearsal", HOME: join(blocker, "home") });
    ({ page, socket } = await openPage(run, fresh, { width: 1440, height: 900 }));
    await page.locator(".shop").first().waitFor();

    // Empty stores: folded until unfolded by hand, and the choice is remembered.
    const freshSnap = await call(page, { op: "snapshot" });
    const stocked = freshSnap.stock.some((r) => r.vorlen_id === freshSnap.current_vorlen && ["hay", "lumber", "stone", "wheat"].some((g) => (r[g] ?? 0) > 0));
    if (!stocked) await page.getByRole("button", { name: "SHOP ›" }).click();
    await page.locator("aside.shop").waitFor();
    if (!stocked && (await page.evaluate(() => localStorage.getItem("dunmir-shop"))) !== "open") throw new Error("the unfolded shop was not remembered");

    // A trade link before the Meeting Hall.
    await page.evaluate((url) => window.dispatchEvent(new CustomEvent("vorlen-link", { detail: { url } })), linkUrl);
    await toast(page, NO_HALL).waitFor();
    if ((await page.locator(".shop-trading").count()) !== 0) throw new Error("trading shows without a Meeting Hall");

    // The picture and the clip as the browser's downloads.
    for (const [button, ext, limit] of [
      ["A picture", "png", 60_000],
      ["An 8-second clip", "", 60_000],
    ]) {
      const download = page.waitForEvent("download", { timeout: limit });
      await page.getByRole("button", { name: button }).click();
      const d = await download;
      const name = d.suggestedFilename();
      if (!DOWNLOAD_NAME.test(name) || (ext && !name.endsWith("." + ext))) throw new Error(`${button} downloaded as ${name}`);
      await toast(page, `Downloaded ${name}.`).waitFor();
      const kept = join(run.artefacts, "shop-download." + name.split(".").pop());
      await d.saveAs(kept);
      const bytes = readFileSync(kept);
      if (name.endsWith(".png")) await checkPicture(page, bytes, name);
      else await checkClip(page, bytes, name.split(".").pop(), name);
    }
    const shares = socket.sent.filter((r) => r.op === "save_share");
    if (shares.length !== 2 || shares.some((r) => !("err" in (socket.answers.get(r.id) ?? {})))) throw new Error("save_share did not refuse both: " + JSON.stringify(shares.map((r) => socket.answers.get(r.id))));
    await run.shot(page, "shop-6-downloads");
    const polls = socket.sent.filter((r) => POLLS.includes(r.op));
    if (polls.length) throw new Error("polled without trading: " + JSON.stringify(polls));
  },
  { args: ["village_fixture", "cloud stand-in"] },
);
