// The village map's list of placed things (move one, dismantle one without
// an agent), the era's landmark, and the reserves kept out of the project.

import { useState } from "react";
import { DISMANTLED, goodName, goodsText, reserveAsked, reserveLine, setAsideToast } from "./logic";
import type { Ops } from "./hooks";
import { chooseProject } from "./project";
import { thingName, type ShopView } from "./view";

interface PlacementRec {
  id: number;
  vorlen_id: number;
  thing: string;
  agent_id: number | null;
  status: string;
}

interface ReserveRec {
  vorlen_id?: number;
  resource: string;
  fixed: number;
  percent: number | null;
}

const list = <T,>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);

export function Grounds({ v, placements, reserves, ops }: { v: ShopView; placements: unknown; reserves: unknown; ops: Ops }) {
  const placed = list<PlacementRec>(placements).filter((p) => p.vorlen_id === v.vorlenId && p.status === "built");
  const landmark = v.village?.next_landmark ?? null;
  return (
    <>
      {landmark && (
        <section className="shop-landmark">
          <h3>Landmark</h3>
          <p>
            The {thingName(v, landmark).toLowerCase()}: {goodsText(v.catalog.find((t) => t.id === landmark)?.cost ?? [])}
          </p>
          {v.construction?.thing === landmark ? (
            <button type="button" disabled={ops.busy("abandon")} onClick={() => void ops.run("abandon", { op: "abandon_construction" }, () => setAsideToast(false))}>
              Set aside
            </button>
          ) : (
            <button type="button" disabled={ops.busy("choose")} onClick={() => chooseProject(v, ops, landmark)}>
              Build
            </button>
          )}
        </section>
      )}
      {placed.length > 0 && (
        <section className="shop-map">
          <h3>Village map</h3>
          <ul>
            {placed.map((p) => (
              <li key={p.id}>
                {p.thing === "cottage" ? "cottage" : thingName(v, p.thing).toLowerCase()}
                <button type="button" onClick={() => window.dispatchEvent(new CustomEvent("dunmir-move-placement", { detail: { placementId: p.id } }))}>
                  Move
                </button>
                {p.agent_id === null && (
                  <button type="button" disabled={ops.busy(`dismantle${p.id}`)} onClick={() => void ops.run(`dismantle${p.id}`, { op: "dismantle", placement_id: p.id }, () => DISMANTLED)}>
                    Dismantle
                  </button>
                )}
              </li>
            ))}
          </ul>
        </section>
      )}
      <Reserves v={v} reserves={list<ReserveRec>(reserves).filter((r) => r.vorlen_id === undefined || r.vorlen_id === v.vorlenId)} ops={ops} />
    </>
  );
}

function Reserves({ v, reserves, ops }: { v: ShopView; reserves: ReserveRec[]; ops: Ops }) {
  const [resource, setResource] = useState("");
  const [fixed, setFixed] = useState("");
  const [percent, setPercent] = useState("");
  const goods = v.materials.map(([id]) => id);
  if (!goods.length) return null;
  const shown = new Map(v.materials);
  const asked = reserveAsked(fixed, percent);
  return (
    <section className="shop-reserves">
      <h3>Reserves</h3>
      <p className="hint">Goods the builders leave alone: the larger of a count and a share of the stores.</p>
      <ul>
        {reserves.map((r) => (
          <li key={r.resource}>
            {reserveLine(shown.get(r.resource) ?? goodName(r.resource), r.fixed, r.percent)}
            <button type="button" disabled={ops.busy("reserve")} onClick={() => void ops.run("reserve", { op: "set_reserve", resource: r.resource, fixed: 0, percent: 0 }, () => null)}>
              Stop keeping
            </button>
          </li>
        ))}
      </ul>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          if (!asked) return;
          void ops.run("reserve", { op: "set_reserve", resource: resource || goods[0], fixed: asked.fixed, percent: asked.percent }, () => null).then((a) => {
            if (a !== undefined) (setFixed(""), setPercent(""));
          });
        }}
      >
        <label>
          Keep{" "}
          <select aria-label="Good to keep" value={resource || goods[0]} onChange={(e) => setResource(e.target.value)}>
            {v.materials.map(([id, name]) => (
              <option key={id} value={id}>
                {name}
              </option>
            ))}
          </select>
        </label>
        <label>
          at least{" "}
          <input aria-label="Count to keep" placeholder="count" type="number" min={0} step={1} inputMode="numeric" value={fixed} onChange={(e) => setFixed(e.target.value)} />
        </label>
        <label>
          or{" "}
          <input aria-label="Share of the stores to keep, in percent" placeholder="%" type="number" min={0} max={100} inputMode="decimal" value={percent} onChange={(e) => setPercent(e.target.value)} />
          % of the stores
        </label>
        <button type="submit" disabled={ops.busy("reserve") || !asked}>
          Keep
        </button>
      </form>
    </section>
  );
}
