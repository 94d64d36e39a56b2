// The library's texts: how a note shows folded and what an empty board says.

export interface LibraryNote {
  id: number;
  title: string;
  body: string;
  tags: string;
  author: string;
  created_at: string;
}

export const FOLDED_CHARS = 110;

export function noteHead(n: LibraryNote): string {
  return `#${n.id} ${n.title}`;
}

export function noteByline(n: LibraryNote): string {
  return "filed by " + n.author.toUpperCase() + (n.tags.trim() ? " · " + n.tags : "");
}

export function foldedBody(body: string): string {
  const chars = Array.from(body);
  return chars.length > FOLDED_CHARS ? chars.slice(0, FOLDED_CHARS).join("") + "…" : body;
}

export function emptyBoard(query: string): string {
  return query.trim() ? "Nothing on the board matches." : "The board is bare. When an agent files a note, it is pinned here.";
}

export function boardBlurb(settlement: string): string {
  return `The notice board of ${settlement}. Any agent may file a note here and any agent may search it; the bookkeeper answers questions from it so nobody has to read it all.`;
}

export const LIBRARY_DELAY_MS = 120;
