// End to end: the settings away from this computer. The program runs
// without a window; a TLS front (tests/fakes/tls_front.mjs) serves its
// bridge over https at phone.example, named by `[phone] public_url`, and
// adds a tunnel's forwarding header to every request, so the bridge sees a
// phone. Chromium resolves the name to the loopback, trusts the test
// authority through an NSS database, and its virtual authenticator (DevTools
// WebAuthn) stands in for Face ID.
//
//   node settings_away_e2e.mjs <program> <vorlen_test_cert> <artefact folder>
//
// 1. "Pair a phone" in the computer's settings sends `pair_start` alone and
//    shows the phone address; the phone opens it with "#pair=" and the code,
//    and the computer's pairing dialog closes itself once the phone paired.
// 2. On the phone, "This device" comes first and the providers, budget and
//    sandbox are disabled.
// 3. The Face ID section asks `passkey_options` when it shows (so that the
//    button makes the credential within the press); "Set up Face ID" sends
//    `passkey_register` alone and says so; `devices` then has Face ID on.
// 4. "Notify me" (the browser's subscribe answered by a test subscription:
//    there is no push service here) sends `push_subscribe` with the
//    endpoint and keys; the phone shows notifications on, and "Turn off"
//    sends `push_unsubscribe`.
//
// Fails at once, naming the package, when /usr/bin/chromium or certutil is missing.

import { startTlsFront } from "../fakes/tls_front.mjs";
import { call, CERTUTIL, dismissGuidance, fail, log, Run, runE2e, trustedHost, watchRequests } from "./harness.mjs";

const HOST = "phone.example";
const ENDPOINT = "https://push.example/send/e2e-subscription";

// Requests that only read; the checks look at everything else a control sends.
const READS = new Set(["snapshot", "whoami", "devices", "queue", "allow_rules", "connector_presets", "connector_log", "projects", "project_conversations", "context_shares", "service_status", "push_key", "passkey_options", "ping"]);

/** Waits until `sent` has grown by `n` changing requests since `before`; those requests. */
async function changesSince(page, sent, before, n) {
  const changes = () => sent.filter((r) => !READS.has(r.op));
  const deadline = Date.now() + 15_000;
  while (changes().length - before < n && Date.now() < deadline) await page.waitForTimeout(50);
  await page.waitForTimeout(300);
  return changes().slice(before);
}
const changeCount = (sent) => sent.filter((r) => !READS.has(r.op)).length;

// Waits until `locator` stands still: the sections above it load their
// lists after the page opens, and a click while one arrives lands on
// whatever moved under the pointer.
async function restsInPlace(page, locator) {
  await locator.scrollIntoViewIfNeeded();
  let last = "";
  for (let still = 0, tries = 0; still < 3 && tries < 200; tries++) {
    const box = JSON.stringify(await locator.boundingBox());
    still = box === last ? still + 1 : 0;
    last = box;
    await page.waitForTimeout(100);
  }
}

// The browser's push subscription, answered without a push service: a test
// subscription made with the key the page gives, kept until unsubscribed.
const FAKE_PUSH = `(() => {
  if (typeof PushManager === "undefined") return;
  let current = null;
  PushManager.prototype.subscribe = async function (opts) {
    const k = opts.applicationServerKey;
    const key = k instanceof ArrayBuffer ? k : k.buffer.slice(k.byteOffset, k.byteOffset + k.byteLength);
    current = {
      endpoint: ${JSON.stringify(ENDPOINT)},
      options: { applicationServerKey: key, userVisibleOnly: opts.userVisibleOnly },
      toJSON() {
        return { endpoint: this.endpoint, expirationTime: null, keys: { p256dh: "BNcRdreALRFXTkOOUHK1EtK2wtaz5Ry4YfYCA_0QTpQtUbVlUls0VJXg7A8u-Ts1XbjhazAkj7I99e8QcYP7DkM", auth: "tBHItJI5svbpez7KI4CCXg" } };
      },
      unsubscribe: async () => {
        current = null;
        return true;
      },
    };
    return current;
  };
  PushManager.prototype.getSubscription = async function () {
    return current;
  };
})();`;

