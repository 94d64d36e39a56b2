// Trading with friends, once the Meeting Hall stands. Folded until "Open";
// its polls run only while it is unfolded (see usePoll), so a folded shop
// asks the maker's service nothing.

import { useState } from "react";
import { meetingHallStands } from "../frame/logic";
import { store, useVorlen } from "../store";
import {
  FRIENDS_NOW,
  liveVisitorsText,
  NEW_CODE,
  POLL_MS,
  readTradeLink,
  socialToast,
  TRADED,
  tradeLinkLine,
  villageShareToast,
  goodName,
  goodsText,
  GUESTBOOK_MAX,
  TRADABLE,
  type Goods,
} from "./logic";
import { usePoll, type Ops } from "./hooks";
import type { ShopView } from "./view";

interface Friend {
  id: number | string;
  name: string;
}

interface Offer {
  id: number | string;
  from?: string;
  to?: string;
  give: Goods;
  want: Goods;
  mine?: boolean;
}

interface TradingAnswer {
  share_url?: string | null;
  friends?: Friend[];
  offers?: Offer[];
}

interface Social {
  id: number | string;
  name?: string;
  text?: string;
}

/** Visitors as names, whether the service lists names or entries with a name. */
function visitorNames(list: unknown[] | null | undefined): string[] {
  return (Array.isArray(list) ? list : [])
    .map((v) => (typeof v === "string" ? v : v && typeof v === "object" && typeof (v as { name?: unknown }).name === "string" ? (v as { name: string }).name : ""))
    .filter((n) => n);
}

export function Trading({ v, ops }: { v: ShopView; ops: Ops }) {
  const snap = useVorlen((s) => s.snap);
  const pendingLink = useVorlen((s) => s.pendingLink);
  const [open, setOpen] = useState(false);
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
      {unfolded && <TradingBody v={v} ops={ops} />}
    </section>
  );
}

function TradingBody({ ops }: { v: ShopView; ops: Ops }) {
  const pendingLink = useVorlen((s) => s.pendingLink);
  const trading = usePoll<TradingAnswer>({ op: "trading" }, POLL_MS.trading, true);
  const visits = usePoll<{ requests?: Social[] }>({ op: "visit_requests" }, POLL_MS.visit_requests, true);
  const notes = usePoll<{ guestbook?: Social[] }>({ op: "guestbook" }, POLL_MS.guestbook, true);
  const live = usePoll<{ visitors?: unknown[] | null }>({ op: "live_host" }, POLL_MS.live_host, true);
  const [code, setCode] = useState<string | null>(null);
  const [visiting, setVisiting] = useState<number | string | null>(null);
  const [friendCode, setFriendCode] = useState("");
  const link = pendingLink ? readTradeLink(pendingLink) : null;
  const t = trading.data;
  return (
    <div>
      {trading.error && <p className="error">{trading.error}</p>}
      {link && (
        <div className="pending-link">
          <p>{tradeLinkLine(link)}</p>
          <button
            type="button"
            disabled={ops.busy("from_link")}
            onClick={() =>
              void ops
                .run("from_link", { op: "trade_from_link", code: link.code, give: link.give, want: link.want }, () => TRADED)
                .then((a) => {
                  if (a !== undefined) store().set({ pendingLink: null });
                })
            }
          >
            Send them this trade
          </button>
        </div>
      )}
      <p>{liveVisitorsText(visitorNames(live.data?.visitors))}</p>
      <div className="friend-code">
        {code ? <code>{code}</code> : null}
        <button type="button" disabled={ops.busy("code")} onClick={() => void ops.run<{ code?: string }>("code", { op: "friend_code" }, (a) => (setCode(a?.code ?? null), null))}>
          My friend code
        </button>
        <button type="button" disabled={ops.busy("code")} onClick={() => void ops.run<{ code?: string }>("code", { op: "friend_code_new" }, (a) => (setCode(a?.code ?? null), NEW_CODE))}>
          New code
        </button>
      </div>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void ops.run("friend_add", { op: "friend_add", code: friendCode.trim() }, () => (setFriendCode(""), FRIENDS_NOW));
        }}
      >
        <input aria-label="Friend's code" value={friendCode} onChange={(e) => setFriendCode(e.target.value)} />
        <button type="submit" disabled={ops.busy("friend_add") || !friendCode.trim()}>
          Add friend
        </button>
      </form>
      <div className="share-village">
        <button type="button" disabled={ops.busy("village_share")} onClick={() => void ops.run("village_share", { op: "village_share", on: !t?.share_url }, () => villageShareToast(!t?.share_url)).then(trading.again)}>
          {t?.share_url ? "Stop sharing the village" : "Share the village"}
        </button>
        {t?.share_url ? <code>{t.share_url}</code> : null}
      </div>
      <ul className="friends">
        {(t?.friends ?? []).map((f) => (
          <li key={f.id}>
            {f.name}
            <button type="button" onClick={() => setVisiting(visiting === f.id ? null : f.id)}>
              {visiting === f.id ? "Leave" : "Visit"}
            </button>
            <button type="button" disabled={ops.busy(`ask${f.id}`)} onClick={() => void ops.run(`ask${f.id}`, { op: "ask_to_visit", id: f.id })}>
              Ask to visit
            </button>
            <button type="button" disabled={ops.busy(`rm${f.id}`)} onClick={() => void ops.run(`rm${f.id}`, { op: "friend_remove", id: f.id }).then(trading.again)}>
              Remove
            </button>
          </li>
        ))}
      </ul>
      {visiting !== null && <Visit id={visiting} ops={ops} />}
      <ul className="offers">
        {(t?.offers ?? []).map((o) => (
          <li key={o.id}>
            {o.from ?? o.to ?? ""}: {goodsText(o.give)} for {goodsText(o.want) || "nothing"}
            {o.mine ? (
              <button type="button" disabled={ops.busy(`offer${o.id}`)} onClick={() => void ops.run(`offer${o.id}`, { op: "trade_answer", id: o.id, action: "cancel" }).then(trading.again)}>
                Cancel
              </button>
            ) : (
              <>
                <button type="button" disabled={ops.busy(`offer${o.id}`)} onClick={() => void ops.run(`offer${o.id}`, { op: "trade_accept", id: o.id }, () => TRADED).then(trading.again)}>
                  Accept
                </button>
                <button type="button" disabled={ops.busy(`offer${o.id}`)} onClick={() => void ops.run(`offer${o.id}`, { op: "trade_answer", id: o.id, action: "decline" }).then(trading.again)}>
                  Decline
                </button>
              </>
            )}
          </li>
        ))}
      </ul>
      <OfferForm friends={t?.friends ?? []} ops={ops} after={trading.again} />
      <label>
        <input
          type="checkbox"
          disabled={ops.busy("share_construction")}
          onChange={(e) => void ops.run("share_construction", { op: "share_construction", on: e.target.checked })}
        />{" "}
        Let friends help with the current project
      </label>
      <SocialList title="Visit requests" what="visit" items={visits.data?.requests ?? []} ops={ops} after={visits.again} />
      <SocialList title="Notes for your visitors' book" what="note" items={notes.data?.guestbook ?? []} ops={ops} after={notes.again} />
    </div>
  );
}

