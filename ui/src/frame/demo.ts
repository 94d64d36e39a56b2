// Typing a prompt into the composer for the human. The composer listens for
// "vorlen-type" {text, send}; only the desktop window's own demo prompt (set
// by whoever started the program) is sent by itself. A prompt that came in
// an address is only typed, never sent: a crafted link must not be able to
// make a paired phone or browser send a message.

export interface TypeRequest {
  text: string;
  send: boolean;
}

export function typeIntoComposer(text: string, send: boolean): void {
  window.dispatchEvent(new CustomEvent<TypeRequest>("vorlen-type", { detail: { text, send } }));
}

export function openTab(tab: string): void {
  window.dispatchEvent(new CustomEvent("vorlen-open", { detail: tab }));
}
