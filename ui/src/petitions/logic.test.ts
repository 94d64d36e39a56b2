import { describe, expect, it } from "vitest";
import type { Petition } from "../types";
import { askPieces, buttonsFor, dialogBody, dialogTitle, headText, kindLabel, needsStepUp, optionsNeedSettings, stepUpFailure, timeText, type Where } from "./logic";

const last = <T,>(xs: readonly T[]): T | undefined => xs[xs.length - 1];

function petition(kind: string, extra: Partial<Petition> = {}): Petition {
  return {
    id: 5,
    vorlen_id: 1,
    agent_id: 2,
    agent: "scribe",
    kind,
    ask: "rm -rf build",
    detail: {},
    status: "open",
    reply: null,
    created_at: "2025-03-01T10:00:00+01:00",
    resolved_at: null,
    ...extra,
  };
}

const desktop: Where = { phoneApp: false, remote: false, passkey: false };
const browserAway: Where = { phoneApp: false, remote: true, passkey: false };
const appNoKey: Where = { phoneApp: true, remote: true, passkey: false };
const appWithKey: Where = { phoneApp: true, remote: true, passkey: true };
const appAtHome: Where = { phoneApp: true, remote: false, passkey: false };

const labels = (p: Petition, w: Where) => buttonsFor(p, w).map((b) => b.label);

describe("petition buttons", () => {
  const always = { reason: "needs the network", always: { label: "Always allow npm" } };
  it.each([
    ["sandbox on the desktop", petition("sandbox", { detail: always }), desktop, ["Approve", "Always allow npm", "Deny", "Reply"]],
    ["sandbox from away", petition("sandbox", { detail: always }), browserAway, ["Approve", "Deny", "Reply"]],
    ["budget", petition("budget"), desktop, ["Raise", "Deny"]],
    ["fault", petition("fault"), desktop, ["Try again", "Dismiss", "Reply"]],
    ["fault asking for Claude", petition("fault", { detail: { sign_in: "claude" } }), desktop, ["Sign in to Claude", "Try again", "Dismiss", "Reply"]],
    ["fault asking for Claude from away", petition("fault", { detail: { sign_in: "claude" } }), browserAway, ["Try again", "Dismiss", "Reply"]],
    ["question", petition("question"), desktop, ["Approve", "Deny", "Reply"]],
    ["budget in the app without a passkey", petition("budget"), appNoKey, ["Raise on your computer"]],
    ["sandbox in the app without a passkey", petition("sandbox", { detail: always }), appNoKey, ["Approve on your computer"]],
    ["connector write in the app without a passkey", petition("connector_write"), appNoKey, ["Approve on your computer"]],
    ["web after a read in the app without a passkey", petition("web_after_read"), appNoKey, ["Approve on your computer"]],
    ["question in the app without a passkey", petition("question"), appNoKey, ["Approve", "Deny", "Reply"]],
    ["new cottage in the app without a passkey", petition("new_agent"), appNoKey, ["Approve", "Deny", "Reply"]],
    ["budget in the app with a passkey", petition("budget"), appWithKey, ["Raise", "Deny"]],
    ["budget in the app on this computer", petition("budget"), appAtHome, ["Raise", "Deny"]],
  ])("%s", (_name, p, w, want) => {
    expect(labels(p, w)).toEqual(want);
  });

  it("needs a reply for Reply, and a budget has none", () => {
    expect(buttonsFor(petition("question"), desktop).find((b) => b.action === "reply")?.needsReply).toBe(true);
    expect(buttonsFor(petition("budget"), desktop).some((b) => b.action === "reply")).toBe(false);
  });

  it("passes a guarded approval from away through Face ID, and nothing else", () => {
    for (const kind of ["sandbox", "budget", "connector_write", "web_after_read"]) {
      expect(needsStepUp(petition(kind), "approve", browserAway)).toBe(true);
      expect(needsStepUp(petition(kind), "approve", appWithKey)).toBe(true);
      expect(needsStepUp(petition(kind), "approve", desktop)).toBe(false);
      expect(needsStepUp(petition(kind), "deny", browserAway)).toBe(false);
    }
    expect(needsStepUp(petition("question"), "approve", browserAway)).toBe(false);
    expect(needsStepUp(petition("fault"), "approve", browserAway)).toBe(false);
  });
});

