// The field guide: seven cards and a search over them.

import { useState } from "react";
import { store } from "../store";
import { searchHelp, type HelpCard } from "./logic";

export const HELP_CARDS: HelpCard[] = [
  {
    title: "First day",
    keywords: "start begin mayor tour cottage village",
    body: "Type to the Mayor at the bottom of the window. It breaks your request into errands and hands them to its neighbours. Click a cottage to look inside it; mention @someone to write to that agent directly. Open the tour for a walk through the village.",
  },
  {
    title: "Projects",
    keywords: "project dunmir found new settlement travel",
    body: "One dunmir per project: found a new one from the DUNMIR menu, and travel between them there. Each keeps its own agents, library, stores and buildings.",
  },
  {
    title: "Phone & Message Queue",
    keywords: "phone pair iphone queue notification push face id",
    body: "Pair a phone in Settings → Phones. The phone sees the village, answers petitions and can approve the guarded ones with Face ID. Messages you queue are delivered one at a time, each after the last was answered.",
  },
  {
    title: "Friends & trading",
    keywords: "friend trade goods meeting hall visit guestbook cart",
    body: "Once the Meeting Hall stands, the Shop opens trading: share your friend code, send goods, accept offers and visit friends' villages. Carts carry goods between your own dunmirs.",
  },
  {
    title: "Backups & recovery",
    keywords: "backup restore recovery code cloud save load",
    body: "Dunmir keeps daily copies of its database. Export a backup or restore one in Settings; cloud backups are encrypted with a recovery code only you hold. SESSION → Save village keeps a named save you can load again.",
  },
  {
    title: "Budgets & models",
    keywords: "budget money dollars model cost halt raise key",
    body: "Every model call is priced against one daily budget. When it is spent, work halts until you raise today's purse or the day resets. Choose each agent's model in its details; the ledger shows today's spending.",
  },
  {
    title: "Connectors & privacy",
    keywords: "connector mail calendar sign in privacy write approve",
    body: "Connectors let agents read your mail, calendar, documents and trackers after you sign in. Writes and going online after reading your services are petitions you approve; keys and tokens stay on this computer.",
  },
];

export function HelpPanel() {
  const [query, setQuery] = useState("");
  const cards = searchHelp(HELP_CARDS, query);
  return (
    <section className="panel help">
      <header>
        <h2>FIELD GUIDE</h2>
        <p className="subtitle">Help by lamplight</p>
      </header>
      <input type="search" placeholder="Search the guide" value={query} onChange={(e) => setQuery(e.target.value)} />
      {cards.length === 0 && <p>No lantern found for that yet. Try a shorter word.</p>}
      <div className="cards">
        {cards.map((c) => (
          <article key={c.title} className="help-card">
            <h3>{c.title}</h3>
            <p>{c.body}</p>
            {c === HELP_CARDS[0] && (
              <button type="button" onClick={() => store().set({ tutorialOpen: true, tutorialShort: false })}>
                Open the tour
              </button>
            )}
          </article>
        ))}
      </div>
    </section>
  );
}
