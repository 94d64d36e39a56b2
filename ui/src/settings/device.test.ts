import { describe, expect, it } from "vitest";
import { toBase64url } from "../petitions/stepup";
import type { Req } from "../types";
import { notifyStatus, turnOffNotifications, turnOnNotifications, type NotifyFacts, type PushSub } from "./device";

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
