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
// Every wait has a limit and the whole run has one.

import { spawnSync } from "node:child_process";
import { join } from "node:path";

import { call, firstAddress, log, runE2e } from "./harness.mjs";

const WHOLE_RUN_MS = 150_000;

function expect(what, got, want) {
  if (JSON.stringify(got) !== JSON.stringify(want)) {
    throw new Error(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
  }
  log(what, "ok");
}

async function stores(page) {
  const snap = await call(page, { op: "snapshot" });
  const row = snap.stock.find((s) => s.vorlen_id === snap.current_vorlen);
  return { hay: row.hay ?? 0, wool: row.wool ?? 0 };
}

await runE2e(
  WHOLE_RUN_MS,
  async (run) => {
    const [fakeProgram, seedProgram] = run.args;
    const fake = run.helper(fakeProgram);
    const cloud = await firstAddress(fake, /(http:\/\/127\.0\.0\.1:\d+)/, "the cloud stand-in", () => run.output);
    log("cloud stand-in at", cloud);
    const control = async (method, path, body) => {
      const r = await fetch(cloud + path, { method, body: body && JSON.stringify(body) });
      return await r.json();
    };
    await control("POST", "/control/village", { id: "f-1", name: "Brookmere", code: "BROOK-7" });

    // A first start founds the settlement; the seed gives it a Meeting Hall.
    await run.start({}, `[cloud]\nurl = "${cloud}/"\n`);
    await run.stop();
    const seeded = spawnSync(seedProgram, [join(run.home, "vorlen.sqlite"), "hay=20", "wool=5"], {
      encoding: "utf8",
    });
    if (seeded.status !== 0) throw new Error("the seed failed: " + seeded.stderr);

    const address = await run.start();
    const page = await run.page();
    await page.goto(address);
    const before = await stores(page);

    expect("friend_add", await call(page, { op: "friend_add", code: " BROOK-7 " }), { id: "f-1", name: "Brookmere" });
    expect("trade_offer", await call(page, { op: "trade_offer", to: "f-1", give: { hay: 5 }, want: { wool: 2 } }), {
      id: 1,
    });
    expect("stores after the offer", await stores(page), { hay: before.hay - 5, wool: before.wool });

    await control("POST", "/control/offer/1", { status: "accepted" });
    const trading = await call(page, { op: "trading" });
    expect("friends", trading.friends, [{ id: "f-1", name: "Brookmere" }]);
    expect("open offers", trading.offers, []);
    expect("stores after trading", await stores(page), { hay: before.hay - 5, wool: before.wool + 2 });
    await call(page, { op: "trading" });
    expect("stores after trading again", await stores(page), { hay: before.hay - 5, wool: before.wool + 2 });
    const offers = await control("GET", "/control/offers");
    expect("the service was told", offers.map((o) => [o.id, o.status, o.done]), [[1, "accepted", true]]);
    await run.shot(page, "trade");
  },
  { args: ["cloud stand-in", "village seed"] },
);
