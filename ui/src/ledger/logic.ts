// The ledger's lines: today's spend against the budget and one row per
// agent and model.

import { money, shortTokens } from "../frame/logic";

export interface LedgerRow {
  agent: string;
  model: string;
  calls: number;
  tokens: number;
  cost: number | null;
}

export function spentLine(today: number | null, budget: number | null): string {
  return `$${money(today, 4)} of $${money(budget, 2)}`;
}

/** What is left before every agent halts, never below 0. */
export function leftLine(today: number | null, budget: number | null): string {
  const left = typeof today === "number" && typeof budget === "number" ? Math.max(0, budget - today) : null;
  return `$${money(left, 2)} left before every agent halts.`;
}

export function rowCells(r: LedgerRow): string[] {
  return [r.agent.toUpperCase(), r.model, String(r.calls), shortTokens(r.tokens), "$" + money(r.cost, 4)];
}
