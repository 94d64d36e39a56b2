// Held messages that need the person, above the composer whichever chat is
// open: those the program refused when the page came back (their chat may
// be gone with their agent), and those kept for another village than the
// one served here now. Each names the message and has "Cancel"; a refused
// one says why. A long message is quoted in part (its whole text on hover),
// so that it never hides the notices after it.

import { useVorlen } from "../store";
import { heldNotices, noticeQuote } from "./outbox";
import { pageOutbox, useOutbox } from "./outboxPage";

export function HeldNotices() {
  const items = useOutbox((v) => v.items);
  // The village the page shows: while cut off, the last one it talked to.
  const village = useVorlen((s) => s.snap?.village_identity ?? null);
  const { refused, elsewhere } = heldNotices(items, village);
  if (refused.length === 0 && elsewhere.length === 0) return null;
  const cancel = (key: string) => pageOutbox()?.cancel(key);
  return (
    <ul className="held-notices" aria-label="Messages not sent">
      {refused.map((x) => (
        <li key={x.key} className="refused">
          <span>
            Not sent: “<span dir="auto" title={x.shown}>{noticeQuote(x.shown)}</span>” — <span dir="auto">{x.refused}</span>
          </span>
          <button type="button" className="link" onClick={() => cancel(x.key)}>
            Cancel
          </button>
        </li>
      ))}
      {elsewhere.map((x) => (
        <li key={x.key}>
          <span>
            Kept for another village: “<span dir="auto" title={x.shown}>{noticeQuote(x.shown)}</span>”. It is sent when Dunmir serves that village here again.
          </span>
          <button type="button" className="link" onClick={() => cancel(x.key)}>
            Cancel
          </button>
        </li>
      ))}
    </ul>
  );
}
