// Messages that need the person, above the composer whichever chat is
// open: those whose send failed, kept with their own words and files (with
// "Send again", "Edit" and "Cancel"); the message the field holds to be
// edited, when its files are to be chosen again (a reload let them go);
// messages taken back to edit by another page (with "Edit" and "Cancel");
// held messages the program refused when
// the page came back (their chat may be gone with their agent); and held
// messages kept for another village than the one served here now. Each
// names the message and says why; a long message is quoted in part (its
// whole text on hover), so that it never hides the notices after it.
//
// The first notice (the newest message this page failed to send, when there
// is one) stands whole above the composer; the others follow in a short
// box of their own that scrolls, under a line that counts them. So on a
// phone the message just seen to fail, with its "Send again", is never
// scrolled out of sight by older ones, and those are known to be there.

import { useEffect, useId } from "react";
import { useVorlen } from "../store";
import { chatEnded, heldNotices, noticeQuote } from "./outbox";
import { pageOutbox, useOutbox } from "./outboxPage";
import { pageSender, useUnsent } from "./senderPage";
import { endSentence, LEFT_ON_ITS_WAY, noticeFiles, unsentNotices, type UnsentShown } from "./unsent";

/** What a kept message is: its words quoted, and the names of its files. */
function Quoted({ item }: { item: UnsentShown }) {
  return (
    <>
      “<span dir="auto" title={item.text}>{noticeQuote(item.text)}</span>”
      {item.files.length > 0 && (
        <>
          {" with "}
          <span dir="auto" title={item.files.join("\n")}>
            {noticeFiles(item.files)}
          </span>
        </>
      )}
    </>
  );
}

/** A message whose send failed, with what can be done with it; while it is sent again, only that. */
function UnsentNotice({ item, sending, busy }: { item: UnsentShown; sending: boolean; busy: boolean }) {
  const sender = pageSender();
  if (sending) {
    return (
      <li className="unsent">
        <span>
          Sending again: <Quoted item={item} />
        </span>
      </li>
    );
  }
  if (item.editing) {
    return (
      <li className="unsent">
        <span>
          Taken back to edit in another page, or one closed since: <Quoted item={item} />
        </span>
        <span className="notice-actions">
          <button type="button" className="link" onClick={() => sender.edit(item.key)}>
            Edit
          </button>
          <button type="button" className="link" onClick={() => sender.cancel(item.key)}>
            Cancel
          </button>
        </span>
      </li>
    );
  }
  // Left on its way by a page gone since: what it can be is said.
  const reason = item.reason || LEFT_ON_ITS_WAY;
  const ended = chatEnded(reason);
  return (
    <li className="refused unsent">
      <span>
        Not sent: <Quoted item={item} /> — <span dir="auto">{item.filesHeld && !ended ? reason : endSentence(reason)}</span>
        {ended && item.filesHeld && " Send again sends it to the chat open now."}
        {!item.filesHeld && (
          <>
            {" Its files are no longer held by this page: Edit puts its words back, to send with "}
            <span dir="auto" title={item.files.join("\n")}>
              {noticeFiles(item.files)}
            </span>
            {" chosen again."}
          </>
        )}
      </span>
      <span className="notice-actions">
        {item.filesHeld && (
          <button type="button" className="link" disabled={busy} onClick={() => void sender.sendAgain(item.key)}>
            Send again
          </button>
        )}
        <button type="button" className="link" onClick={() => sender.edit(item.key)}>
          Edit
        </button>
        <button type="button" className="link" onClick={() => sender.cancel(item.key)}>
          Cancel
        </button>
      </span>
    </li>
  );
}

export function HeldNotices() {
  // What an earlier page kept shows from the start.
  useEffect(() => void pageSender(), []);
  const items = useOutbox((v) => v.items);
  const kept = useUnsent((v) => v.items);
  const sending = useUnsent((v) => v.sending);
  const busy = useUnsent((v) => v.busy);
  // The village the page shows: while cut off, the last one it talked to.
  const village = useVorlen((s) => s.snap?.village_identity ?? null);
  const editing = useUnsent((v) => v.editing);
  const moreId = useId();
  const { refused, elsewhere } = heldNotices(items, village);
  const unsent = unsentNotices(kept, village);
  const choose = editing !== null && editing.choose.length > 0 ? editing : null;
  if (!choose && refused.length === 0 && elsewhere.length === 0 && unsent.here.length === 0 && unsent.elsewhere.length === 0) return null;
  const cancel = (key: string) => pageOutbox()?.cancel(key);
  const notices = [
    ...(choose
      ? [
          <li key={"editing-" + choose.key} className="unsent editing">
            <span>
              {"Editing a message not sent: choose "}
              <span dir="auto" title={choose.choose.join("\n")}>
                {noticeFiles(choose.choose)}
              </span>
              {" again to send with it. The page that held its files was closed or reloaded."}
            </span>
            <span className="notice-actions">
              <button type="button" className="link" onClick={() => pageSender().cancel(choose.key)}>
                Cancel
              </button>
            </span>
          </li>,
        ]
      : []),
    ...unsent.here.map((x) => <UnsentNotice key={x.key} item={x} sending={x.key === sending} busy={busy} />),
    ...unsent.elsewhere.map((x) => (
      <li key={x.key}>
        <span>
          Not sent, typed for another village: <Quoted item={x} />. It can be sent again when Dunmir serves that village here.
        </span>
        <button type="button" className="link" onClick={() => pageSender().cancel(x.key)}>
          Cancel
        </button>
      </li>
    )),
    ...refused.map((x) => (
      <li key={x.key} className="refused">
        <span>
          Not sent: “<span dir="auto" title={x.shown}>{noticeQuote(x.shown)}</span>” — <span dir="auto">{x.refused}</span>
        </span>
        <button type="button" className="link" onClick={() => cancel(x.key)}>
          Cancel
        </button>
      </li>
    )),
    ...elsewhere.map((x) => (
      <li key={x.key}>
        <span>
          Kept for another village: “<span dir="auto" title={x.shown}>{noticeQuote(x.shown)}</span>”. It is sent when Dunmir serves that village here again.
        </span>
        <button type="button" className="link" onClick={() => cancel(x.key)}>
          Cancel
        </button>
      </li>
    )),
  ];
  const more = notices.length - 1;
  const moreSaid = `${more} more ${more === 1 ? "message" : "messages"} not sent`;
  return (
    <div className="held-notices" role="group" aria-label="Messages not sent">
      <ul>{notices[0]}</ul>
      {more > 0 && (
        <>
          <div className="held-more" id={moreId}>
            {moreSaid}
          </div>
          {/* Focusable, so that it scrolls from the keyboard too. */}
          <ul className="held-rest" aria-labelledby={moreId} tabIndex={0}>
            {notices.slice(1)}
          </ul>
        </>
      )}
    </div>
  );
}
