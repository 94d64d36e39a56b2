// Trading with friends, once the Meeting Hall stands. Folded until "Open";
// its polls run only while it is unfolded (see usePoll), so a folded shop
// asks the maker's service nothing.

import { useEffect, useState } from "react";
import { meetingHallStands } from "../frame/logic";
import { store, useVorlen } from "../store";
import {
  FRIENDS_NOW,
  friendsOf,
  liveVisitorsText,
  NEW_CODE,
  notesOf,
  offerLine,
  offersOf,
  POLL_MS,
  readTradeLink,
  socialOf,
  socialToast,
  TRADED,
  tradeLinkLine,
  villageShareToast,
  visitorNames,
  linkAnswer,
  linkAnswerLine,
  askedToast,
  fromLinkToast,
  NO_CODE,
  OFFER_CANCELLED,
  OFFER_DECLINED,
  offerSentToast,
  removedToast,
  goodName,
  GUESTBOOK_MAX,
  TRADABLE,
  type FriendEntry,
  type Goods,
  type SocialEntry,
} from "./logic";
import { usePoll, type Ops } from "./hooks";
import type { ShopView } from "./view";

export function Trading({ v, ops }: { v: ShopView; ops: Ops }) {
  const snap = useVorlen((s) => s.snap);
  const pendingLink = useVorlen((s) => s.pendingLink);
  const [open, setOpen] = useState(false);
  // A link handed in unfolds trading, which stays open once it is answered.
  useEffect(() => {
    if (pendingLink) setOpen(true);
  }, [pendingLink]);
  if (!snap || !meetingHallStands(snap)) return null;
  const unfolded = open || !!pendingLink;
  return (
    <section className="shop-trading">
      <h3>
        Trading{" "}
        <button type="button" aria-expanded={unfolded} onClick={() => (unfolded ? (setOpen(false), store().set({ pendingLink: null })) : setOpen(true))}>
          {unfolded ? "Close" : "Open"}
        </button>
      </h3>
      {unfolded && <TradingBody v={v} ops={ops} shared={typeof snap.construction_shared === "string"} />}
    </section>
  );
}

