// End to end: trading with a friend through the real program and the cloud
// service's stand-in (tests/fakes/cloud_fake_main.cpp).
//
//   node trade_e2e.mjs <program> <cloud fake server> <village seed> <artefact folder>
//
// The program starts once on a fresh data folder whose [cloud] url names
// the stand-in, and stops; the seed gives its settlement a finished Meeting
// Hall and goods. Started again, it adds the friend whose code the stand-in
// knows, offers 5 hay for 2 wool (the hay leaves the stores), the friend
// accepts on the service, and `trading` brings the 2 wool into the stores,
// once, telling the service the offer is done.
//
// Every wait has a limit and the whole run has one. Exits 77 (a skip for
// CTest) only when /usr/bin/chromium is missing.

import { spawn, spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { join } from "node:path";

import { log, runE2e } from "./harness.mjs";

const WHOLE_RUN_MS = 150_000;
const [, , , fakeProgram, seedProgram] = process.argv;
// The harness reads the program and the artefact folder from the first and
// last arguments.
process.argv.splice(3, 2);

/** Sends one request over a WebSocket of the page's own; its result, or throws its error. */
async function request(page, req) {
  const r = await page.evaluate(async (req) => {
    const ws = new WebSocket(`ws://${location.host}/ws`);
    try {
      return await new Promise((resolve) => {
        const timer = setTimeout(() => resolve({ err: "no answer to " + req.op }), 30_000);
        ws.onmessage = (m) => {
          const frame = JSON.parse(String(m.data));
          if (frame.auth === "ok") {
            ws.send(JSON.stringify({ id: 1, req }));
          } else if (frame.auth) {
            resolve({ err: "the bridge refused the socket: " + String(m.data) });
          } else if (frame.id === 1) {
            clearTimeout(timer);
            resolve("err" in frame ? { err: frame.err } : { ok: frame.ok });
          }
        };
        ws.onerror = () => resolve({ err: "the socket failed" });
      });
    } finally {
      ws.close();
    }
  }, req);
  if ("err" in r) throw new Error(`${req.op}: ${r.err}`);
  return r.ok;
}

function expect(what, got, want) {
  if (JSON.stringify(got) !== JSON.stringify(want)) {
    throw new Error(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
  }
  log(what, "ok");
}

async function stores(page) {
  const snap = await request(page, { op: "snapshot" });
  const row = snap.stock.find((s) => s.vorlen_id === snap.current_vorlen);
  return { hay: row.hay ?? 0, wool: row.wool ?? 0 };
}

await runE2e(WHOLE_RUN_MS, async (run) => {
  for (const p of [fakeProgram, seedProgram]) {
    if (!p || !existsSync(p)) throw new Error(`no program at ${p ?? "(none given)"}`);
  }
  const fake = spawn(fakeProgram, [], { stdio: ["pipe", "pipe", "inherit"] });
  try {
    const cloud = await new Promise((res, rej) => {
      let out = "";
      const t = setTimeout(() => rej(new Error("the cloud stand-in printed no address")), 10_000);
      fake.stdout.on("data", (d) => {
        out += d;
        const m = /(http:\/\/127\.0\.0\.1:\d+)/.exec(out);
        if (m) {
          clearTimeout(t);
          res(m[1]);
        }
      });
    });
    log("cloud stand-in at", cloud);
    const control = async (method, path, body) => {
      const r = await fetch(cloud + path, { method, body: body && JSON.stringify(body) });
      return await r.json();
    };
    await control("POST", "/control/village", { id: "f-1", name: "Brookmere", code: "BROOK-7" });

    // A first start founds the settlement; the seed gives it a Meeting Hall.
    await run.start({}, `[cloud]\nurl = "${cloud}/"\n`);
    await run.stop();
    const seeded = spawnSync(seedProgram, [join(run.home, "vorlen.sqlite"), "hay=20", "wool=5"], { encoding: "utf8" });
    if (seeded.status !== 0) throw new Error("the seed failed: " + seeded.stderr);

    const address = await run.start();
    const page = await run.page();
    await page.goto(address);
    const before = await stores(page);

    expect("friend_add", await request(page, { op: "friend_add", code: " BROOK-7 " }), { id: "f-1", name: "Brookmere" });
    expect("trade_offer", await request(page, { op: "trade_offer", to: "f-1", give: { hay: 5 }, want: { wool: 2 } }), {
      id: 1,
    });
    expect("stores after the offer", await stores(page), { hay: before.hay - 5, wool: before.wool });

    await control("POST", "/control/offer/1", { status: "accepted" });
    const trading = await request(page, { op: "trading" });
    expect("friends", trading.friends, [{ id: "f-1", name: "Brookmere" }]);
    expect("open offers", trading.offers, []);
    expect("stores after trading", await stores(page), { hay: before.hay - 5, wool: before.wool + 2 });
    await request(page, { op: "trading" });
    expect("stores after trading again", await stores(page), { hay: before.hay - 5, wool: before.wool + 2 });
    const offers = await control("GET", "/control/offers");
    expect("the service was told", offers.map((o) => [o.id, o.status, o.done]), [[1, "accepted", true]]);
    await run.shot(page, "trade");
  } finally {
    fake.stdin.end();
    fake.kill("SIGTERM");
  }
});
