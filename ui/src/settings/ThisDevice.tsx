// "This device", first in the settings away from this computer: the
// phone's name, its Face ID for guarded approvals, its notifications for
// petitions, and unpairing. The device record comes from whoami and is
// asked again after every devices event.

import { useEffect, useState } from "react";
import { connection, errorText, forgetDevice, hostInfo, nativeCommand, request } from "../connection";
import { ErrorLine } from "../kit/Dialog";
import { actedOn, showError } from "../kit/errors";
import { stepUpFailure } from "../petitions/logic";
import { store, useVorlen } from "../store";
import type { DeviceView } from "../types";
import {
  appFaceIdAvailable,
  appPushPermission,
  notifyStatus,
  SetupOptions,
  setUpAppFaceId,
  setUpBrowserPasskey,
  turnOffNotifications,
  turnOnAppNotifications,
  turnOnNotifications,
  type NotifyStatus,
  type PushDeps,
  type PushSub,
  unpairThisDevice,
} from "./device";

const APPLE_MOBILE = /iPhone|iPad|iPod/;

export function appleMobile(): boolean {
  // An iPad may report itself as a Mac with touch.
  return APPLE_MOBILE.test(navigator.userAgent) || (/Macintosh/.test(navigator.userAgent) && navigator.maxTouchPoints > 1);
}

export function standalone(): boolean {
  return window.matchMedia?.("(display-mode: standalone)").matches === true || (navigator as { standalone?: boolean }).standalone === true;
}

async function registration(): Promise<ServiceWorkerRegistration> {
  return navigator.serviceWorker.ready;
}

const browserPush: PushDeps = {
  requestPermission: () => Notification.requestPermission(),
  getSubscription: async () => (await (await registration()).pushManager.getSubscription()) as PushSub | null,
  subscribe: async (key) => (await (await registration()).pushManager.subscribe({ userVisibleOnly: true, applicationServerKey: key })) as unknown as PushSub,
  request,
};

async function browserStatus(device: DeviceView | null): Promise<NotifyStatus> {
  if (hostInfo().phoneApp) {
    let permission: string | null = null;
    try {
      permission = await appPushPermission(nativeCommand);
    } catch {
      permission = null;
    }
    return notifyStatus({ ...NO_BROWSER, phoneApp: true, appPermission: permission ?? undefined, devicePush: device?.push === true });
  }
  const hasSw = "serviceWorker" in navigator;
  let subscribed = false;
  if (hasSw && window.isSecureContext && "PushManager" in window) {
    try {
      const reg = await navigator.serviceWorker.getRegistration();
      subscribed = (await reg?.pushManager.getSubscription()) != null;
    } catch {
      subscribed = false;
    }
  }
  return notifyStatus({
    phoneApp: false,
    appleMobile: appleMobile(),
    standalone: standalone(),
    serviceWorker: hasSw,
    pushManager: "PushManager" in window,
    notifications: "Notification" in window,
    secure: window.isSecureContext,
    permission: "Notification" in window ? Notification.permission : "default",
    subscribed,
    devicePush: device?.push === true,
  });
}

const NO_BROWSER = {
  appleMobile: false,
  standalone: false,
  serviceWorker: false,
  pushManager: false,
  notifications: false,
  secure: false,
  permission: "default",
  subscribed: false,
};

