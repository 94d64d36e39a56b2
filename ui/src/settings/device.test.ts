import { describe, expect, it } from "vitest";
import { toBase64url } from "../petitions/stepup";
import type { Req } from "../types";
import {
  appFaceIdAvailable,
  appPushPermission,
  notifyStatus,
  OPTIONS_EVERY_MS,
  SetupOptions,
  setUpAppFaceId,
  turnOffNotifications,
  turnOnAppNotifications,
  turnOnNotifications,
  unpairThisDevice,
  type NotifyFacts,
  type PushSub,
} from "./device";

const browser: NotifyFacts = {
  phoneApp: false,
  appleMobile: false,
  standalone: false,
  serviceWorker: true,
  pushManager: true,
  notifications: true,
  secure: true,
  permission: "default",
  subscribed: false,
  devicePush: false,
};

describe("notifyStatus", () => {
  it.each<[string, Partial<NotifyFacts>, string]>([
    ["phone app, allowed and recorded", { phoneApp: true, appPermission: "granted", devicePush: true }, "on"],
    ["phone app, allowed but not recorded by the program", { phoneApp: true, appPermission: "granted", devicePush: false }, "off"],
    ["phone app, refused", { phoneApp: true, appPermission: "denied", devicePush: true }, "blocked"],
    ["phone app, not asked yet", { phoneApp: true, appPermission: "prompt" }, "off"],
    ["iPhone browser, not installed", { appleMobile: true }, "needs-install"],
    ["iPhone, installed, subscribed and recorded", { appleMobile: true, standalone: true, subscribed: true, devicePush: true }, "on"],
    ["no service worker", { serviceWorker: false }, "unsupported"],
    ["no push manager", { pushManager: false }, "unsupported"],
    ["no notifications", { notifications: false }, "unsupported"],
    ["not a secure page", { secure: false }, "unsupported"],
    ["permission refused", { permission: "denied", subscribed: true, devicePush: true }, "blocked"],
    ["subscribed and recorded", { permission: "granted", subscribed: true, devicePush: true }, "on"],
    ["subscribed, but the program has no record", { permission: "granted", subscribed: true, devicePush: false }, "off"],
    ["recorded, but the browser lost its subscription", { permission: "granted", subscribed: false, devicePush: true }, "off"],
  ])("%s", (_name, facts, want) => {
    expect(notifyStatus({ ...browser, ...facts })).toBe(want);
  });
});

describe("turning notifications on and off", () => {
  const KEY = new Uint8Array([4, 1, 2, 3]);
  const OTHER = new Uint8Array([4, 9, 9, 9]);

  function sub(name: string, key: Uint8Array, log: string[]): PushSub {
    return {
      options: { applicationServerKey: key.buffer.slice(0) as ArrayBuffer },
      toJSON: () => ({ endpoint: "https://push.example/" + name, keys: { p256dh: "P", auth: "A" } }),
      unsubscribe: async () => {
        log.push("unsubscribe " + name);
        return true;
      },
    };
  }

  function deps(opts: { permission?: string; existing?: Uint8Array | null; refuse?: boolean }) {
    const log: string[] = [];
    const sent: Req[] = [];
    const d = {
      requestPermission: async () => opts.permission ?? "granted",
      getSubscription: async () => (opts.existing ? sub("old", opts.existing, log) : null),
      subscribe: async (key: Uint8Array) => {
        log.push("subscribe " + Array.from(key).join("."));
        return sub("new", key, log);
      },
      request: async <T,>(req: Req): Promise<T> => {
        sent.push(req);
        if (req.op === "push_key") return { key: toBase64url(KEY) } as T;
        if (req.op === "push_subscribe" && opts.refuse) throw new Error("notifications are for paired phones; pair this browser first");
        return {} as T;
      },
    };
    return { d, log, sent };
  }

  it("subscribes with the program's key and sends the subscription's endpoint and keys", async () => {
    const t = deps({});
    await turnOnNotifications(t.d);
    expect(t.log).toEqual(["subscribe 4.1.2.3"]);
    expect(t.sent[t.sent.length - 1]).toEqual({ op: "push_subscribe", subscription: { endpoint: "https://push.example/new", keys: { p256dh: "P", auth: "A" } } });
  });

  it("replaces a subscription made with another key, and reuses one made with this key", async () => {
    const other = deps({ existing: OTHER });
    await turnOnNotifications(other.d);
    expect(other.log).toEqual(["unsubscribe old", "subscribe 4.1.2.3"]);
    const same = deps({ existing: KEY });
    await turnOnNotifications(same.d);
    expect(same.log).toEqual([]);
    expect(same.sent[same.sent.length - 1]).toMatchObject({ op: "push_subscribe", subscription: { endpoint: "https://push.example/old" } });
  });

  it("drops the new subscription when the program refuses it, and says why", async () => {
    const t = deps({ refuse: true });
    await expect(turnOnNotifications(t.d)).rejects.toThrow("pair this browser first");
    expect(t.log).toEqual(["subscribe 4.1.2.3", "unsubscribe new"]);
  });

  it("asks for nothing more when notifications weren't allowed", async () => {
    const t = deps({ permission: "denied" });
    await expect(turnOnNotifications(t.d)).rejects.toThrow("Notifications weren't allowed.");
    expect(t.sent).toEqual([]);
  });

  it("turns off in the browser, then in the program", async () => {
    const t = deps({ existing: KEY });
    await turnOffNotifications(t.d);
    expect(t.log).toEqual(["unsubscribe old"]);
    expect(t.sent).toEqual([{ op: "push_unsubscribe" }]);
  });
});

