// The line a page shows while it can't reach its program. It stands in the
// page's flow, above the menubar, so it pushes the page down rather than
// covering any control.

import { useStore } from "zustand";
import { hostInfo, linkStore } from "../connection";
import { offlineBanner } from "./logic";

export function OfflineBanner() {
  const link = useStore(linkStore);
  const text = offlineBanner(link, hostInfo());
  if (!text) return null;
  return (
    <div className="link-banner" role="status">
      {text}
    </div>
  );
}
