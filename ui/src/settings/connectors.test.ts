import { describe, expect, it } from "vitest";
import {
  connectorRows,
  connectorState,
  keptText,
  providerState,
  saveRequests,
  serviceRowShown,
  shareLine,
  shareRequest,
  tokenPlaceholder,
  writeList,
  type ConnectorEntry,
  type ConnectorRow,
  type Preset,
  type Presets,
  type SignInProvider,
} from "./connectors";

const preset = (name: string, over: Partial<Preset> = {}): Preset => ({
  name,
  title: name[0].toUpperCase() + name.slice(1),
  base_url: `https://${name}.example`,
  auth: { kind: "bearer" },
  token_help: "",
  example: "",
  own_address: false,
  ...over,
});
const entry = (name: string, over: Partial<ConnectorEntry> = {}): ConnectorEntry => ({
  name,
  base_url: `https://${name}.example`,
  token: true,
  title: null,
  sign_in: null,
  via_sign_in: false,
  write: false,
  ...over,
});
const google: SignInProvider = {
  name: "google",
  title: "Google",
  services: ["gmail", "google-drive"],
  opens: "Gmail, Drive",
  writes: true,
  ready: true,
  why_not: null,
  signed_in: false,
  write_signed_in: false,
};
const presets: Presets = {
  presets: [preset("github"), preset("gmail", { auth: { kind: "sign_in" } }), preset("jira", { auth: { kind: "basic" }, own_address: true })],
  providers: [google],
  writes: [
    { connector: "github", name: "issue", title: "open an issue" },
    { connector: "github", name: "comment", title: "comment on an issue" },
    { connector: "gmail", name: "send", title: "send an email" },
  ],
  write_help: {},
};
const row = (name: string, e: ConnectorEntry | null): ConnectorRow =>
  connectorRows(presets, e ? [e] : []).find((r) => r.name === name)!;

describe("connector rows", () => {
  it("lists presets and configured connectors without one, connected first", () => {
    const rows = connectorRows(presets, [entry("jira"), entry("zeta", { title: null }), entry("alpha", { token: false }), entry("github", { token: false })]);
    expect(rows.map((r) => r.name)).toEqual(["jira", "zeta", "github", "gmail", "alpha"]);
    expect(rows.find((r) => r.name === "zeta")!.preset).toBeNull();
    expect(rows.find((r) => r.name === "gmail")!.provider?.name).toBe("google");
  });

  it.each<[string, ConnectorEntry | null, string]>([
    ["not configured", null, "no token"],
    ["configured without a token", entry("github", { token: false }), "no token"],
    ["with a token", entry("github"), "connected"],
    ["through a sign-in", entry("gmail", { via_sign_in: true, sign_in: "google" }), "via Google"],
    ["writes allowed", entry("gmail", { via_sign_in: true, sign_in: "google", write: true }), "reads · writes"],
  ])("%s says %j", (_what, e, want) => {
    expect(connectorState(row(e?.name ?? "github", e))).toBe(want);
  });

  it.each<[Partial<SignInProvider>, string | null]>([
    [{}, null],
    [{ signed_in: true }, "signed in"],
    [{ signed_in: true, write_signed_in: true }, "reads · writes"],
  ])("a provider %j says %j", (over, want) => expect(providerState({ ...google, ...over })).toBe(want));
});

describe("saving a connector", () => {
  it.each<[string, string, string, unknown]>([
    ["a preset at its own address", "github", " tok ", { reqs: [{ op: "connector_set", name: "github", base_url: null }, { op: "connector_token", name: "github", token: "tok" }] }],
    ["a preset that needs an address", "jira", "me@x.com:t", { why: "give jira's https address" }],
    ["no token", "github", "  ", { why: "paste the token" }],
    ["a connector without a preset", "zeta", "tok", { reqs: [{ op: "connector_token", name: "zeta", token: "tok" }] }],
  ])("%s", (_what, name, token, want) => {
    const r = connectorRows(presets, [entry("zeta")]).find((x) => x.name === name)!;
    expect(saveRequests(r, token, "")).toEqual(want);
  });

  it("sends the own address given for a preset that asks for one", () => {
    expect(saveRequests(row("jira", null), "me@x.com:t", " https://me.atlassian.net ")).toEqual({
      reqs: [
        { op: "connector_set", name: "jira", base_url: "https://me.atlassian.net" },
        { op: "connector_token", name: "jira", token: "me@x.com:t" },
      ],
    });
  });

  it("names the write actions, and basic authentication's form", () => {
    expect(writeList(presets.writes, "github")).toBe("Agents may ask to open an issue; comment on an issue");
    expect(writeList(presets.writes, "jira")).toBeNull();
    expect(tokenPlaceholder(presets.presets[2])).toBe("email:api-token");
    expect(tokenPlaceholder(null)).toBe("Paste the token");
  });
});

describe("service access and shared context", () => {
  it("counts what a revoke kept", () => {
    expect(keptText({ notes: [{ id: 1, title: "a" }, { id: 2, title: "b" }], agent_notes: [7] })).toBe(
      "After revoking, Dunmir still has 2 library note(s) and 1 agent memory reference(s). ",
    );
  });

  it.each<[number | null, number | null, number[], unknown]>([
    [1, 2, [5, 6], { op: "share_context", from_project: 1, to_project: 2, mode: "ongoing", items: [{ kind: "conversation", id: 5 }, { kind: "conversation", id: 6 }] }],
    [1, 1, [5], null],
    [1, 2, [], null],
    [null, 2, [5], null],
  ])("from %j to %j with %j", (from, to, chosen, want) => {
    expect(shareRequest(from, to, "ongoing", chosen)).toEqual(want);
  });

  it("shows a share with its labels, and revoked ones as such", () => {
    const s = { id: 1, from_project: 1, from_name: "General", to_project: 2, to_name: "Site", mode: "snapshot", labels: ["Conversation: a", "Conversation: b"], created_at: "", revoked_at: null };
    expect(shareLine(s)).toBe("General → Site · snapshot · Conversation: a, Conversation: b");
    expect(shareLine({ ...s, revoked_at: "2026-01-01" })).toBe("General → Site · snapshot · Conversation: a, Conversation: b · revoked");
  });

  it.each<[unknown, boolean]>([
    [{ supported: false, installed: false, running: false, inside: false }, false],
    [{ supported: true, installed: false, running: false, inside: false }, true],
    [null, false],
    ["not available yet", false],
  ])("the background-service row for %j shows: %s", (s, want) => expect(serviceRowShown(s)).toBe(want));
});
