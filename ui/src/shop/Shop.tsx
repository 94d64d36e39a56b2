// The shop: a panel folding out over the village view with the stores,
// today's prices, the construction project and the builder board, what goes
// on around the village, the catalogue of the chosen era, carts, trading and
// sharing. It only shows the snapshot and sends the village's operations;
// each answer or error comes back as a toast.

import { useEffect, useState } from "react";
import { request } from "../connection";
import { openTab } from "../frame/demo";
import { store, useVorlen } from "../store";
import type { Snapshot } from "../types";
import {
  afterApprove,
  buttonWord,
  canApprove,
  canDrop,
  planTitle,
  catalogueOf,
  coinText,
  contributeToast,
  countText,
  goodName,
  goodsText,
  lockReason,
  makeToast,
  pendingCoinsText,
  PLAN_APPROVED,
  PLAN_DROPPED,
  priceShown,
  setAsideToast,
  shopOpen,
} from "./logic";
import { Around } from "./Around";
import { Grounds } from "./Grounds";
import { chooseProject } from "./project";
import { useOps, type Ops } from "./hooks";
import { Share } from "./Share";
import { Trading } from "./Trading";
import { hasStock, shopView, storeGoods, thingName, type ShopView } from "./view";
import "./shop.css";

const STORAGE = "dunmir-shop";
const NARROW = 768;
// The least width beside the shop in which the village's name still reads,
// a few letters to a line: the caption's margins and 12em of name.
const MIN_NAME_ROOM = 32 + 192;
const PLACING_EVENTS = ["dunmir-place-construction", "dunmir-place-cottage", "dunmir-move-placement"];

function remembered(): string | null {
  try {
    return localStorage.getItem(STORAGE);
  } catch {
    return null;
  }
}

function remember(open: boolean) {
  try {
    localStorage.setItem(STORAGE, open ? "open" : "closed");
  } catch {
    // storage refused; the fold still works for this page
  }
}

/**
 * Tells the view under the shop how wide the shop stands over it, as
 * `--shop-width` on their common parent: the village's name wraps short of
 * the shop's corner instead of running under it. Where the shop leaves the
 * name too little room (a phone's unfolded shop covers the whole view), the
 * name stays as it is, under the shop with the rest of the view.
 */
function useWidthOnParent(el: HTMLElement | null) {
  useEffect(() => {
    const parent = el?.parentElement;
    if (!el || !parent) return;
    const tell = () => {
      const width = Math.ceil(el.getBoundingClientRect().width);
      if (parent.clientWidth - width < MIN_NAME_ROOM) parent.style.removeProperty("--shop-width");
      else parent.style.setProperty("--shop-width", `${width}px`);
    };
    tell();
    const watch = typeof ResizeObserver === "function" ? new ResizeObserver(tell) : null;
    watch?.observe(el);
    return () => {
      watch?.disconnect();
      parent.style.removeProperty("--shop-width");
    };
  }, [el]);
}

