// Around the village: coppice, quarry and dock, the grain patch, flocks,
// workshops, the festival green, boat outings, the charter and carts.

import { useState } from "react";
import {
  allButton,
  canSend,
  cartCount,
  cartNeighbours,
  cartToast,
  CART_MAX,
  CART_MIN,
  CHARTERED,
  craftToast,
  fedToast,
  FESTIVAL_OVER,
  festivalToast,
  flockAutoToast,
  goodName,
  goodsText,
  GRAIN_CROPS,
  NO_NEIGHBOUR,
  outingToast,
  patchToast,
  TRADABLE,
} from "./logic";
import type { Ops } from "./hooks";
import type { ShopView } from "./view";

export function Around({ v, ops }: { v: ShopView; ops: Ops }) {
  const vil = v.village;
  return (
    <>
      {vil && (
        <section className="shop-around">
          <h3>Around the village</h3>
          <p>Coppice: {vil.coppice ?? 0} of 10 turns · Quarry: {vil.quarry ?? 0} of 3 turns</p>
          <Patch v={v} ops={ops} />
          <Flocks v={v} ops={ops} />
          <Boats v={v} ops={ops} />
        </section>
      )}
      <Workshops v={v} ops={ops} />
      <Festival v={v} ops={ops} />
      <Charter v={v} ops={ops} />
      <Carts v={v} ops={ops} />
    </>
  );
}

function Patch({ v, ops }: { v: ShopView; ops: Ops }) {
  const plan = v.village?.patch_plan ?? [];
  if (plan.length !== 3) return null;
  return (
    <div className="shop-patch">
      Grain patch:
      {plan.map((crop, i) => (
        <label key={i}>
          {i + 1}
          <select
            aria-label={`Space ${i + 1}`}
            value={crop}
            disabled={ops.busy("patch")}
            onChange={(e) => {
              const crops = [...plan];
              crops[i] = e.target.value;
              const name = GRAIN_CROPS.find((c) => c.id === e.target.value)?.name ?? e.target.value;
              void ops.run("patch", { op: "patch_plan", crops }, () => patchToast(i + 1, name));
            }}
          >
            {GRAIN_CROPS.map((c) => (
              <option key={c.id} value={c.id} title={c.yields}>
                {c.name}
              </option>
            ))}
          </select>
        </label>
      ))}
    </div>
  );
}

function Flocks({ v, ops }: { v: ShopView; ops: Ops }) {
  const flocks = v.village?.flocks ?? [];
  if (!flocks.length) return null;
  return (
    <ul className="shop-flocks">
      {flocks.map((f) => {
        const feed = goodsText(v.flockKinds.find((k) => k.id === f.id)?.feed ?? []);
        return (
          <li key={f.id} data-flock={f.id}>
            {f.id} {f.progress}/{f.turns}
            <button type="button" disabled={ops.busy(`feed${f.id}`)} onClick={() => void ops.run(`feed${f.id}`, { op: "feed_flock", flock: f.id }, () => fedToast(f.id, feed))}>
              Feed
            </button>
            <label>
              <input
                type="checkbox"
                checked={f.auto}
                disabled={ops.busy(`auto${f.id}`)}
                onChange={(e) => {
                  const on = e.target.checked;
                  void ops.run(`auto${f.id}`, { op: "flock_auto", flock: f.id, on }, () => flockAutoToast(f.id, on));
                }}
              />{" "}
              feed themselves
            </label>
          </li>
        );
      })}
    </ul>
  );
}

function Boats({ v, ops }: { v: ShopView; ops: Ops }) {
  const boats = Object.entries(v.village?.boats ?? {});
  if (!boats.length) return null;
  return (
    <ul className="shop-boats">
      {boats.map(([boat, turns]) => (
        <li key={boat}>
          {boat}
          <button type="button" disabled={turns < 10 || ops.busy(`boat${boat}`)} onClick={() => void ops.run(`boat${boat}`, { op: "outing", boat }, outingToast)}>
            {turns < 10 ? `${turns} of 10 turns` : "Go out"}
          </button>
        </li>
      ))}
    </ul>
  );
}

