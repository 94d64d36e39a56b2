// Sending one operation from a panel: the answer goes to `then`, a failure
// becomes a toast with the back end's own text.

import { errorText, request } from "../connection";
import { store } from "../store";
import type { Req } from "../types";

export async function act<T = unknown>(req: Req, then?: (r: T) => void | Promise<void>): Promise<boolean> {
  try {
    const r = await request<T>(req);
    await then?.(r);
    return true;
  } catch (err) {
    store().setToast(errorText(err));
    return false;
  }
}