export function Shop() {
  const snap = useVorlen((s) => s.snap);
  const [shown, setShown] = useState<HTMLElement | null>(null);
  useWidthOnParent(shown);
  const pendingLink = useVorlen((s) => s.pendingLink);
  const [folded, setFolded] = useState<string | null>(remembered);
  const [width, setWidth] = useState(() => window.innerWidth);
  useEffect(() => {
    const on = () => setWidth(window.innerWidth);
    window.addEventListener("resize", on);
    return () => window.removeEventListener("resize", on);
  }, []);
  // Placing needs the map: on a narrow window the shop makes way for it.
  useEffect(() => {
    const makeWay = () => {
      if (window.innerWidth < NARROW) setFolded("closed");
    };
    for (const e of PLACING_EVENTS) window.addEventListener(e, makeWay);
    return () => {
      for (const e of PLACING_EVENTS) window.removeEventListener(e, makeWay);
    };
  }, []);
  const ops = useOps();
  if (!snap) return null;
  const v = shopView(snap);
  const open = shopOpen(folded, hasStock(v), width, !!pendingLink);
  const fold = (next: boolean) => {
    remember(next);
    setFolded(next ? "open" : "closed");
    if (!next && pendingLink) store().set({ pendingLink: null });
  };
  if (!open) {
    return (
      <div className="shop folded" ref={setShown}>
        <button type="button" onClick={() => fold(true)}>
          SHOP ›
        </button>
        {v.construction?.placement ? (
          <button type="button" disabled={ops.busy("contribute")} onClick={() => void ops.run("contribute", { op: "contribute_construction" }, contributeToast)}>
            CONTRIBUTE
          </button>
        ) : null}
      </div>
    );
  }
  return (
    <aside className="shop" aria-label="Shop" ref={setShown}>
      <header className="shop-head">
        <span>{v.village?.era_name ?? v.eras[(v.village?.era ?? 1) - 1] ?? ""}</span>
        {v.village?.plots_total ? (
          <span>
            {v.village.plots_used ?? 0} / {v.village.plots_total}
          </span>
        ) : null}
        <button type="button" aria-label="Help" onClick={() => openTab("help")}>
          ?
        </button>
        <button type="button" aria-label="Fold the shop" onClick={() => fold(false)}>
          ‹
        </button>
      </header>
      <Stores v={v} />
      <Prices v={v} />
      <Project v={v} ops={ops} />
      <Board v={v} ops={ops} />
      <Grounds v={v} placements={snap.placements} reserves={snap.reserves} ops={ops} />
      <Around v={v} ops={ops} />
      <Catalogue v={v} ops={ops} />
      <Trading v={v} ops={ops} />
      <Share v={v} />
    </aside>
  );
}

function Stores({ v }: { v: ShopView }) {
  const shown = new Map(v.materials);
  const goods = storeGoods(v);
  return (
    <section className="shop-stores">
      <h3>Stores</h3>
      <ul>
        {goods.map(([k, n]) => (
          <li key={k} data-good={k}>
            {shown.get(k) ?? goodName(k)} <b>{n}</b>
          </li>
        ))}
      </ul>
      <p className="coins">
        {countText(v.stock?.coin ?? 0, "coins")} · saved {coinText(v.stock?.saved_total ?? 0)}
      </p>
      {v.coinsPending.map((p, i) => (
        <p key={i} className="pending" title={p.final_by ? `Final by ${p.final_by}` : undefined}>
          {pendingCoinsText(p.coins, p.basis === "estimate")}
        </p>
      ))}
    </section>
  );
}

function Prices({ v }: { v: ShopView }) {
  if (!v.prices.length) return null;
  return (
    <section className="shop-prices">
      <h3>Today's prices</h3>
      <ul>
        {v.prices.map(([good, price, prev]) => {
          const p = priceShown(price, prev);
          return (
            <li key={good} data-good={good}>
              {goodName(good)} <b className="price">{p.price}</b>{" "}
              <span className="change">
                {p.arrow} {p.change}
              </span>
            </li>
          );
        })}
      </ul>
    </section>
  );
}

function Project({ v, ops }: { v: ShopView; ops: Ops }) {
  const c = v.construction;
  if (!c) return null;
  return (
    <section className="shop-project">
      <h3>Building the {thingName(v, c.thing).toLowerCase()}</h3>
      <ul>
        {c.cost.map(([good, need]) => (
          <li key={good}>
            {goodName(good)} {c.progress?.[good] ?? 0} / {need}
          </li>
        ))}
      </ul>
      {c.waiting ? <p className="waiting">{c.waiting}</p> : null}
      {c.placement ? (
        <button type="button" disabled={ops.busy("contribute")} onClick={() => void ops.run("contribute", { op: "contribute_construction" }, contributeToast)}>
          Contribute
        </button>
      ) : (
        <button type="button" onClick={() => window.dispatchEvent(new CustomEvent("dunmir-place-construction"))}>
          Choose its spot
        </button>
      )}
      <button type="button" disabled={ops.busy("abandon")} onClick={() => void ops.run("abandon", { op: "abandon_construction" }, () => setAsideToast(true))}>
        Set aside
      </button>
    </section>
  );
}

