// Today's ledger: the day's spend against the budget and the calls by agent
// and model, read on opening and whenever today's spend changes.

import { useEffect, useState } from "react";
import { errorText, request } from "../connection";
import { useVorlen } from "../store";
import { leftLine, rowCells, spentLine, type LedgerRow } from "./logic";
import "../library/panels.css";

const HEADS = ["Agent", "Model", "Calls", "Tokens", "Cost"];

export function LedgerPanel() {
  const today = useVorlen((s) => s.snap?.today ?? null);
  const budget = useVorlen((s) => s.snap?.budget ?? null);
  const [rows, setRows] = useState<LedgerRow[] | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    request<LedgerRow[]>({ op: "ledger" }).then(
      (list) => {
        if (!live) return;
        setRows(Array.isArray(list) ? list : []);
        setError(null);
      },
      (err) => live && setError(errorText(err)),
    );
    return () => {
      live = false;
    };
  }, [today]);

  return (
    <section className="panel ledger" aria-label="Today's ledger">
      <h2>Today's ledger</h2>
      <p>{spentLine(today, budget)}</p>
      <p>{leftLine(today, budget)}</p>
      {error && <p className="chat-error">{error}</p>}
      {rows && rows.length === 0 && <p className="hint">No entries today.</p>}
      {rows && rows.length > 0 && (
        <table>
          <thead>
            <tr>
              {HEADS.map((h) => (
                <th key={h}>{h}</th>
              ))}
            </tr>
          </thead>
          <tbody>
            {rows.map((r, i) => (
              <tr key={i}>
                {rowCells(r).map((c, j) => (
                  <td key={j}>{c}</td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}
