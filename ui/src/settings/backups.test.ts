import { describe, expect, it } from "vitest";
import { cloudStatusLine, firstUploadFailed, manifestLine, typedConfirms } from "./backups";

describe("a backup's manifest as shown", () => {
  it.each<[string, object, string]>([
    [
      "named villages with their work folders",
      { villages: ["Elm", "Ash"], agents: 3, files: 12, bytes: 1_540_000, created_at: "2025-03-07T14:15:02+01:00", workspaces: true },
      "Elm, Ash · 3 agents · 12 files · 1.5 MB · made 2025-03-07 14:15",
    ],
    ["no names, without work folders", { villages: [], agents: 1, files: 0, bytes: 0, created_at: "2025-03-07T14:15:02Z", workspaces: false }, "A village · 1 agents · 0 files · 0.0 MB · made 2025-03-07 14:15 · without work folders"],
    ["a manifest missing members", {}, "A village · 0 agents · 0 files · 0.0 MB"],
  ])("%s", (_what, m, want) => expect(manifestLine(m)).toBe(want));
});

describe("the cloud backup's state", () => {
  it.each<[object, string]>([
    [{ enabled: false, last_at: null, bytes: null }, "Off. An encrypted copy of this village (without work folders) can be kept with the Dunmir service."],
    [{ enabled: true, last_at: null, bytes: null }, "On. No copy has been made yet."],
    [{ enabled: true, last_at: "2025-03-07T14:15:02+01:00", bytes: 2_500_000 }, "On. Last copy 2025-03-07 14:15 (2.5 MB)."],
    [{ enabled: true, last_at: "2025-03-07T14:15:02+01:00", bytes: null }, "On. Last copy 2025-03-07 14:15."],
  ])("%j", (s, want) => expect(cloudStatusLine(s as never)).toBe(want));

  it.each<[string, string, boolean]>([
    ["Delete", "Delete", true],
    [" Delete ", "Delete", true],
    ["delete", "Delete", false],
    ["Restore", "Delete", false],
    ["", "Restore", false],
  ])("%j confirms %j: %s", (typed, word, want) => expect(typedConfirms(typed, word)).toBe(want));
});

describe("turning the cloud backup on while its first upload fails", () => {
  it("says the backup is on, that the upload failed and that it will be tried again", () => {
    const t = firstUploadFailed("couldn't reach the Dunmir service: Couldn't connect to server");
    expect(t).toBe(
      "Cloud backup is on. Its first upload didn't go through (couldn't reach the Dunmir service: Couldn't connect to server); Dunmir tries again within the hour, so keep the recovery code either way.",
    );
  });
});