function Workshops({ v, ops }: { v: ShopView; ops: Ops }) {
  const standing = new Set(v.built.filter((b) => b.vorlen_id === v.vorlenId && b.level > 0).map((b) => b.kind));
  const recipes = v.recipes.filter((r) => standing.has(r.at));
  if (!recipes.length) return null;
  return (
    <section className="shop-workshops">
      <h3>Workshops</h3>
      <ul>
        {recipes.map((r) => {
          const all = allButton(r, v.stock);
          const key = `craft${r.id}`;
          return (
            <li key={r.id}>
              {r.name}: {goodsText(r.takes)} → {goodsText(r.gives)}
              <button type="button" disabled={ops.busy(key) || all.times < 1} onClick={() => void ops.run(key, { op: "craft", recipe: r.id, times: 1 }, () => craftToast(r))}>
                ×1
              </button>
              <button
                type="button"
                disabled={ops.busy(key) || all.disabled}
                onClick={() => void ops.run(key, { op: "craft", recipe: r.id, times: all.times }, () => craftToast({ gives: r.gives.map(([g, n]) => [g, n * all.times]) }))}
              >
                {all.label}
              </button>
            </li>
          );
        })}
      </ul>
    </section>
  );
}

function Festival({ v, ops }: { v: ShopView; ops: Ops }) {
  if (!v.festivals.length || !v.village) return null;
  const on = v.village.festival;
  return (
    <section className="shop-festival">
      <h3>Festival green</h3>
      {on ? (
        <button type="button" disabled={ops.busy("festival")} onClick={() => void ops.run("festival", { op: "end_festival" }, () => FESTIVAL_OVER)}>
          End the {on.name.toLowerCase()}
        </button>
      ) : (
        v.festivals.map((f) => (
          <button key={f.id} type="button" disabled={ops.busy("festival")} onClick={() => void ops.run("festival", { op: "festival", id: f.id }, () => festivalToast(f.name))}>
            {f.name} ({goodsText(f.cost)})
          </button>
        ))
      )}
    </section>
  );
}

function Charter({ v, ops }: { v: ShopView; ops: Ops }) {
  if (!v.catalog.some((t) => t.kind === "charter")) return null;
  const others = v.vorlens.filter((x) => x.id !== v.vorlenId && !v.built.some((b) => b.vorlen_id === x.id && b.kind === "meeting_hall" && b.level > 0));
  if (!others.length) return null;
  return (
    <section className="shop-charter">
      <h3>Village charter</h3>
      {others.map((o) => (
        <button key={o.id} type="button" disabled={ops.busy("charter")} onClick={() => void ops.run("charter", { op: "charter", vorlen_id: o.id }, () => CHARTERED)}>
          Charter {o.name}
        </button>
      ))}
    </section>
  );
}

function Carts({ v, ops }: { v: ShopView; ops: Ops }) {
  const near = cartNeighbours(v.vorlens, v.vorlenId, v.roads);
  const [to, setTo] = useState<number | null>(null);
  const [good, setGood] = useState<string>(TRADABLE[0]);
  const [n, setN] = useState(1);
  if (v.vorlens.length < 2 && !near.length) return null;
  const dest = near.find((x) => x.id === to) ?? near[0];
  return (
    <section className="shop-carts">
      <h3>Carts</h3>
      {!dest ? (
        <p>{NO_NEIGHBOUR}</p>
      ) : (
        <div className="shop-cart-form">
          <label>
            To
            <select aria-label="To" value={dest.id} onChange={(e) => setTo(Number(e.target.value))}>
              {near.map((x) => (
                <option key={x.id} value={x.id}>
                  {x.name}
                </option>
              ))}
            </select>
          </label>
          <label>
            <input aria-label="Count" type="number" min={CART_MIN} max={CART_MAX} value={n} onChange={(e) => setN(cartCount(Number(e.target.value)))} />
            <select aria-label="Good" value={good} onChange={(e) => setGood(e.target.value)}>
              {TRADABLE.map((g) => (
                <option key={g} value={g}>
                  {goodName(g)} ({v.stock?.[g] ?? 0})
                </option>
              ))}
            </select>
          </label>
          <button
            type="button"
            disabled={ops.busy("cart") || !canSend(v.stock, good, n)}
            onClick={() => void ops.run("cart", { op: "send_cart", from: v.vorlenId, to: dest.id, goods: { [good]: n } }, () => cartToast(n, good, dest.name))}
          >
            Send
          </button>
        </div>
      )}
    </section>
  );
}
