// End to end: the settings that link the village to outside services and
// projects to each other, in the real program and Chromium.
//
//   node settings_connect_e2e.mjs <program> <artefact folder>
//
// Each control sends its own operation and nothing else that changes
// anything (read off the page's WebSocket), and the page shows the program's
// answer or error as it came: a connector's token and address, a write
// token, service access allowed and revoked with its copies removed, an
// address that is not https refused, the Google sign-in that this build
// lacks; a project created, a chat shared with it as ongoing access and the
// share revoked; the background-service row left out where the program does
// not offer the service.

import { call, fail, log, openWatched, runE2e } from "./harness.mjs";

// Requests that only read; the table checks everything else the page sends.
const READS = new Set([
  "snapshot", "projects", "project_conversations", "context_shares", "connector_presets", "connector_log",
  "service_status", "allow_rules", "devices", "queue", "whoami", "cloud_backup_status", "account_connect_state",
  "chat", "library", "notes", "saves", "push_key", "ping",
]);

await runE2e(240_000, async (run) => {
  const address = await run.start({});
  const { page, sent } = await openWatched(run, address);
  const changes = () => sent.filter((r) => !READS.has(r.op));

  // A chat of the Mayor in the General project, to share later; made from a
  // page of its own so that its request is not the settings page's.
  const aux = await run.context.newPage();
  await aux.goto(address + "manifest.webmanifest");
  const snap = await call(aux, { op: "snapshot" });
  const mayor = snap.agents.find((a) => a.is_mayor) ?? fail("no Mayor in " + JSON.stringify(snap.agents));
  const { conversation_id: chatId } = await call(aux, { op: "new_chat", agent_id: mayor.id });
  const [general] = await call(aux, { op: "projects" });
  log("a chat to share", chatId, "in", JSON.stringify(general));

  await page.locator("nav.tabs").getByRole("tab", { name: "SETTINGS" }).click();
  await page.getByRole("heading", { name: "SETTINGS" }).waitFor();
  await page.getByRole("heading", { name: "Connectors" }).waitFor();

  const github = page.locator("li.connector-row", { hasText: "GitHub" }).first();
  const says = (text) => page.locator('.toast, [role="alert"], .hint, .settings-state, li', { hasText: text }).first().waitFor();

  // [what, act, the changing requests it must send, in order, what the page then shows]
  const cases = [
    [
      "a GitHub token",
      async () => {
        await github.getByRole("button", { name: "Connect" }).click();
        await page.getByLabel("GitHub token", { exact: true }).fill("ghp_e2e_read");
        await github.locator("form").first().getByRole("button", { name: "Save" }).click();
      },
      [{ op: "connector_set", name: "github", base_url: null }, { op: "connector_token", name: "github", token: "ghp_e2e_read" }],
      "GitHub is connected.",
    ],
    [
      "an empty GitHub write token",
      async () => {
        await page.getByLabel("GitHub write token").fill("   ");
        await page.getByLabel("GitHub write token").press("Enter");
      },
      [],
      "Paste a token first.",
    ],
    [
      "a GitHub write token",
      async () => {
        await page.getByLabel("GitHub write token").fill("ghp_e2e_write");
        await page.getByLabel("GitHub write token").press("Enter");
      },
      [{ op: "connector_token", name: "github", token: "ghp_e2e_write", write: true }],
      "reads · writes",
    ],
    [
      "service access allowed",
      () => page.getByRole("button", { name: "allow", exact: true }).click(),
      [{ op: "grant_service", connector: "github" }],
      "allowed this session",
    ],
    [
      "service access revoked",
      () => page.getByRole("button", { name: "revoke", exact: true }).click(),
      [{ op: "revoke_service", connector: "github" }],
      "After revoking, Dunmir still has 0 library note(s) and 0 agent memory reference(s).",
    ],
    [
      "the copies removed",
      () => page.getByRole("button", { name: "remove copies" }).click(),
      [{ op: "purge_copies", connector: "github" }],
      "Retained copies removed.",
    ],
    [
      "GitHub disconnected",
      () => github.getByRole("button", { name: "Disconnect" }).click(),
      [{ op: "connector_remove", name: "github" }],
      "GitHub is disconnected.",
    ],
    [
      "a service at an address that is not https",
      async () => {
        await page.getByLabel("Another service's name").fill("my-api");
        await page.getByLabel("Its address").fill("http://127.0.0.1:9");
        await page.getByLabel("Its address").press("Enter");
      },
      [{ op: "connector_set", name: "my-api", base_url: "http://127.0.0.1:9" }],
      "a connector's address must be https",
    ],
    [
      "a project",
      async () => {
        await page.getByLabel("New project's name").fill("Riverside");
        await page.getByLabel("New project's name").press("Enter");
      },
      [{ op: "create_project", name: "Riverside" }],
      'Project "Riverside" created.',
    ],
    [
      "a chat shared as ongoing access",
      async () => {
        await page.getByLabel("Share with").selectOption({ label: "Riverside" });
        await page.getByLabel("Share as").selectOption("ongoing");
        await page.getByRole("group", { name: "Conversations to share" }).getByRole("checkbox").first().check();
        await page.getByRole("button", { name: "Share selected context" }).click();
      },
      [{ op: "share_context", from_project: general.id, to_project: "the new project", mode: "ongoing", items: [{ kind: "conversation", id: chatId }] }],
      "Ongoing access was shared.",
    ],
    [
      "the share revoked",
      () => page.getByRole("list", { name: "Shared context" }).getByRole("button", { name: "Revoke" }).first().click(),
      [{ op: "revoke_context_share", id: "the share" }],
      " · revoked",
    ],
  ];

  for (const [what, act, want, shown] of cases) {
    log(what);
    const before = changes().length;
    await act();
    const deadline = Date.now() + 10_000;
    while (changes().length - before < want.length && Date.now() < deadline) await page.waitForTimeout(50);
    await says(shown);
    await page.waitForTimeout(200);
    const got = changes().slice(before);
    const same =
      got.length === want.length &&
      got.every((g, i) =>
        Object.entries(want[i]).every(([k, v]) => (typeof v === "string" && v.startsWith("the ") ? g[k] !== undefined : JSON.stringify(g[k]) === JSON.stringify(v))) &&
        Object.keys(g).every((k) => k in want[i]),
      );
    if (!same) fail(`${what}: sent ${JSON.stringify(got)}, not ${JSON.stringify(want)}`);
    await run.shot(page, "connect-" + what.replace(/[^a-z]+/gi, "-"));
  }

  // The vault holds the pasted token no longer, and the store the connector.
  const after = await call(aux, { op: "snapshot" });
  if (after.connectors.some((c) => c.name === "github" || c.name === "my-api")) fail("connectors left: " + JSON.stringify(after.connectors));

  log("the sign-in this build lacks");
  await page.locator(".settings-list li", { hasText: "Google" }).getByText("This build of Dunmir has no Google sign-in yet.").waitFor();

  log("the background service, not offered here");
  if (!sent.some((r) => r.op === "service_status")) fail("the page never asked service_status");
  if ((await page.getByText("Keep running in the background").count()) !== 0) fail("the background-service row shows though it is not supported");
});
