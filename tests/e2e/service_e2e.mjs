// End to end: the background-service operations in the real program.
//
//   node service_e2e.mjs <program> <artefact folder>
//
// The program runs with a stand-in systemctl first on PATH
// (tests/fakes/bin/systemctl), which records every call. Outside the
// service: the status is all false, installing is refused and writes
// nothing, and uninstalling disables and stops the user unit at once and
// removes its file. Started again as the service (VORLEN_SERVICE set, empty):
// the status says inside, and uninstalling answers that this process stops,
// and does the same a second later, removing the file before the stop.

import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

import { log, runE2e, STEP_MS } from "./harness.mjs";

const WHOLE_RUN_MS = 150_000;
const here = dirname(fileURLToPath(import.meta.url));
const FAKE_BIN = resolve(here, "../fakes/bin");
const UNIT = "town.vorlen.service";

/** Sends one request over a WebSocket of the page's own; its result, or throws its error. */
async function request(page, req) {
  return await page.evaluate(async (req) => {
    const ws = new WebSocket(`ws://${location.host}/ws`);
    try {
      return await new Promise((resolve) => {
        const timer = setTimeout(() => resolve({ err: "no answer to " + req.op }), 15_000);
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
}

function same(a, b) {
  return JSON.stringify(a) === JSON.stringify(b);
}

function expect(what, got, want) {
  if (!same(got, want)) throw new Error(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
  log(what, "ok");
}

await runE2e(WHOLE_RUN_MS, async (run) => {
  delete process.env.VORLEN_SERVICE;
  const calls = join(run.work, "systemctl.log");
  const unitFile = join(run.work, "config", "systemd", "user", UNIT);
  const readCalls = () => (existsSync(calls) ? readFileSync(calls, "utf8") : "");
  const putUnit = () => {
    mkdirSync(dirname(unitFile), { recursive: true });
    writeFileSync(unitFile, "[Service]\nExecStart=/usr/bin/dunmir\n");
  };
  const env = {
    PATH: `${FAKE_BIN}:${process.env.PATH}`,
    VORLEN_FAKE_SYSTEMCTL_LOG: calls,
  };

  // ---- A normal start ----
  let address = await run.start(env);
  log("program at", address);
  let page = await run.page();
  await page.goto(address);

  expect("status", await request(page, { op: "service_status" }), {
    ok: { inside: false, installed: false, running: false, supported: false },
  });
  expect("calls after status", readCalls(), `--user is-active ${UNIT}\n`);
  expect("install", await request(page, { op: "service_install" }), {
    err: "the background service (a systemd user unit) isn't installed from Dunmir on this computer",
  });
  expect("install wrote nothing", existsSync(join(run.work, "config", "systemd")), false);

  putUnit();
  rmSync(calls, { force: true });
  expect("uninstall", await request(page, { op: "service_uninstall" }), { ok: { stopping_this_process: false } });
  expect("calls after uninstall", readCalls(), `--user disable --now ${UNIT}\n`);
  expect("unit file removed", existsSync(unitFile), false);
  await run.shot(page, "service-1-normal");
  await run.context.close();
  run.context = null;
  await run.stop();

  // ---- Started as the service ----
  rmSync(calls, { force: true });
  address = await run.start({ ...env, VORLEN_SERVICE: "" });
  page = await run.page();
  await page.goto(address);
  expect("status inside", await request(page, { op: "service_status" }), {
    ok: { inside: true, installed: false, running: false, supported: false },
  });
  putUnit();
  rmSync(calls, { force: true });
  expect("uninstall inside", await request(page, { op: "service_uninstall" }), { ok: { stopping_this_process: true } });
  const want = `--user disable ${UNIT}\n--user stop ${UNIT}\n`;
  for (const stop = Date.now() + STEP_MS; readCalls() !== want || existsSync(unitFile); ) {
    if (Date.now() > stop) break;
    await page.waitForTimeout(100);
  }
  expect("deferred calls", readCalls(), want);
  expect("unit file removed by the deferred script", existsSync(unitFile), false);
});
