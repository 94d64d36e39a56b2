// The Message Queue in the settings: items by agent, waiting ones moved,
// edited and cancelled; "Add" puts a text in it. In the phone app a text
// that cannot reach the computer is held on the phone and sent with the others
// held there, by one send at a time, until it goes.

import { useEffect, useMemo, useRef, useState } from "react";
import { errorText, hostInfo, request, villageStore } from "../connection";
import { newKey } from "../composer/outbox";
import { actedOn, showError } from "../kit/errors";
import { store, useVorlen } from "../store";
import { OFFLINE_RETRY_MS, OfflineQueue, queueGroup, queueMove, shortAnswer, type QueuedText } from "./logic";
import { send } from "./save";

interface QueueItem {
  id: number;
  agent_id: number | null;
  text: string;
  status: string;
  answer: string | null;
}

let offline: OfflineQueue | null = null;
/**
 * The page's one offline queue (local storage, sending `queue_add` of every
 * held text of the village the page talks to, with its key, on the socket
 * whose snapshot named that village).
 */
function offlineQueue(): OfflineQueue {
  offline ??= new OfflineQueue(
    localStorage,
    (items) => request({ op: "queue_add", items: items.map(({ text, key }) => ({ text, key })) }, villageStore.getState().signIn),
    { now: () => villageStore.getState().identity, last: () => villageStore.getState().last },
  );
  return offline;
}

export function MessageQueue() {
  const snap = useVorlen((s) => s.snap);
  const [items, setItems] = useState<QueueItem[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [text, setText] = useState("");
  const [held, setHeld] = useState<QueuedText[]>(() => (hostInfo().phoneApp ? offlineQueue().held() : []));
  const [tick, setTick] = useState(0);
  const reload = () => setTick((t) => t + 1);

  useEffect(() => {
    let live = true;
    request<QueueItem[]>({ op: "queue" }).then(
      (r) => live && (setItems(Array.isArray(r) ? r : []), setError(null)),
      (err) => live && setError(errorText(err)),
    );
    return () => {
      live = false;
    };
  }, [tick]);

  // An item's turn changes no setting, but the program asks every page to
  // read the village again when one is added elsewhere (a phone, another
  // window) and when one starts and ends: the list is read again with it,
  // also when all it shows has ended. The first snapshot is the one the
  // list was read with.
  const seenSnap = useRef(snap);
  useEffect(() => {
    if (seenSnap.current === snap) return;
    seenSnap.current = snap;
    reload();
  }, [snap]);

  // The phone app sends what it holds every 20 s, when the page shows and when the browser comes online.
  useEffect(() => {
    if (!hostInfo().phoneApp) return;
    const q = offlineQueue();
    const flush = () =>
      void q.flush().then((sent) => {
        setHeld(q.held());
        if (sent) {
          store().setToast("Saved messages joined the queue.");
          reload();
        }
      });
    const onVisible = () => document.visibilityState === "visible" && flush();
    const timer = setInterval(flush, OFFLINE_RETRY_MS);
    document.addEventListener("visibilitychange", onVisible);
    window.addEventListener("online", flush);
    // A sign-in's snapshot names the village: what waits for it goes.
    const unsubscribe = villageStore.subscribe((now, before) => {
      if (now.identity !== null && (now.identity !== before.identity || now.signIn !== before.signIn)) flush();
      else setHeld(q.held());
    });
    return () => {
      clearInterval(timer);
      document.removeEventListener("visibilitychange", onVisible);
      window.removeEventListener("online", flush);
      unsubscribe();
    };
  }, []);

  const groups = useMemo(() => {
    const by = new Map<string, QueueItem[]>();
    const shown = snap ? { current: snap.current_vorlen, names: new Map(snap.vorlens.map((v) => [v.id, v.name])) } : null;
    for (const it of items ?? []) {
      const name = queueGroup(it.agent_id, snap?.agents ?? [], shown);
      by.set(name, [...(by.get(name) ?? []), it]);
    }
    return [...by.entries()];
  }, [items, snap]);
  const waiting = (items ?? []).filter((i) => i.status === "waiting").map((i) => i.id);

  const add = async () => {
    const t = text.trim();
    const anchor = actedOn();
    if (!t) {
      showError("Type a message first.", anchor);
      return;
    }
    // The phone keeps a text it couldn't send with the key it went with:
    // when only the answer was lost, the program queues it once all the same.
    const key = hostInfo().phoneApp ? newKey() : null;
    try {
      await request({ op: "queue_add", items: [key ? { text: t, key } : { text: t }] });
      setText("");
      store().setToast("Added to the Message Queue.");
      reload();
    } catch (err) {
      if (hostInfo().phoneApp) {
        offlineQueue().hold(t, key ?? undefined);
        setHeld(offlineQueue().held());
        setText("");
        store().setToast("Saved on this iPhone until it can reach your computer.");
      } else {
        showError(errorText(err) || "Couldn't reach Dunmir.", anchor);
      }
    }
  };

  return (
    <section className="settings-section" aria-labelledby="set-queue">
      <h3 id="set-queue">Message Queue</h3>
      {error && <p className="error-line">{error}</p>}
      {groups.map(([name, list]) => (
        <div key={name}>
          <p className="settings-sub">{name}</p>
          <ul className="settings-list">
            {list.map((it, _, all) => {
              const mine = all.filter((x) => x.status === "waiting").map((x) => x.id);
              const up = queueMove(waiting, it.id, "up", mine);
              const down = queueMove(waiting, it.id, "down", mine);
              return (
                <li key={it.id}>
                  <span dir="auto">
                    {it.status} · {it.text}
                    {it.answer ? " — " + shortAnswer(it.answer) : ""}
                  </span>
                  {it.status === "waiting" && (
                    <span className="row-buttons">
                      <button type="button" aria-label="Move up" disabled={!up} onClick={() => up && void send({ op: "queue_edit", id: it.id, ...up }, reload)}>
                        ↑
                      </button>
                      <button type="button" aria-label="Move down" disabled={!down} onClick={() => down && void send({ op: "queue_edit", id: it.id, ...down }, reload)}>
                        ↓
                      </button>
                      <button
                        type="button"
                        onClick={() =>
                          store().ask("Edit this queued message", "The message", it.text, (t) => {
                            if (!t) return "Enter the message, or Cancel.";
                            return request({ op: "queue_edit", id: it.id, text: t }).then(reload);
                          })
                        }
                      >
                        Edit
                      </button>
                      <button type="button" onClick={() => void send({ op: "queue_cancel", id: it.id }, reload)}>
                        Cancel
                      </button>
                    </span>
                  )}
                </li>
              );
            })}
          </ul>
        </div>
      ))}
      {held.map((t, i) => (
        <p key={i} className="hint">
          {t.village === "" || t.village === snap?.village_identity ? "Waiting on this iPhone: " : "Waiting on this iPhone for another village: "}
          <span dir="auto">{t.text}</span>{" "}
          <button
            type="button"
            onClick={() => {
              offlineQueue().cancel(i);
              setHeld(offlineQueue().held());
            }}
          >
            Cancel
          </button>
        </p>
      ))}
      <form
        className="inline-form"
        onSubmit={(e) => {
          e.preventDefault();
          void add();
        }}
      >
        <input aria-label="A message for the queue" dir="auto" value={text} onChange={(e) => setText(e.target.value)} />
        <button type="submit">Add</button>
      </form>
    </section>
  );
}