describe("petition texts", () => {
  it.each([
    [0, "NOTHING NEEDS YOU"],
    [1, "ONE THING NEEDS YOU"],
    [4, "4 THINGS NEED YOU"],
  ])("%d open", (n, want) => {
    expect(headText(n)).toBe(want);
  });

  it("shows when a petition was raised: the time today, with the date before today, the text when it is no time", () => {
    const now = new Date(2025, 2, 1, 12, 0);
    const today = timeText(new Date(2025, 2, 1, 9, 5).toISOString(), now);
    const earlier = timeText(new Date(2025, 1, 27, 9, 5).toISOString(), now);
    expect(today).toMatch(/09.05|9.05/);
    expect(earlier.endsWith(today)).toBe(true);
    expect(earlier.length).toBeGreaterThan(today.length);
    expect(timeText("whenever")).toBe("whenever");
  });

  it("labels each kind", () => {
    expect(kindLabel("web_after_read")).toBe("Going online after a read");
    expect(kindLabel("new_agent")).toBe("A new cottage");
  });

  it.each([
    ["sandbox shows the command as code", petition("sandbox"), [{ code: "rm -rf build" }]],
    ["a write shows its first line as text and the rest as code", petition("connector_write", { ask: "Send mail to ann@x\nSubject: hi\nBody" }), [{ text: "Send mail to ann@x" }, { code: "Subject: hi\nBody" }]],
    [
      "a held write shows the whole body it would send, not the ask's cut preview",
      petition("connector_write", {
        ask: 'SCRIBE comments on github: comment\nPOST https://api.github.com/repos/a/b/issues/1/comments\n{\n  "body": "hi …',
        detail: {
          connector: "github",
          url: "https://api.github.com/repos/a/b/issues/1/comments",
          request: { method: "POST", path: "/repos/a/b/issues/1/comments", body: { body: "hi" + " ".repeat(3000) + "token=s3cret" } },
        },
      }),
      [
        { text: "SCRIBE comments on github: comment" },
        { code: `POST https://api.github.com/repos/a/b/issues/1/comments\n{\n  "body": "hi${" ".repeat(3000)}token=s3cret"\n}` },
      ],
    ],
    [
      "a write whose detail lacks the request falls back to the ask",
      petition("connector_write", { ask: "Send\nbody", detail: { connector: "github", url: "https://x", request: "junk" } }),
      [{ text: "Send" }, { code: "body" }],
    ],
    ["a question is text", petition("question", { ask: "Which <b>one</b>?" }), [{ text: "Which <b>one</b>?" }]],
    [
      "a page to open after a read",
      petition("web_after_read", { detail: { tool: "web_fetch", read: "Gmail", value: "https://x.example/?q=secret" } }),
      [
        { text: "scribe read from Gmail this turn, and now wants to open this address:" },
        { code: "https://x.example/?q=secret" },
        { text: "Only allow it if nothing private is in it. Pages can ask agents to send your data somewhere." },
      ],
    ],
    [
      "a search after a read, with nothing named",
      petition("web_after_read", { agent: null, ask: "bevy engine", detail: { tool: "web_search" } }),
      [
        { text: "An agent read from one of your services this turn, and now wants to search the web for:" },
        { code: "bevy engine" },
        { text: "Only allow it if nothing private is in it. Pages can ask agents to send your data somewhere." },
      ],
    ],
  ])("%s", (_name, p, want) => {
    expect(askPieces(p)).toEqual(want);
  });

  it("ignores a detail that is not an object", () => {
    expect(labels(petition("sandbox", { detail: "junk" }), desktop)).toEqual(["Approve", "Deny", "Reply"]);
    expect(askPieces(petition("web_after_read", { detail: null, ask: "q" }))[1]).toEqual({ code: "q" });
  });

  it.each([
    ["budget", {}, "Raise the budget?"],
    ["connector_write", { connector: "Gmail" }, "Send to Gmail?"],
    ["connector_write", {}, "Send to the service?"],
    ["web_after_read", {}, "Let this go online?"],
    ["sandbox", {}, "Run outside the sandbox?"],
  ])("confirmation title of %s", (kind, detail, want) => {
    expect(dialogTitle(petition(kind, { detail }))).toBe(want);
  });

  it("words the confirmation's body with the reply", () => {
    const sandbox = petition("sandbox", { detail: { reason: "to install" } });
    expect(dialogBody(sandbox, "  ok go ")).toEqual([
      { text: "scribe wants to run this with full access to your computer:" },
      { code: "rm -rf build" },
      { text: "to install" },
      { text: "Reason: ok go" },
    ]);
    const budget = petition("budget", { ask: "The day's budget of $5.00 is spent." });
    expect(dialogBody(budget, "")).toEqual([{ text: "The day's budget of $5.00 is spent." }, { text: "Raise today's budget by half the daily budget." }]);
    expect(last(dialogBody(budget, "10"))).toEqual({ text: "Raise today's budget: 10." });
  });

  it.each([
    [new DOMException("x", "NotAllowedError"), "Face ID was cancelled or timed out."],
    [new DOMException("x", "InvalidStateError"), "This phone already has a Dunmir passkey; on the computer, allow Face ID setup again."],
    [new DOMException("x", "SecurityError"), "Face ID only works from the phone address set on the computer."],
    [new Error("the challenge has expired"), "the challenge has expired"],
  ])("an assertion failing with %s", (err, want) => {
    expect(stepUpFailure(err)).toBe(want);
  });

  it.each([
    ["set up Face ID on this phone first", true],
    ["only a paired phone can approve this", true],
    ["signed in with a passcode: pair this phone", true],
    ["not available yet", false],
  ])("options refused with %j lead to Settings: %j", (text, want) => {
    expect(optionsNeedSettings(text)).toBe(want);
  });
});
