// Two offers a phone sees in the frame: right after pairing, "Paired. Set
// up Face ID?" (when this browser has an authenticator and the program has
// setup open for it); and in the narrow layout on an iPhone or iPad browser
// that is not installed, the hint to add Dunmir to the Home Screen.

import { useEffect, useState } from "react";
import { connection, hostInfo } from "../connection";
import { getLocal, setLocal } from "../frame/storage";
import { Dialog, ErrorLine } from "../kit/Dialog";
import { appleMobile, standalone, useFaceIdSetup } from "./ThisDevice";

export const INSTALL_HINT = "vorlen-install-hint";

export function FaceIdOffer() {
  const [open, setOpen] = useState(() => {
    const d = connection.device;
    return connection.justPaired && !hostInfo().desktop && d !== null && !d.passkey && d.passkey_setup;
  });
  const face = useFaceIdSetup(open ? connection.device : null);
  if (!open || face.available !== true) return null;
  return (
    <Dialog label="Paired. Set up Face ID?" onClose={() => setOpen(false)}>
      <h2>Paired. Set up Face ID?</h2>
      <p>With Face ID, this phone can approve commands outside the agents' folders and budget raises.</p>
      <ErrorLine text={face.error} />
      <div className="buttons">
        <button type="button" onClick={() => setOpen(false)}>
          Later
        </button>
        <button type="button" className="primary" disabled={face.busy} onClick={() => void face.setUp().then((ok) => ok && setOpen(false))}>
          Set up Face ID
        </button>
      </div>
    </Dialog>
  );
}

export function HomeScreenHint() {
  const [shown, setShown] = useState(false);
  useEffect(() => {
    setShown(!hostInfo().inShell && appleMobile() && window.isSecureContext && !standalone() && getLocal(INSTALL_HINT) !== "1");
  }, []);
  if (!shown) return null;
  return (
    <aside className="install-hint" aria-label="Add to Home Screen">
      <p>
        {"Add Dunmir to your Home Screen to get petitions as notifications: tap Share, then "}
        <b>Add to Home Screen</b>
        {". The Home Screen app signs in separately, so open it and type a new code from your computer."}
      </p>
      <button
        type="button"
        onClick={() => {
          setLocal(INSTALL_HINT, "1");
          setShown(false);
        }}
      >
        later
      </button>
    </aside>
  );
}