function Board({ v, ops }: { v: ShopView; ops: Ops }) {
  if (!v.plans.length) return null;
  return (
    <section className="shop-board">
      <h3>Builder board</h3>
      <ul>
        {v.plans.map((p) => (
          <li key={p.id}>
            {planTitle(p.kind, p.kind === "building" ? thingName(v, p.what) : p.what)} <span className="status">{p.status}</span>
            {p.waiting ? <span className="waiting"> {p.waiting}</span> : null}
            {canApprove(p.status) && (
              <button type="button" disabled={ops.busy(`plan${p.id}`)} onClick={() => void approvePlan(ops, p.id)}>
                Approve
              </button>
            )}
            {canDrop(p.status) && (
              <button type="button" disabled={ops.busy(`plan${p.id}`)} onClick={() => void ops.run(`plan${p.id}`, { op: "plan_drop", id: p.id }, () => PLAN_DROPPED)}>
                Remove
              </button>
            )}
          </li>
        ))}
      </ul>
    </section>
  );
}

/** Approves a plan, then starts placing what it made: the new agent's cottage, or the project's site. */
async function approvePlan(ops: Ops, id: number) {
  const plan = await ops.run<unknown>(`plan${id}`, { op: "plan_approve", id }, () => PLAN_APPROVED);
  if (plan === undefined) return;
  try {
    const next = afterApprove(plan, await request<Snapshot>({ op: "snapshot" }));
    if (next?.place === "cottage") window.dispatchEvent(new CustomEvent("dunmir-place-cottage", { detail: { agentId: next.agentId } }));
    else if (next?.place === "construction") window.dispatchEvent(new CustomEvent("dunmir-place-construction"));
  } catch {
    // no fresh snapshot: the village view offers the spot when its own arrives
  }
}

function Catalogue({ v, ops }: { v: ShopView; ops: Ops }) {
  const era = v.village?.era ?? 1;
  const [tab, setTab] = useState(era);
  if (!v.catalog.length) return null;
  const ctx = { era, eras: v.eras, catalog: v.catalog, built: v.built, vorlenId: v.vorlenId };
  return (
    <section className="shop-catalogue">
      <h3>Catalogue</h3>
      <div role="tablist">
        {v.eras.map((name, i) => (
          <button key={name} type="button" role="tab" aria-selected={tab === i + 1} className={i + 1 > era ? "later" : undefined} onClick={() => setTab(i + 1)}>
            {name}
          </button>
        ))}
      </div>
      <ul>
        {catalogueOf(v.catalog, tab).map((t) => {
          const lock = lockReason(t, ctx);
          const coins = typeof t.coins === "number" ? t.coins : null;
          return (
            <li key={t.id} data-thing={t.id}>
              <b>{t.name}</b> <span className="cost">{goodsText(t.cost)}</span>
              {lock ? (
                <span className="lock">{lock}</span>
              ) : t.kind === "building" || t.kind === "land" ? (
                <button type="button" disabled={ops.busy("choose")} onClick={() => chooseProject(v, ops, t.id)}>
                  {buttonWord(t.kind)}
                </button>
              ) : (
                <>
                  <button type="button" disabled={ops.busy(`make${t.id}`)} onClick={() => void ops.run(`make${t.id}`, { op: "make", kind: t.id }, () => makeToast(t.name))}>
                    {buttonWord(t.kind)}
                  </button>
                  {coins !== null && (
                    <button
                      type="button"
                      disabled={ops.busy(`make${t.id}`) || (v.stock?.coin ?? 0) < coins}
                      onClick={() => void ops.run(`make${t.id}`, { op: "make", kind: t.id, coins: true }, () => makeToast(t.name, coins))}
                    >
                      {countText(coins, "coins")}
                    </button>
                  )}
                </>
              )}
            </li>
          );
        })}
      </ul>
    </section>
  );
}
