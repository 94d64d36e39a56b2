// Sending one operation from a panel: the answer goes to `then`; a failure
// shows the back end's own text beside the control the human used (the one
// pressed when the operation began), or as a toast when that is gone.

import { errorText, request } from "../connection";
import { actedOn, showError } from "../kit/errors";
import type { Req } from "../types";

export async function act<T = unknown>(req: Req, then?: (r: T) => void | Promise<void>, where?: HTMLElement | null): Promise<boolean> {
  const anchor = where ?? actedOn();
  try {
    const r = await request<T>(req);
    await then?.(r);
    return true;
  } catch (err) {
    showError(errorText(err), anchor);
    return false;
  }
}
