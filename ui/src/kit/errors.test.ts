// Where a failed operation shows its error: beside the control named for it
// (a field saved as it loses focus names itself, whatever took the focus),
// else as a toast when that control has gone; and a failure in what follows
// a good answer shows the same way.
import { beforeEach, describe, expect, it, vi } from "vitest";

const answers = vi.hoisted(() => ({ fail: null as string | null }));
vi.mock("../connection", () => ({
  request: async () => {
    if (answers.fail) throw new Error(answers.fail);
    return {};
  },
  subscribe: () => () => {},
  errorText: (e: unknown) => (e instanceof Error ? e.message : String(e)),
}));

import { act } from "../chat/act";
import { send } from "../settings/save";
import { store } from "../store";
import { shownError } from "./errors";

/** A control as the error note sees it: on the page, shown, or gone. */
function control(name: string, onPage = true): HTMLElement {
  return { name, isConnected: onPage, getClientRects: () => (onPage ? [{}] : []), closest: () => null } as unknown as HTMLElement;
}

describe("a failed operation's error", () => {
  beforeEach(() => {
    answers.fail = null;
    store().setToast("");
  });

  const field = control("notes field");
  const gone = control("closed menu", false);
  it.each<[string, (where: HTMLElement) => Promise<boolean>, string | null, HTMLElement, { beside: HTMLElement | null; toast: string | null }]>([
    ["act: beside the field it names", (w) => act({ op: "set_notes", agent_id: 1, body: "x" }, undefined, w), "notes are read-only", field, { beside: field, toast: null }],
    ["send: beside the field it names", (w) => send({ op: "save_settings", patch: {} }, undefined, w), "bad url", field, { beside: field, toast: null }],
    ["act: a toast when the control has gone", (w) => act({ op: "stop_all" }, undefined, w), "bridge closed", gone, { beside: null, toast: "bridge closed" }],
    [
      "act: a failure after a good answer",
      (w) =>
        act({ op: "new_chat", agent_id: 1, temporary: false, project_id: null }, () => Promise.reject(new Error("the chat could not be read")), w),
      null,
      field,
      { beside: field, toast: null },
    ],
  ])("%s", async (_name, run, fail, where, want) => {
    answers.fail = fail;
    expect(await run(where)).toBe(false);
    const tip = shownError();
    expect({ beside: want.beside ? tip?.anchor : null, toast: store().toast }).toEqual(want);
    expect(want.beside ? tip?.text : store().toast).toBe(fail ?? "the chat could not be read");
  });
});