interface VisitAnswer {
  village?: { name?: string } | null;
  guestbook?: Social[] | null;
}

/** A friend's village while visiting: its visitors' book, signing it, and whether they are in. */
function Visit({ id, ops }: { id: number | string; ops: Ops }) {
  const visit = usePoll<VisitAnswer>({ op: "visit", id }, 0, true);
  const live = usePoll<{ online?: boolean }>({ op: "live_visit", id }, POLL_MS.live_visit, true);
  const [text, setText] = useState("");
  return (
    <div className="visit">
      {visit.error && <p className="error">{visit.error}</p>}
      <h4>
        {visit.data?.village?.name ?? ""} {live.data?.online ? "· in now" : ""}
      </h4>
      <ul>
        {(visit.data?.guestbook ?? []).map((n) => (
          <li key={n.id}>
            {n.name ?? ""}: {n.text ?? ""}
          </li>
        ))}
      </ul>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void ops.run("sign", { op: "sign_guestbook", id, text: text.trim() }, () => (setText(""), "Signed.")).then(visit.again);
        }}
      >
        <textarea aria-label="A note for their visitors' book" maxLength={GUESTBOOK_MAX} value={text} onChange={(e) => setText(e.target.value.slice(0, GUESTBOOK_MAX))} />
        <button type="submit" disabled={ops.busy("sign") || !text.trim()}>
          Sign
        </button>
      </form>
    </div>
  );
}

const pick = (good: string, n: number): Goods => (good && n > 0 ? { [good]: n } : {});

/** An offer to a friend (a gift when nothing is wanted) or a link anyone can answer. */
function OfferForm({ friends, ops, after }: { friends: Friend[]; ops: Ops; after: () => void }) {
  const [to, setTo] = useState("");
  const [give, setGive] = useState<string>(TRADABLE[0]);
  const [giveN, setGiveN] = useState(1);
  const [want, setWant] = useState("");
  const [wantN, setWantN] = useState(1);
  const [url, setUrl] = useState<string | null>(null);
  const count = (v: string) => Math.max(0, Math.min(9999, Math.trunc(Number(v)) || 0));
  return (
    <form
      className="offer"
      onSubmit={(e) => {
        e.preventDefault();
        if (to) {
          void ops.run("offer", { op: "trade_offer", to: Number(to), give: pick(give, giveN), want: pick(want, wantN) }, () => "Offer sent.").then(after);
        } else {
          void ops.run<{ url?: string }>("offer", { op: "trade_link", give: pick(give, giveN), want: pick(want, wantN) }, (a) => (setUrl(a?.url ?? null), null));
        }
      }}
    >
      <select aria-label="Offer to" value={to} onChange={(e) => setTo(e.target.value)}>
        <option value="">a link</option>
        {friends.map((f) => (
          <option key={f.id} value={String(f.id)}>
            {f.name}
          </option>
        ))}
      </select>
      give
      <input aria-label="Give count" type="number" min={1} max={9999} value={giveN} onChange={(e) => setGiveN(count(e.target.value))} />
      <select aria-label="Give" value={give} onChange={(e) => setGive(e.target.value)}>
        {TRADABLE.map((g) => (
          <option key={g} value={g}>
            {goodName(g)}
          </option>
        ))}
      </select>
      for
      <input aria-label="Want count" type="number" min={1} max={9999} value={wantN} onChange={(e) => setWantN(count(e.target.value))} />
      <select aria-label="Want" value={want} onChange={(e) => setWant(e.target.value)}>
        <option value="">nothing (a gift)</option>
        {TRADABLE.map((g) => (
          <option key={g} value={g}>
            {goodName(g)}
          </option>
        ))}
      </select>
      <button type="submit" disabled={ops.busy("offer") || giveN < 1 || (!to && !want)}>
        {to ? "Offer" : "Make a link"}
      </button>
      {url ? <code className="trade-url">{url}</code> : null}
    </form>
  );
}

function SocialList({ title, what, items, ops, after }: { title: string; what: "visit" | "note"; items: Social[]; ops: Ops; after: () => void }) {
  if (!items.length) return null;
  return (
    <div>
      <h4>{title}</h4>
      <ul>
        {items.map((s) => (
            <li key={s.id}>
              {s.name ?? ""} {s.text ?? ""}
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
