// The village's growth day by day: a bar per recorded day, a slider to
// choose one, and that day's figures. Read on opening and whenever today's
// spend changes; the last day is chosen.

import { useEffect, useState } from "react";
import { errorText, request } from "../connection";
import { useVorlen } from "../store";
import { barHeights, figure, FIGURES, NO_DAYS, recordedText, type GrowthDay } from "./logic";
import "../library/panels.css";

export function GrowthPanel() {
  const today = useVorlen((s) => s.snap?.today ?? null);
  const [days, setDays] = useState<GrowthDay[] | null>(null);
  const [chosen, setChosen] = useState(0);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    request<GrowthDay[]>({ op: "growth" }).then(
      (list) => {
        if (!live) return;
        const got = Array.isArray(list) ? list : [];
        setDays(got);
        setChosen(Math.max(0, got.length - 1));
        setError(null);
      },
      (err) => live && setError(errorText(err)),
    );
    return () => {
      live = false;
    };
  }, [today]);

  const heights = days ? barHeights(days) : [];
  const day = days && days.length > 0 ? days[Math.min(chosen, days.length - 1)] : null;

  return (
    <section className="panel growth" aria-label="The village's growth">
      <h2>The village's growth</h2>
      {error && <p className="chat-error">{error}</p>}
      {days && days.length === 0 && <p className="hint">{NO_DAYS}</p>}
      {day && days && (
        <>
          <p>{recordedText(days.length, day.day)}</p>
          <div className="bars" role="list">
            {heights.map((h, i) => (
              <button
                key={days[i].day}
                type="button"
                role="listitem"
                title={days[i].day}
                className={"bar" + (i === chosen ? " chosen" : "")}
                style={{ height: `${Math.max(2, Math.round(h * 100))}%` }}
                onClick={() => setChosen(i)}
              />
            ))}
          </div>
          <input type="range" min={0} max={days.length - 1} value={chosen} onChange={(e) => setChosen(Number(e.target.value))} aria-label="Day" />
          <dl className="figures">
            {FIGURES.map(([label, key]) => (
              <div key={key}>
                <dt>{label}</dt>
                <dd>{figure(day.data, key)}</dd>
              </div>
            ))}
          </dl>
        </>
      )}
    </section>
  );
}