await runE2e(240_000, async (run) => {
  const [certTool] = run.args;
  // The certificate for phone.example, trusted by the browser.
  const trusted = trustedHost(run, certTool, HOST);

  const frontPort = await Run.freePort();
  const phoneAddress = `https://${HOST}:${frontPort}`;
  const address = await run.start({}, `public_url = "${phoneAddress}"\n`);
  const front = await startTlsFront({
    cert: trusted.cert,
    key: trusted.key,
    backendPort: run.port,
    port: frontPort,
    addHeaders: { "cf-connecting-ip": "203.0.113.7" },
  });
  try {
    log("program at", address, "phone address", phoneAddress);
    const desk = await run.page(trusted.browser);
    const deskSent = watchRequests(desk);
    await desk.goto(address);
    await desk.locator("nav.tabs").waitFor();
    await dismissGuidance(desk);
    await desk.locator("nav.tabs").getByRole("tab", { name: "SETTINGS" }).click();
    await desk.getByRole("heading", { name: "Phones" }).waitFor();

    // 1. Pairing from the settings.
    log("pair a phone");
    let before = changeCount(deskSent);
    const pairButton = desk.getByRole("button", { name: "Pair a phone" });
    await restsInPlace(desk, pairButton);
    await pairButton.click();
    const got = await changesSince(desk, deskSent, before, 1);
    if (got.length !== 1 || JSON.stringify(got[0]) !== JSON.stringify({ op: "pair_start" })) fail("Pair a phone sent " + JSON.stringify(got));
    const dialog = desk.getByRole("dialog", { name: "Pair a phone" });
    await dialog.waitFor();
    const [shownAddress, code] = await dialog.locator(".pair-line code").allTextContents();
    if (shownAddress !== phoneAddress) fail(`the dialog shows ${shownAddress}, not ${phoneAddress}`);
    await dialog.getByText(/Works once, for \d+:\d\d more\./).waitFor();
    await run.shot(desk, "away-1-pair-dialog");

    const phone = await run.context.newPage();
    phone.on("pageerror", (e) => log("phone page error:", e.message));
    await phone.setViewportSize({ width: 430, height: 900 });
    await phone.addInitScript(FAKE_PUSH);
    await phone.addInitScript(() => localStorage.setItem("dunmir-tutorial-seen", "1"));
    const phoneSent = watchRequests(phone);
    const cdp = await run.context.newCDPSession(phone);
    await cdp.send("WebAuthn.enable");
    await cdp.send("WebAuthn.addVirtualAuthenticator", {
      options: { protocol: "ctap2", transport: "internal", hasResidentKey: true, hasUserVerification: true, isUserVerified: true, automaticPresenceSimulation: true },
    });
    await run.context.grantPermissions(["notifications"], { origin: phoneAddress });
    await phone.goto(`${phoneAddress}/#pair=${encodeURIComponent(code)}`);
    await phone.waitForFunction(() => !!localStorage.getItem("vorlen-device-token"), null, { timeout: 20_000 });
    await phone.locator("nav.switcher").waitFor();
    await dialog.waitFor({ state: "detached" });
    log("paired; the computer's dialog closed itself");
    const who = await call(phone, { op: "whoami" });
    if (who.local !== false || !who.device) fail("whoami on the phone: " + JSON.stringify(who));

    // Right after pairing the phone offers Face ID; later, from the settings.
    const offer = phone.getByRole("dialog", { name: "Paired. Set up Face ID?" });
    await offer.waitFor();
    await run.shot(phone, "away-2-offer");
    await offer.getByRole("button", { name: "Later" }).click();

    // 2. The phone's settings.
    await phone.locator("nav.switcher button", { hasText: /settings/i }).click();
    await phone.getByRole("heading", { name: "This device" }).waitFor();
    const headings = await phone.locator(".settings .settings-section h3").allTextContents();
    if (headings[0] !== "This device") fail("the phone's settings begin with " + JSON.stringify(headings.slice(0, 3)));
    await phone.getByText("Providers, budget and sandbox are changed on the computer Dunmir runs on.").waitFor();
    if (!(await phone.getByLabel("Daily budget").isDisabled())) fail("the daily budget can be changed from the phone");
    if (!(await phone.locator("fieldset.settings-providers").evaluate((f) => f.disabled))) fail("the providers are not disabled on the phone");
    if ((await phone.getByRole("heading", { name: "Phones" }).count()) !== 0) fail("the phone shows the computer's Phones section");
    await run.shot(phone, "away-3-this-device");

    // 3. Face ID.
    log("set up Face ID");
    const deadline = Date.now() + 10_000;
    while (!phoneSent.some((r) => r.op === "passkey_options") && Date.now() < deadline) await phone.waitForTimeout(50);
    const asked = phoneSent.filter((r) => r.op === "passkey_options");
    if (asked.length === 0 || asked.some((r) => JSON.stringify(r) !== JSON.stringify({ op: "passkey_options" }))) fail("the options asked: " + JSON.stringify(asked));
    before = changeCount(phoneSent);
    await phone.getByRole("button", { name: "Set up Face ID" }).click();
    await phone.locator(".toast", { hasText: "Face ID is set up. This phone can now approve commands and budget raises." }).waitFor();
    const faceOps = (await changesSince(phone, phoneSent, before, 1)).map((r) => r.op);
    if (JSON.stringify(faceOps) !== JSON.stringify(["passkey_register"])) fail("Set up Face ID sent " + JSON.stringify(faceOps));
    await phone.getByText(/Face ID: on\./).waitFor();
    const devices = await call(desk, { op: "devices" });
    if (!devices.find((d) => d.id === who.device.id)?.passkey) fail("devices: " + JSON.stringify(devices));
    await desk.locator(".settings-list li", { hasText: "Face ID on" }).waitFor();
    await run.shot(phone, "away-4-face-id");

    // 4. Notifications.
    log("notify me");
    before = changeCount(phoneSent);
    await phone.getByRole("button", { name: "Notify me" }).click();
    await phone.locator(".toast", { hasText: "Petitions will now reach this phone." }).waitFor();
    const subscribed = await changesSince(phone, phoneSent, before, 1);
    const sub = subscribed[0]?.subscription;
    if (subscribed.length !== 1 || subscribed[0].op !== "push_subscribe" || sub?.endpoint !== ENDPOINT || !sub?.keys?.p256dh || !sub?.keys?.auth) {
      fail("Notify me sent " + JSON.stringify(subscribed));
    }
    if (!phoneSent.some((r) => r.op === "push_key")) fail("the page subscribed without asking the program's key");
    await phone.getByRole("button", { name: "Send a test" }).waitFor();
    const withPush = await call(desk, { op: "devices" });
    if (!withPush.find((d) => d.id === who.device.id)?.push) fail("devices after Notify me: " + JSON.stringify(withPush));
    await desk.locator(".settings-list li", { hasText: "notifications on" }).waitFor();
    await run.shot(phone, "away-5-notify");

    before = changeCount(phoneSent);
    await phone.getByRole("button", { name: "Turn off" }).click();
    await phone.locator(".toast", { hasText: "Notifications are off." }).waitFor();
    const off = await changesSince(phone, phoneSent, before, 1);
    if (JSON.stringify(off) !== JSON.stringify([{ op: "push_unsubscribe" }])) fail("Turn off sent " + JSON.stringify(off));
    await phone.getByRole("button", { name: "Notify me" }).waitFor();
    await run.shot(phone, "away-6-off");
  } finally {
    front.close();
  }
}, { args: ["vorlen_test_cert"], tools: [[CERTUTIL, "libnss3-tools"]] });
