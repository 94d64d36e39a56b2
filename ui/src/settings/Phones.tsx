// Phones in the settings: the phone address, pairing a phone (a QR code of
// the pairing link, the address and the code, counting down), the paired
// devices; and, away from this computer, the phone's own "This device".

import QRCode from "qrcode";
import { useEffect, useState } from "react";
import { request } from "../connection";
import { Dialog, ErrorLine } from "../kit/Dialog";
import { dayText } from "../kit/time";
import { store, useVorlen } from "../store";
import type { DeviceView, Snapshot } from "../types";
import { serviceRowShown, serviceState, type ServiceStatus } from "./connectors";
import { inviteReady, pairAddress, pairCountdown } from "./logic";
import { saveSettings, send, useLoad } from "./save";

interface Pairing {
  url: string | null;
  code: string;
  expires_at: number;
}

/** `expires_at` in milliseconds, whether the back end sends seconds or milliseconds. */
const expiryMs = (t: number) => (t < 1e12 ? t * 1000 : t);

export function CopyButton({ text }: { text: string }) {
  const [said, setSaid] = useState<string | null>(null);
  useEffect(() => {
    if (!said) return;
    const t = setTimeout(() => setSaid(null), 2_000);
    return () => clearTimeout(t);
  }, [said]);
  return (
    <button
      type="button"
      onClick={() =>
        navigator.clipboard?.writeText(text).then(
          () => setSaid("Copied"),
          () => setSaid("Press Ctrl+C"),
        ) ?? setSaid("Press Ctrl+C")
      }
    >
      {said ?? "Copy"}
    </button>
  );
}

function PairDialog({ pairing, onClose }: { pairing: Pairing & { url: string }; onClose(): void }) {
  const [svg, setSvg] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [now, setNow] = useState(Date.now());
  const devicesVersion = useVorlen((s) => s.devicesVersion);
  const [openedAt] = useState(devicesVersion);

  useEffect(() => {
    QRCode.toString(pairing.url, { type: "svg", margin: 1, color: { dark: "#1b1a17", light: "#f1e9d4" } }).then(setSvg, (e: unknown) =>
      setError(e instanceof Error ? e.message : String(e)),
    );
  }, [pairing.url]);
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 1_000);
    return () => clearInterval(t);
  }, []);
  // A phone has paired: the devices changed since the dialog opened.
  useEffect(() => {
    if (devicesVersion !== openedAt) onClose();
  }, [devicesVersion, openedAt, onClose]);

  const address = pairAddress(pairing.url);
  return (
    <Dialog label="Pair a phone" onClose={onClose} className="pair-dialog">
      <h2>Pair a phone</h2>
      {/* Drawn as an image, so that nothing of it is read as the page's own markup. */}
      {svg && <img className="qr" alt="QR code of the pairing link" src={"data:image/svg+xml;charset=utf-8," + encodeURIComponent(svg)} />}
      <ErrorLine text={error} />
      <p>Or open this address on the phone:</p>
      <p className="pair-line">
        <code>{address}</code> <CopyButton text={address} />
      </p>
      <p>and enter the code:</p>
      <p className="pair-line">
        <code>{pairing.code}</code> <CopyButton text={pairing.code} />
      </p>
      <p className="hint">{pairCountdown(expiryMs(pairing.expires_at), now)}</p>
      <div className="buttons">
        <button type="button" className="primary" onClick={onClose}>
          Done
        </button>
      </div>
    </Dialog>
  );
}

