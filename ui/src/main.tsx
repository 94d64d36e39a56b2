// The page's start: the portrait mode draws one catalogue item alone;
// otherwise the store starts, the service worker is registered where the
// page may have one, and the application is drawn inside an error boundary.
// The 3D code (the village view, the portrait) loads only where it is drawn.

import { lazy, Suspense } from "react";
import { createRoot } from "react-dom/client";
import { hostInfo } from "./connection";
import { pageOutbox } from "./composer/outboxPage";
import { pageSender } from "./composer/senderPage";
import { App, ErrorBoundary } from "./frame/App";
import { store } from "./store";
import "@fontsource/eb-garamond";
import "@fontsource/im-fell-english-sc";
import "./styles.css";

// The portrait's 3D code loads only on the portrait page.
const Portrait = lazy(() => import("./village/Portrait").then((m) => ({ default: m.Portrait })));

function start(): void {
  const root = createRoot(document.getElementById("root")!);
  const params = new URLSearchParams(location.search);
  if (params.has("portrait")) {
    root.render(
      <Suspense fallback={null}>
        <Portrait kind={params.get("portrait") || "cottage"} />
      </Suspense>,
    );
    return;
  }
  void store().init();
  // Messages an earlier page held go once this one signs in; those whose
  // chat ended meanwhile come back to the person's kept messages.
  pageSender();
  pageOutbox();
  const host = hostInfo();
  if (!host.inShell && "serviceWorker" in navigator && window.isSecureContext) {
    navigator.serviceWorker.register("/sw.js").catch((err) => console.warn("[sw]", err));
  }
  root.render(
    <ErrorBoundary>
      <App />
    </ErrorBoundary>,
  );
}

start();
