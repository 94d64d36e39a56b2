// The service worker of the installable page. It caches nothing: the
// village is live and a stale copy would only mislead, so every request
// goes to the network (the empty fetch handler is there so that browsers
// offer installation). It shows the program's pushes as notifications, and
// a click on one brings this origin's page forward on the panel it names.
// Addresses from a push that lead off this origin are never opened.

const ICON = "/icons/icon-192.png";
const FALLBACK_URL = "/?panel=petitions";

/** The notification a push asks for: its JSON, or its text as the body. */
function noticeOf(data) {
  let p = null;
  try {
    p = data ? data.json() : null;
  } catch {
    p = null;
  }
  if (!p || typeof p !== "object") {
    let text = "";
    try {
      text = data ? data.text() : "";
    } catch {
      text = "";
    }
    p = { body: text };
  }
  const str = (v) => (typeof v === "string" && v !== "" ? v : null);
  return {
    title: str(p.title) ?? "Dunmir",
    options: {
      body: str(p.body) ?? "Something needs you.",
      tag: str(p.tag) ?? "vorlen",
      renotify: true,
      icon: ICON,
      badge: ICON,
      data: { url: str(p.url) ?? FALLBACK_URL },
    },
  };
}

/** The address to open: the url when it stays on this origin, else the petitions. */
function sameOriginUrl(url, origin) {
  if (typeof url !== "string" || url === "") return new URL(FALLBACK_URL, origin).href;
  try {
    const u = new URL(url, origin);
    return u.origin === origin ? u.href : new URL(FALLBACK_URL, origin).href;
  } catch {
    return new URL(FALLBACK_URL, origin).href;
  }
}

/** The panel an address names (its `panel` parameter), else the petitions. */
function panelOf(url) {
  try {
    return new URL(url).searchParams.get("panel") || "petitions";
  } catch {
    return "petitions";
  }
}

async function onClick(sw, notification) {
  notification.close();
  const origin = sw.location.origin;
  const url = sameOriginUrl(notification.data && notification.data.url, origin);
  const open = await sw.clients.matchAll({ type: "window", includeUncontrolled: true });
  const mine = open.find((c) => {
    try {
      return new URL(c.url).origin === origin;
    } catch {
      return false;
    }
  });
  if (mine) {
    await mine.focus();
    mine.postMessage({ open: panelOf(url) });
    return;
  }
  await sw.clients.openWindow(url);
}

function install(sw) {
  sw.addEventListener("install", () => sw.skipWaiting());
  sw.addEventListener("activate", (e) => e.waitUntil(sw.clients.claim()));
  sw.addEventListener("fetch", () => {});
  sw.addEventListener("push", (e) => {
    const n = noticeOf(e.data);
    e.waitUntil(sw.registration.showNotification(n.title, n.options));
  });
  sw.addEventListener("notificationclick", (e) => e.waitUntil(onClick(sw, e.notification)));
}

install(self);