function PhoneAddress({ snap }: { snap: Snapshot }) {
  const st = snap.settings;
  const [invite, setInvite] = useState("");
  const [own, setOwn] = useState(false);
  const [url, setUrl] = useState(st.public_url ?? "");
  useEffect(() => setUrl(st.public_url ?? ""), [st.public_url]);

  if (st.cloud_address) {
    return (
      <div className="settings-group">
        <p>
          Phone address: <code>{st.public_url}</code>
        </p>
        <button
          type="button"
          onClick={() =>
            store().ask("Give this address back?", "Type remove to confirm", "", (typed) => {
              if (typed.toLowerCase() !== "remove") return "Type remove to confirm, or Cancel.";
              return request({ op: "cloud_leave" }).then(() => store().setToast("The address is gone. Phones can't reach this computer now."));
            })
          }
        >
          Give this address back
        </button>
      </div>
    );
  }
  return (
    <div className="settings-group">
      {!st.public_url && (
        <form
          className="inline-form"
          onSubmit={(e) => {
            e.preventDefault();
            if (!inviteReady(invite)) return;
            void send({ op: "cloud_register", invite: invite.trim() }, () => {
              setInvite("");
              store().setToast("This computer has a phone address. Pair your phone next.");
            });
          }}
        >
          <label className="settings-field">
            <span>Get a phone address</span>
            <input value={invite} placeholder="DUNM-XXXX-XXXX" onChange={(e) => setInvite(e.target.value)} />
          </label>
          <button type="submit" disabled={!inviteReady(invite)}>
            Get address
          </button>
        </form>
      )}
      {st.public_url && !own && (
        <p>
          Phone address: <code>{st.public_url}</code>
        </p>
      )}
      <button type="button" className="link" onClick={() => setOwn(!own)} aria-expanded={own}>
        Use your own domain instead
      </button>
      {own && (
        <label className="settings-field">
          <span>Your own address</span>
          <input
            value={url}
            placeholder="https://your-computer.example"
            onChange={(e) => setUrl(e.target.value)}
            onBlur={(e) => {
              if (url !== (st.public_url ?? "")) void saveSettings({ public_url: url.trim() }, "Phones will use this address.", e.currentTarget);
            }}
          />
        </label>
      )}
    </div>
  );
}

function Devices() {
  const version = useVorlen((s) => s.devicesVersion);
  const [devices, setDevices] = useState<DeviceView[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    request<DeviceView[]>({ op: "devices" }).then(
      (d) => live && (setDevices(Array.isArray(d) ? d : []), setError(null)),
      (err) => live && setError(err instanceof Error ? err.message : String(err)),
    );
    return () => {
      live = false;
    };
  }, [version]);
  return (
    <div className="settings-group">
      <ErrorLine text={error} />
      {devices && devices.length === 0 && <p className="hint">No phones paired yet.</p>}
      <ul className="settings-list">
        {(devices ?? []).map((d) => (
          <li key={d.id}>
            <span dir="auto">
              {d.name}, paired {dayText(d.created_at)}
              {d.last_seen ? " · seen " + dayText(d.last_seen) : ""} · notifications {d.push ? "on" : "off"} ·{" "}
              {d.passkey ? "Face ID on" : d.passkey_setup ? "Face ID setup open" : "no Face ID"}
            </span>
            <span className="row-buttons">
              <button
                type="button"
                onClick={() =>
                  void send({ op: "passkey_reset", device_id: d.id }, () =>
                    store().setToast(`${d.name} can set up Face ID for the next 15 minutes, in Settings → Phones on the phone.`),
                  )
                }
              >
                {d.passkey ? "Reset Face ID" : "Allow Face ID setup"}
              </button>
              <button type="button" onClick={() => void send({ op: "push_test", device_id: d.id }, () => store().setToast("Sent a test notification."))}>
                Test
              </button>
              <button type="button" className="danger" onClick={() => void send({ op: "revoke_device", device_id: d.id }, () => store().setToast(`${d.name} can no longer reach the village.`))}>
                Remove
              </button>
            </span>
          </li>
        ))}
      </ul>
    </div>
  );
}

/** Keeping the program running for phones while the window is closed; only where the program offers it. */
function BackgroundService() {
  const status = useLoad<ServiceStatus>({ op: "service_status" }, []);
  if (!serviceRowShown(status.data)) return null;
  const s = status.data;
  return (
    <div className="settings-row">
      <span className="settings-name">Keep running in the background</span>
      <span className="settings-state">{serviceState(s)}</span>
      {s.installed ? (
        <button type="button" onClick={() => void send({ op: "service_uninstall" }, status.reload)}>
          Turn off
        </button>
      ) : (
        <button type="button" onClick={() => void send({ op: "service_install" }, status.reload)}>
          Turn on
        </button>
      )}
    </div>
  );
}

export function Phones({ snap }: { snap: Snapshot }) {
  const [pairing, setPairing] = useState<(Pairing & { url: string }) | null>(null);
  return (
    <section className="settings-section" aria-labelledby="set-phones">
      <h3 id="set-phones">Phones</h3>
      <PhoneAddress snap={snap} />
      <BackgroundService />
      <button
        type="button"
        onClick={() =>
          void send<Pairing>({ op: "pair_start" }, (r) => {
            if (!r.url) {
              store().setToast("This computer needs a phone address first: enter your invite code above and choose Get address.");
              return;
            }
            setPairing({ ...r, url: r.url });
          })
        }
      >
        Pair a phone
      </button>
      <Devices />
      {pairing && <PairDialog pairing={pairing} onClose={() => setPairing(null)} />}
    </section>
  );
}
