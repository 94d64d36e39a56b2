// Choosing a project, asking first to switch when another one is under way:
// the old one is set aside, then the new one chosen, and the toast says what
// happened to each.

import { request } from "../connection";
import { store } from "../store";
import { chooseToast, chooseWantsSpot, chosenToast, isSwitchWord, switchQuestion, switchToast } from "./logic";
import type { Ops } from "./hooks";
import { thingName, type ShopView } from "./view";

/** Chooses `thing` as the project, asking to switch when another one is under way. */
export function chooseProject(v: ShopView, ops: Ops, thing: string) {
  const name = thingName(v, thing);
  const choose = () =>
    ops.run<unknown>("choose", { op: "choose_construction", thing }, (answer) => {
      if (chooseWantsSpot(answer, v.catalog)) {
        window.dispatchEvent(new CustomEvent("dunmir-place-construction"));
        return chooseToast(name.toLowerCase());
      }
      return chosenToast(name.toLowerCase(), answer);
    });
  const current = v.construction;
  if (!current || current.thing === thing) {
    void choose();
    return;
  }
  const oldName = thingName(v, current.thing);
  store().ask(switchQuestion(name.toLowerCase()), 'Type "switch" to set the current project aside.', "", async (typed) => {
    if (!isSwitchWord(typed)) return 'Type the word "switch" to go on.';
    try {
      await request({ op: "abandon_construction" });
    } catch (e) {
      store().setToast(switchToast(oldName, name, e instanceof Error ? e.message : String(e), null));
      return;
    }
    try {
      const answer = await request({ op: "choose_construction", thing });
      store().setToast(switchToast(oldName, name, null, null));
      if (chooseWantsSpot(answer, v.catalog)) window.dispatchEvent(new CustomEvent("dunmir-place-construction"));
    } catch (e) {
      store().setToast(switchToast(oldName, name, null, e instanceof Error ? e.message : String(e)));
    } finally {
      store().scheduleRefresh();
    }
  });
}