function Notifications({ device }: { device: DeviceView | null }) {
  const [status, setStatus] = useState<NotifyStatus | null>(null);
  const [busy, setBusy] = useState(false);
  const app = hostInfo().phoneApp;
  useEffect(() => {
    void browserStatus(device).then(setStatus);
  }, [device]);

  const act = async (f: () => Promise<void>, said: string) => {
    if (busy) return;
    setBusy(true);
    const anchor = actedOn();
    try {
      await f();
      store().setToast(said);
    } catch (err) {
      showError(errorText(err), anchor);
    } finally {
      setBusy(false);
      // The program's record of this device changed: ask whoami again.
      store().set({ devicesVersion: store().devicesVersion + 1 });
    }
  };

  const turnOn = () => (app ? turnOnAppNotifications(nativeCommand, request) : turnOnNotifications(browserPush));
  const turnOff = () => (app ? request({ op: "push_unsubscribe" }).then(() => {}) : turnOffNotifications(browserPush));
  const iPhone = appleMobile() ? "iPhone" : "this device";
  return (
    <div className="settings-group">
      <h4>Notifications for petitions</h4>
      {status === "needs-install" && (
        <p>
          {`On ${iPhone}, notifications need Dunmir on your Home Screen: tap Share, then `}
          <b>Add to Home Screen</b>
          {", and open Dunmir from there. The Home Screen app keeps its own sign-in, so pair it once more by typing a new code from the computer (scanning would open Safari)."}
        </p>
      )}
      {status === "unsupported" && <p>This browser can't receive web notifications.</p>}
      {status === "blocked" && <p>Notifications are turned off for Dunmir in this device's settings.</p>}
      {status === "off" && (
        <button type="button" disabled={busy} onClick={() => void act(turnOn, "Petitions will now reach this phone.")}>
          Notify me
        </button>
      )}
      {status === "on" && (
        <p className="row-buttons">
          <span>on</span>
          <button type="button" disabled={busy} onClick={() => void act(() => request({ op: "push_test" }).then(() => {}), "Sent a test notification.")}>
            Send a test
          </button>
          <button type="button" disabled={busy} onClick={() => void act(turnOff, "Notifications are off.")}>
            Turn off
          </button>
        </p>
      )}
    </div>
  );
}

/**
 * Face ID setup on this phone: whether it has Face ID the program can use
 * (the phone app's own, or the browser's platform authenticator), the
 * options asked for while setup is open for `device`, and the setting up.
 */
export function useFaceIdSetup(device: DeviceView | null) {
  const app = hostInfo().phoneApp;
  const [available, setAvailable] = useState<boolean | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [options, setOptions] = useState<SetupOptions | null>(null);
  useEffect(() => {
    if (app) {
      appFaceIdAvailable(nativeCommand).then(setAvailable, () => setAvailable(false));
      return;
    }
    const pk = window.PublicKeyCredential;
    if (!pk || typeof pk.isUserVerifyingPlatformAuthenticatorAvailable !== "function") {
      setAvailable(false);
      return;
    }
    pk.isUserVerifyingPlatformAuthenticatorAvailable().then(setAvailable, () => setAvailable(false));
  }, [app]);

  const open = device !== null && !device.passkey && device.passkey_setup && available === true;
  useEffect(() => {
    if (!open) return;
    const o = new SetupOptions(app, {
      request,
      setInterval: (f, ms) => setInterval(f, ms),
      clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
      onChange: () => setError(o.error ? stepUpFailure(o.error) : null),
    });
    setOptions(o);
    o.open();
    return () => o.close();
  }, [open, app]);

  const setUp = async (): Promise<boolean> => {
    if (busy || !options) return false;
    setBusy(true);
    setError(null);
    try {
      if (!options.current) await options.fetch();
      const o = options.current;
      if (!o) throw options.error ?? new Error("Face ID setup isn't ready yet.");
      connection.device = o.app ? await setUpAppFaceId(o, nativeCommand, request) : await setUpBrowserPasskey(o, request);
      store().setToast("Face ID is set up. This phone can now approve commands and budget raises.");
      store().set({ devicesVersion: store().devicesVersion + 1 });
      return true;
    } catch (err) {
      setError(err instanceof DOMException && err.name === "NotAllowedError" ? "Face ID setup was cancelled." : stepUpFailure(err));
      return false;
    } finally {
      setBusy(false);
    }
  };
  return { available, error, busy, setUp };
}

function FaceId({ device }: { device: DeviceView }) {
  const { available, error, busy, setUp } = useFaceIdSetup(device);
  return (
    <div className="settings-group">
      <h4>Approvals</h4>
      {device.passkey ? (
        <p>Face ID: on. Guarded approvals (commands outside the agents' folders, budget raises) ask for Face ID on this phone.</p>
      ) : available === false ? (
        <p>This device has no Face ID or Touch ID that Dunmir can use, so those approvals stay at the computer.</p>
      ) : device.passkey_setup ? (
        <>
          <p>Set up Face ID so that this phone can approve commands outside the agents' folders and budget raises.</p>
          <button type="button" className="primary" disabled={busy || available !== true} onClick={() => void setUp()}>
            Set up Face ID
          </button>
        </>
      ) : (
        <p>
          {"Setup is closed for this phone. On the computer, open Settings → Phones and choose "}
          <b>Allow Face ID setup</b>
          {", then come back here."}
        </p>
      )}
      {error && (
        <p className="error-line" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}

export function ThisDevice() {
  const version = useVorlen((s) => s.devicesVersion);
  const [device, setDevice] = useState<DeviceView | null>(connection.device);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    request<{ local: boolean; device: DeviceView | null }>({ op: "whoami" }).then(
      (w) => {
        if (!live) return;
        connection.device = w.device;
        setDevice(w.device);
        setError(null);
      },
      // What is shown is then what was known before: say so.
      (err) => live && setError("Couldn't ask the computer about this device: " + errorText(err)),
    );
    return () => {
      live = false;
    };
  }, [version]);

  const unpair = async () => {
    const anchor = actedOn();
    try {
      await unpairThisDevice({ request, forget: forgetDevice, restart: () => location.reload() });
    } catch (err) {
      showError("Couldn't unpair: " + errorText(err) + ". This phone stays paired; try again when the computer can be reached.", anchor);
    }
  };

  return (
    <section className="settings-section" aria-labelledby="set-device">
      <h3 id="set-device">This device</h3>
      <ErrorLine text={error} />
      <p dir="auto">{device ? device.name : "signed in with a passcode"}</p>
      {device && <FaceId device={device} />}
      <Notifications device={device} />
      {device && (
        <button type="button" className="danger" onClick={() => void unpair()}>
          Unpair this device
        </button>
      )}
    </section>
  );
}