describe("the phone app's own paths", () => {
  /** A native side answering from a table, with a log of the calls. */
  function native(answers: Record<string, unknown>) {
    const calls: [string, unknown][] = [];
    const call = async <T,>(name: string, args?: Record<string, unknown>): Promise<T | null> => {
      calls.push([name, args]);
      const a = answers[name];
      if (a instanceof Error) throw a;
      return (a ?? null) as T | null;
    };
    return { call, calls };
  }
  function requests(answer: unknown = {}) {
    const sent: Req[] = [];
    const request = async <T,>(req: Req): Promise<T> => {
      sent.push(req);
      return answer as T;
    };
    return { sent, request };
  }

  it.each<[string, Record<string, unknown>, unknown, string | null]>([
    ["a device token from a release build", { "plugin:vorlen-push|register": { token: "ab".repeat(32) }, companion_info: { sandbox: false } }, { apns: "ab".repeat(32), sandbox: false }, null],
    ["a development build", { "plugin:vorlen-push|register": { token: "cd".repeat(32) }, companion_info: { sandbox: true } }, { apns: "cd".repeat(32), sandbox: true }, null],
    ["no companion info: not a sandbox", { "plugin:vorlen-push|register": { token: "ef".repeat(32) } }, { apns: "ef".repeat(32), sandbox: false }, null],
    ["no token: refused", { "plugin:vorlen-push|register": { token: "" } }, null, "Notifications weren't allowed."],
    ["the app's registration failed", { "plugin:vorlen-push|register": new Error("APNs said no") }, null, "APNs said no"],
  ])("Notify me in the app: %s", async (_what, answers, subscription, error) => {
    const n = native(answers);
    const r = requests();
    const done = turnOnAppNotifications(n.call, r.request);
    if (error) {
      await expect(done).rejects.toThrow(error);
      expect(r.sent).toEqual([]);
    } else {
      await done;
      expect(r.sent).toEqual([{ op: "push_subscribe", subscription }]);
    }
  });

  it("registers the app's Face ID key with its signature over the label, purpose and challenge", async () => {
    const n = native({ "plugin:vorlen-push|face_id_key": { public_key: "PUB" }, "plugin:vorlen-push|face_id_sign": { signature: "SIG" } });
    const device = { id: 3, name: "iPhone", created_at: "", last_seen: null, push: false, passkey: true, passkey_setup: false };
    const r = requests({ device });
    const got = await setUpAppFaceId({ app: true, challenge: "CH", rp_id: "", user_id: "", user_name: "", timeout_ms: 0 }, n.call, r.request);
    expect(got).toEqual(device);
    expect(n.calls).toEqual([
      ["plugin:vorlen-push|face_id_key", undefined],
      ["plugin:vorlen-push|face_id_sign", { message: "dunmir-face-id:register:CH", reason: "Set up Face ID for approvals in Dunmir" }],
    ]);
    expect(r.sent).toEqual([{ op: "passkey_register", app_key: { public_key: "PUB", challenge: "CH", signature: "SIG" } }]);
  });

  it.each<[string, Record<string, unknown>, string]>([
    ["no key", { "plugin:vorlen-push|face_id_sign": { signature: "SIG" } }, "Face ID didn't give its key."],
    ["no signature (cancelled)", { "plugin:vorlen-push|face_id_key": { public_key: "PUB" } }, "Face ID didn't sign."],
  ])("Face ID in the app with %s sends nothing", async (_what, answers, error) => {
    const r = requests();
    await expect(setUpAppFaceId({ app: true, challenge: "CH", rp_id: "", user_id: "", user_name: "", timeout_ms: 0 }, native(answers).call, r.request)).rejects.toThrow(error);
    expect(r.sent).toEqual([]);
  });

  it.each<[unknown, string | null, boolean]>([
    [{ permission: "granted", available: true }, "granted", true],
    [{ permission: "denied", available: false }, "denied", false],
    [null, null, false],
    [{ permission: 1, available: "yes" }, null, false],
  ])("the app's status %j", async (answer, permission, available) => {
    const n = native({ "plugin:vorlen-push|status": answer, "plugin:vorlen-push|face_id_status": answer });
    expect(await appPushPermission(n.call)).toBe(permission);
    expect(await appFaceIdAvailable(n.call)).toBe(available);
  });
});

