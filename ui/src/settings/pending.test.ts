import { beforeEach, describe, expect, it } from "vitest";
import { pendingBackup, recoveryCodeSaved, restoreFinished, restoreStaged, restoreWaitingShown, setFirstUpload, showRecoveryCode } from "./pending";

/** A stand-in page: whether leaving it now would be asked about. */
function page() {
  const target = new EventTarget();
  const leaving = () => {
    const e = new Event("beforeunload", { cancelable: true }) as Event & { returnValue?: unknown };
    target.dispatchEvent(e);
    return e.defaultPrevented;
  };
  return { target, leaving };
}

describe("the recovery code shown once", () => {
  beforeEach(() => pendingBackup.setState({ code: null, first: null, restoreWaiting: false }));

  it("stays, and the page asks before it is left, until it is saved", () => {
    const p = page();
    expect(p.leaving()).toBe(false);
    showRecoveryCode("ABCD-EFGH", p.target);
    expect(pendingBackup.getState().code).toBe("ABCD-EFGH");
    expect(p.leaving()).toBe(true);
    setFirstUpload({ failed: "offline" });
    expect(pendingBackup.getState().first).toEqual({ failed: "offline" });
    recoveryCodeSaved(p.target);
    expect(pendingBackup.getState()).toMatchObject({ code: null, first: null });
    expect(p.leaving()).toBe(false);
    // An upload that ends after the code was saved shows nothing.
    setFirstUpload({ failed: "late" });
    expect(pendingBackup.getState().first).toBeNull();
  });

  it("stops saying a restore waits once the program has put it in place, and only then", () => {
    restoreStaged({ restart_needed: true });
    // A snapshot of the same run (or a reconnect without a restart) changes nothing.
    restoreFinished(false);
    expect(pendingBackup.getState().restoreWaiting).toBe(true);
    restoreFinished(true);
    expect(pendingBackup.getState().restoreWaiting).toBe(false);
    // The notice read ("I understand") brings nothing back.
    restoreFinished(false);
    expect(pendingBackup.getState().restoreWaiting).toBe(false);
  });

  it("keeps a staged restore said until the page ends", () => {
    restoreStaged({ restart_needed: true });
    expect(pendingBackup.getState().restoreWaiting).toBe(true);
    pendingBackup.setState({ restoreWaiting: false });
    restoreStaged({ restart_needed: false });
    expect(pendingBackup.getState().restoreWaiting).toBe(false);
  });
});

describe("whether a staged restore is shown waiting", () => {
  it.each([
    { name: "nothing staged", here: false, snap: { restore_waiting: false }, shown: false },
    { name: "a page reloaded after the restore", here: false, snap: { restore_waiting: true }, shown: true },
    { name: "another page staged it", here: false, snap: { restore_waiting: true, restored_backup: false }, shown: true },
    { name: "staged here, before the next snapshot", here: true, snap: { restore_waiting: false }, shown: true },
    { name: "staged here, no snapshot yet", here: true, snap: null, shown: true },
    { name: "put in place by a start", here: true, snap: { restore_waiting: false, restored_backup: true }, shown: false },
    { name: "a second restore after one was put in place", here: false, snap: { restore_waiting: true, restored_backup: true }, shown: true },
  ])("$name", ({ here, snap, shown }) => {
    expect(restoreWaitingShown(here, snap)).toBe(shown);
  });
});