function TradingBody({ v, ops, shared }: { v: ShopView; ops: Ops; shared: boolean }) {
  const pendingLink = useVorlen((s) => s.pendingLink);
  const trading = usePoll<unknown>({ op: "trading" }, POLL_MS.trading, true);
  const visits = usePoll<unknown>({ op: "visit_requests" }, POLL_MS.visit_requests, true);
  const notes = usePoll<unknown>({ op: "guestbook" }, POLL_MS.guestbook, true);
  const live = usePoll<unknown>({ op: "live_host" }, POLL_MS.live_host, true);
  const [code, setCode] = useState<string | null>(null);
  const [visiting, setVisiting] = useState<FriendEntry | null>(null);
  const [friendCode, setFriendCode] = useState("");
  const link = pendingLink ? readTradeLink(pendingLink) : null;
  const t = trading.data as { share_url?: unknown } | null;
  const shareUrl = typeof t?.share_url === "string" ? t.share_url : null;
  const friends = friendsOf(trading.data);
  const offers = offersOf(trading.data, friends);
  return (
    <div>
      {trading.error && <p className="error">{trading.error}</p>}
      {link && (
        <div className="pending-link">
          <p>{tradeLinkLine(link)}</p>
          <p>{linkAnswerLine(link)}</p>
          <button
            type="button"
            disabled={ops.busy("from_link")}
            onClick={() =>
              void ops
                .run<{ friend?: { name?: unknown } }>("from_link", linkAnswer(link), (a) =>
                  fromLinkToast(typeof a?.friend?.name === "string" && a.friend.name ? a.friend.name : link.from),
                )
                .then((a) => {
                  if (a !== undefined) store().set({ pendingLink: null });
                  trading.again();
                })
            }
          >
            Send them this trade
          </button>
        </div>
      )}
      <p className="live">{liveVisitorsText(visitorNames(live.data, friends))}</p>
      <div className="friend-code">
        {code ? <code>{code}</code> : null}
        <button type="button" disabled={ops.busy("code")} onClick={() => void ops.run<{ code?: string }>("code", { op: "friend_code" }, (a) => (setCode(a?.code || null), a?.code ? null : NO_CODE))}>
          My friend code
        </button>
        <button type="button" disabled={ops.busy("code")} onClick={() => void ops.run<{ code?: string }>("code", { op: "friend_code_new" }, (a) => (setCode(a?.code || null), NEW_CODE))}>
          New code
        </button>
      </div>
      <form
        className="friend-add"
        onSubmit={(e) => {
          e.preventDefault();
          void ops.run("friend_add", { op: "friend_add", code: friendCode.trim() }, () => (setFriendCode(""), FRIENDS_NOW)).then(trading.again);
        }}
      >
        <input aria-label="Friend's code" placeholder="A friend's code" value={friendCode} onChange={(e) => setFriendCode(e.target.value)} />
        <button type="submit" disabled={ops.busy("friend_add") || !friendCode.trim()}>
          Add friend
        </button>
      </form>
      <div className="share-village">
        <button type="button" disabled={ops.busy("village_share")} onClick={() => void ops.run("village_share", { op: "village_share", on: !shareUrl }, () => villageShareToast(!shareUrl)).then(trading.again)}>
          {shareUrl ? "Stop sharing the village" : "Share the village"}
        </button>
        {shareUrl ? <code>{shareUrl}</code> : null}
      </div>
      {friends.length > 0 && <h4>Friends</h4>}
      <ul className="friends">
        {friends.map((f) => (
          <li key={f.id} data-friend={f.id}>
            {f.name}
            <button type="button" onClick={() => setVisiting(visiting?.id === f.id ? null : f)}>
              {visiting?.id === f.id ? "Leave" : "Visit"}
            </button>
            <button type="button" disabled={ops.busy(`ask${f.id}`)} onClick={() => void ops.run(`ask${f.id}`, { op: "ask_to_visit", id: f.id }, () => askedToast(f.name))}>
              Ask to visit
            </button>
            <button type="button" disabled={ops.busy(`rm${f.id}`)} onClick={() => void ops.run(`rm${f.id}`, { op: "friend_remove", id: f.id }, () => removedToast(f.name)).then(trading.again)}>
              Remove
            </button>
          </li>
        ))}
      </ul>
      {visiting !== null && <Visit friend={visiting} ops={ops} />}
      {offers.length > 0 && <h4>Offers</h4>}
      <ul className="offers">
        {offers.map((o) => (
          <li key={o.id} data-offer={o.id}>
            {offerLine(o)}
            {o.mine ? (
              <button type="button" disabled={ops.busy(`offer${o.id}`)} onClick={() => void ops.run(`offer${o.id}`, { op: "trade_answer", id: o.id, action: "cancel" }, () => OFFER_CANCELLED).then(trading.again)}>
                Cancel
              </button>
            ) : (
              <>
                <button type="button" disabled={ops.busy(`offer${o.id}`)} onClick={() => void ops.run(`offer${o.id}`, { op: "trade_accept", id: o.id }, () => TRADED).then(trading.again)}>
                  Accept
                </button>
                <button type="button" disabled={ops.busy(`offer${o.id}`)} onClick={() => void ops.run(`offer${o.id}`, { op: "trade_answer", id: o.id, action: "decline" }, () => OFFER_DECLINED).then(trading.again)}>
                  Decline
                </button>
              </>
            )}
          </li>
        ))}
      </ul>
      <OfferForm friends={friends} ops={ops} after={trading.again} />
      {v.construction && (
        <label className="share-project">
          <input
            type="checkbox"
            checked={shared}
            disabled={ops.busy("share_construction")}
            onChange={(e) => void ops.run("share_construction", { op: "share_construction", on: e.target.checked })}
          />{" "}
          Let friends help with the current project
        </label>
      )}
      <SocialList title="Visit requests" what="visit" items={socialOf(visits.data, "requests")} ops={ops} after={visits.again} />
      <SocialList title="Notes for your visitors' book" what="note" items={socialOf(notes.data, "guestbook")} ops={ops} after={notes.again} />
    </div>
  );
}