describe("Face ID setup options", () => {
  function harness(app: boolean) {
    const sent: Req[] = [];
    const pending: ((o: unknown) => void)[] = [];
    let tick: (() => void) | null = null;
    let changes = 0;
    const o = new SetupOptions(app, {
      request: <T,>(req: Req) => {
        sent.push(req);
        return new Promise<T>((res) => pending.push(res as (o: unknown) => void));
      },
      setInterval: (f, ms) => {
        expect(ms).toBe(OPTIONS_EVERY_MS);
        tick = f;
        return 1;
      },
      clearInterval: () => {
        tick = null;
      },
      onChange: () => changes++,
    });
    return { o, sent, pending, tick: () => tick?.(), ticking: () => tick !== null, changes: () => changes };
  }
  const opts = (challenge: string) => ({ challenge, rp_id: "phone.example", user_id: "dQ", user_name: "Phone", timeout_ms: 60_000 });

  it("asks when shown and again every 90 seconds, the phone app saying so", async () => {
    const h = harness(true);
    h.o.open();
    h.tick();
    expect(h.sent).toEqual([{ op: "passkey_options", app: true }, { op: "passkey_options", app: true }]);
    const b = harness(false);
    b.o.open();
    expect(b.sent).toEqual([{ op: "passkey_options" }]);
  });

  it("keeps the newest options when an older answer comes late", async () => {
    const h = harness(false);
    h.o.open();
    h.tick();
    h.pending[1](opts("new"));
    await Promise.resolve();
    await Promise.resolve();
    h.pending[0](opts("old"));
    await new Promise((r) => setTimeout(r, 0));
    expect(h.o.current?.challenge).toBe("new");
  });

  it("stops asking once closed, and a late answer changes nothing", async () => {
    const h = harness(false);
    h.o.open();
    h.o.close();
    expect(h.ticking()).toBe(false);
    h.pending[0](opts("late"));
    await new Promise((r) => setTimeout(r, 0));
    expect(h.o.current).toBeNull();
    expect(h.changes()).toBe(0);
  });
});

describe("unpairing this device", () => {
  it.each<[string, Error | null, string[]]>([
    // [what the program answers, the steps taken]
    ["the program forgets it first", null, ["unpair_self", "forget", "restart"]],
    ["the program cannot be told: the phone keeps its pairing", new Error("the bridge is closed"), ["unpair_self"]],
  ])("%s", async (_name, refusal, steps) => {
    const log: string[] = [];
    const done = unpairThisDevice({
      request: async <T,>(req: Req): Promise<T> => {
        log.push(req.op);
        if (refusal) throw refusal;
        return {} as T;
      },
      forget: async () => {
        log.push("forget");
      },
      restart: () => log.push("restart"),
    });
    if (refusal) await expect(done).rejects.toThrow(refusal.message);
    else await done;
    expect(log).toEqual(steps);
  });
});
