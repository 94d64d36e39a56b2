// The service worker's decisions, with a fake `self` and `clients`.
import { beforeAll, beforeEach, describe, expect, it } from "vitest";

type Handler = (e: unknown) => void;
const handlers: Record<string, Handler> = {};
const shown: { title: string; options: Record<string, unknown> }[] = [];
let windows: { url: string; focused: boolean; posted: unknown[]; focus(): Promise<void>; postMessage(m: unknown): void }[] = [];
const opened: string[] = [];

function win(url: string) {
  const w = {
    url,
    focused: false,
    posted: [] as unknown[],
    async focus() {
      w.focused = true;
    },
    postMessage(m: unknown) {
      w.posted.push(m);
    },
  };
  return w;
}

async function fire(type: string, e: Record<string, unknown>) {
  let wait: Promise<unknown> = Promise.resolve();
  handlers[type]({ ...e, waitUntil: (p: Promise<unknown>) => (wait = p) });
  await wait;
}

beforeAll(async () => {
  (globalThis as unknown as { self: unknown }).self = {
    location: { origin: "https://mac.example" },
    addEventListener: (type: string, h: Handler) => (handlers[type] = h),
    skipWaiting: () => {},
    registration: { showNotification: async (title: string, options: Record<string, unknown>) => void shown.push({ title, options }) },
    clients: {
      claim: async () => {},
      matchAll: async () => windows,
      openWindow: async (url: string) => void opened.push(url),
    },
  };
  // @ts-expect-error: a plain script of the public folder, loaded for its handlers
  await import("../public/sw.js");
});

beforeEach(() => {
  shown.length = 0;
  opened.length = 0;
  windows = [];
});

const data = (text: string) => ({ text: () => text, json: () => JSON.parse(text) });

describe("a push", () => {
  it.each<[string, ReturnType<typeof data> | null, string, Record<string, unknown>]>([
    [
      "a petition",
      data('{"title":"Budget","body":"Raise it to $8?","tag":"p-4","url":"/?panel=petitions"}'),
      "Budget",
      { body: "Raise it to $8?", tag: "p-4", data: { url: "/?panel=petitions" } },
    ],
    ["text that is not JSON", data("The Mayor needs you"), "Dunmir", { body: "The Mayor needs you", tag: "vorlen", data: { url: "/?panel=petitions" } }],
    ["JSON that is not an object", data("42"), "Dunmir", { body: "42", tag: "vorlen" }],
    ["nothing at all", null, "Dunmir", { body: "Something needs you.", tag: "vorlen", renotify: true, icon: "/icons/icon-192.png", badge: "/icons/icon-192.png" }],
    ["empty members", data('{"title":"","body":3}'), "Dunmir", { body: "Something needs you." }],
  ])("%s", async (_name, payload, title, options) => {
    await fire("push", { data: payload });
    expect(shown).toHaveLength(1);
    expect(shown[0].title).toBe(title);
    expect(shown[0].options).toMatchObject(options);
  });
});

describe("a notification click", () => {
  const click = (url: unknown) => {
    let closed = false;
    return fire("notificationclick", { notification: { data: { url }, close: () => (closed = true) } }).then(() => closed);
  };

  it("focuses an open page of this origin and names the panel", async () => {
    windows = [win("https://elsewhere.example/"), win("https://mac.example/?panel=chat")];
    expect(await click("/?panel=settings")).toBe(true);
    expect(windows[1]).toMatchObject({ focused: true, posted: [{ open: "settings" }] });
    expect(windows[0].focused).toBe(false);
    expect(opened).toEqual([]);
  });

  it.each<[string, unknown, string]>([
    ["this origin's address", "/?panel=chat", "https://mac.example/?panel=chat"],
    ["another origin's address", "https://evil.example/?panel=petitions", "https://mac.example/?panel=petitions"],
    ["a script address", "javascript:alert(1)", "https://mac.example/?panel=petitions"],
    ["no address", undefined, "https://mac.example/?panel=petitions"],
  ])("with no page open, opens %s as a window only on this origin", async (_name, url, want) => {
    windows = [win("https://elsewhere.example/")];
    await click(url);
    expect(opened).toEqual([want]);
  });

  it("sends the petitions panel when the address names none, or leads away", async () => {
    windows = [win("https://mac.example/")];
    await click("https://evil.example/?panel=settings");
    expect(windows[0].posted).toEqual([{ open: "petitions" }]);
  });
});

describe("requests", () => {
  it("answers none from a cache: the fetch handler leaves every request to the network", () => {
    let answered = false;
    handlers.fetch({ respondWith: () => (answered = true), request: { url: "https://mac.example/" } });
    expect(answered).toBe(false);
  });
});