/** A friend's village while visiting: its visitors' book, signing it, and whether they are in. */
function Visit({ friend, ops }: { friend: FriendEntry; ops: Ops }) {
  const visit = usePoll<{ village?: { name?: unknown } | null }>({ op: "visit", id: friend.id }, 0, true);
  const live = usePoll<{ online?: boolean }>({ op: "live_visit", id: friend.id }, POLL_MS.live_visit, true);
  const [note, setNote] = useState("");
  const name = typeof visit.data?.village?.name === "string" && visit.data.village.name ? visit.data.village.name : friend.name;
  return (
    <div className="visit">
      {visit.error && <p className="error">{visit.error}</p>}
      <h4>
        Visiting {name} {live.data?.online ? "· in now" : ""}
      </h4>
      <ul>
        {notesOf(visit.data).map((n, i) => (
          <li key={i}>
            {n.who ? `${n.who}: ` : ""}
            {n.text}
          </li>
        ))}
      </ul>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void ops.run("sign", { op: "sign_guestbook", id: friend.id, text: note.trim() }, () => (setNote(""), "Signed.")).then(visit.again);
        }}
      >
        <textarea
          aria-label="A note for their visitors' book"
          placeholder={`A note for ${name}'s visitors' book`}
          maxLength={GUESTBOOK_MAX}
          value={note}
          onChange={(e) => setNote(e.target.value.slice(0, GUESTBOOK_MAX))}
        />
        <button type="submit" disabled={ops.busy("sign") || !note.trim()}>
          Sign
        </button>
      </form>
    </div>
  );
}

const pick = (good: string, n: number): Goods => (good && n > 0 ? { [good]: n } : {});

/** An offer to a friend (a gift when nothing is wanted) or a link anyone can answer. */
function OfferForm({ friends, ops, after }: { friends: FriendEntry[]; ops: Ops; after: () => void }) {
  const [to, setTo] = useState("");
  const [give, setGive] = useState<string>(TRADABLE[0]);
  const [giveN, setGiveN] = useState(1);
  const [want, setWant] = useState("");
  const [wantN, setWantN] = useState(1);
  const [url, setUrl] = useState<string | null>(null);
  const count = (v: string) => Math.max(0, Math.min(9999, Math.trunc(Number(v)) || 0));
  const friend = friends.find((f) => f.id === to);
  return (
    <form
      className="offer"
      onSubmit={(e) => {
        e.preventDefault();
        if (friend) {
          void ops.run("offer", { op: "trade_offer", to: friend.id, give: pick(give, giveN), want: pick(want, wantN) }, () => offerSentToast(friend.name)).then(after);
        } else {
          void ops.run<{ url?: string }>("offer", { op: "trade_link", give: pick(give, giveN), want: pick(want, wantN) }, (a) => (setUrl(a?.url ?? null), null));
        }
      }}
    >
      <h4>Make an offer</h4>
      <label>
        To{" "}
        <select aria-label="Offer to" value={friend ? to : ""} onChange={(e) => setTo(e.target.value)}>
          <option value="">anyone with a link</option>
          {friends.map((f) => (
            <option key={f.id} value={f.id}>
              {f.name}
            </option>
          ))}
        </select>
      </label>
      <label>
        Give{" "}
        <input aria-label="Give count" type="number" min={1} max={9999} value={giveN} onChange={(e) => setGiveN(count(e.target.value))} />
        <select aria-label="Give" value={give} onChange={(e) => setGive(e.target.value)}>
          <TradableOptions />
        </select>
      </label>
      <label>
        For{" "}
        <input aria-label="Want count" type="number" min={1} max={9999} value={wantN} disabled={!want} onChange={(e) => setWantN(count(e.target.value))} />
        <select aria-label="Want" value={want} onChange={(e) => setWant(e.target.value)}>
          <option value="">nothing (a gift)</option>
          <TradableOptions />
        </select>
      </label>
      <button type="submit" disabled={ops.busy("offer") || giveN < 1 || (!friend && (!want || wantN < 1))}>
        {friend ? "Offer" : "Make a link"}
      </button>
      {url ? <code className="trade-url">{url}</code> : null}
    </form>
  );
}

/** Every good that can be traded, as the options of a goods menu. */
function TradableOptions() {
  return (
    <>
      {TRADABLE.map((g) => (
        <option key={g} value={g}>
          {goodName(g)}
        </option>
      ))}
    </>
  );
}

function SocialList({ title, what, items, ops, after }: { title: string; what: "visit" | "note"; items: SocialEntry[]; ops: Ops; after: () => void }) {
  if (!items.length) return null;
  return (
    <div>
      <h4>{title}</h4>
      <ul>
        {items.map((s) => (
          <li key={s.id}>
            {s.who}
            {s.text ? `: ${s.text}` : ""}
            {[true, false].map((approve) => (
              <button
                key={String(approve)}
                type="button"
                disabled={ops.busy(`${what}${s.id}`)}
                onClick={() => void ops.run(`${what}${s.id}`, { op: "answer_social", what, id: s.id, approve }, () => socialToast(what, approve)).then(after)}
              >
                {approve ? "Approve" : "Decline"}
              </button>
            ))}
          </li>
        ))}
      </ul>
    </div>
  );
}
