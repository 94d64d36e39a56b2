import { IDBFactory } from "fake-indexeddb";
import { describe, expect, it } from "vitest";
import { KeptFiles } from "./keptFiles";
import { SendKeys } from "./keys";
import { UnsentList, type Unsent } from "./unsent";
import { MAX_UPLOAD_BYTES } from "./upload";

const unsent = (over: Partial<Unsent> = {}): Unsent => ({
  key: "u1",
  village: "v1",
  text: "The ewe by the gate",
  to: 3,
  shownAt: 3,
  shown: "The ewe by the gate",
  files: ["IMG_1.jpg", "notes.txt"],
  reason: "",
  ...over,
});

function storage() {
  const kept = new Map<string, string>();
  return { getItem: (k: string) => kept.get(k) ?? null, setItem: (k: string, v: string) => void kept.set(k, v) };
}

const alone = <R,>(_name: string, work: () => Promise<R>) => work();

let ids = 0;

/** One load of the page: its kept messages, their files' keeper and the upload keys, as the page wires them. */
function page(store: ReturnType<typeof storage>, factory: Pick<IDBFactory, "open">) {
  const keys = new SendKeys();
  const files = new KeptFiles(factory as IDBFactory, keys, () => `f${++ids}`);
  const written: Promise<unknown>[] = [];
  keys.made = (file, agent, key) => written.push(files.noteUpload(file, agent, key));
  const list = new UnsentList<File>(store, alone, {
    keep: (key, f) => written.push(files.keep(key, f)),
    drop: (key) => written.push(files.drop(key)),
  });
  return {
    keys,
    files,
    list,
    written,
    /** What the page does once it has read the kept files, after its start. */
    async restored() {
      const found = await files.load();
      for (const [key, f] of found) list.restore(key, f, f.map((x) => x.name));
      return found;
    },
  };
}

const photo = () => new File([new Uint8Array([0xff, 0xd8, 1, 2, 3, 0xff, 0xd9])], "IMG_1.jpg", { type: "image/jpeg", lastModified: 1_700_000_000_000 });
const notes = () => new File(["count the lambs"], "notes.txt", { type: "text/plain" });

const bytes = async (f: File) => [...new Uint8Array(await f.arrayBuffer())];

/** A browser whose storage is full: every write is refused, as a quota refuses it. */
function full(factory: IDBFactory): Pick<IDBFactory, "open"> {
  return {
    open(name: string, version?: number) {
      const req = factory.open(name, version);
      req.addEventListener("success", () => {
        const db = req.result;
        const transaction = db.transaction.bind(db);
        db.transaction = ((stores: string | string[], mode?: IDBTransactionMode) => {
          const tx = transaction(stores, mode);
          if (mode !== "readwrite") return tx;
          const objectStore = tx.objectStore.bind(tx);
          tx.objectStore = (n: string) => {
            const os = objectStore(n);
            os.put = () => {
              tx.abort();
              throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
            };
            return os;
          };
          return tx;
        }) as IDBDatabase["transaction"];
      });
      return req;
    },
  };
}

describe("a kept message's files across reloads", () => {
  it("gives a reloaded page the message's files, bytes, names and types, with the upload keys they went under", async () => {
    const store = storage();
    const factory = new IDBFactory();
    const first = page(store, factory);
    const [a, b] = [photo(), notes()];
    first.list.keep(unsent(), [a, b]);
    // Its upload began before the reload.
    const key = first.keys.upload(a, 3);
    await Promise.all(first.written);

    const second = page(store, factory);
    expect(second.list.filesOf("u1")).toBeNull();
    await second.restored();
    const files = second.list.filesOf("u1")!;
    expect(files.map((f) => [f.name, f.type])).toEqual([
      ["IMG_1.jpg", "image/jpeg"],
      ["notes.txt", "text/plain"],
    ]);
    expect(await bytes(files[0])).toEqual(await bytes(a));
    expect(await bytes(files[1])).toEqual(await bytes(b));
    expect(files[0].lastModified).toBe(a.lastModified);
    // Sent again, the photo goes on under its key; the other starts its own.
    expect(second.keys.upload(files[0], 3)).toBe(key);
    expect(second.keys.upload(files[1], 3)).not.toBe(key);
    // Kept by an earlier load: its notice is not this page's own.
    expect(second.list.keptByThisPage("u1")).toBe(false);
    expect(second.list.heldFiles("u1").choose).toEqual([]);

    // A third load has the key made in the second, and the first's.
    await Promise.all(second.written);
    const third = page(store, factory);
    await third.restored();
    const again = third.list.filesOf("u1")!;
    expect([third.keys.upload(again[0], 3), third.keys.upload(again[1], 3)]).toEqual([key, second.keys.upload(files[1], 3)]);
  });

  it("lets the files go with their message, and follows the field's files while it is edited", async () => {
    const cases: [string, (p: ReturnType<typeof page>, files: File[]) => void, string[] | null][] = [
      ["the program has it, or the person cancels it", (p) => p.list.drop("u1"), null],
      ["a file removed in Edit", (p, [a]) => p.list.keepFiles("u1", [a]), ["IMG_1.jpg"]],
      ["a file chosen in Edit", (p, [a, b]) => p.list.keepFiles("u1", [a, b, new File(["x"], "map.png")]), ["IMG_1.jpg", "notes.txt", "map.png"]],
      ["every file removed in Edit", (p) => p.list.keepFiles("u1", []), null],
      ["kept again after a failed send, the same files", (p, files) => p.list.keep(unsent({ reason: "Couldn't reach your computer." }), files), ["IMG_1.jpg", "notes.txt"]],
    ];
    for (const [name, change, want] of cases) {
      const store = storage();
      const factory = new IDBFactory();
      const first = page(store, factory);
      const files = [photo(), notes()];
      first.list.keep(unsent(), files);
      change(first, files);
      await Promise.all(first.written);
      const found = await page(store, factory).restored();
      expect(found.get("u1")?.map((f) => f.name) ?? null, name).toEqual(want);
    }
  });

  it("keeps the words where the browser refuses the files, and names them to choose again after a reload", async () => {
    const store = storage();
    const factory = new IDBFactory();
    const first = page(store, full(factory));
    const files = [photo(), notes()];
    first.list.keep(unsent(), files);
    expect(await Promise.all(first.written)).toEqual([false]);
    // The page that kept it still sends them.
    expect(first.list.filesOf("u1")).toEqual(files);

    const second = page(store, factory);
    await second.restored();
    expect(second.list.list().map((x) => x.text)).toEqual(["The ewe by the gate"]);
    expect(second.list.filesOf("u1")).toBeNull();
    expect(second.list.heldFiles("u1")).toEqual({ files: [], choose: ["IMG_1.jpg", "notes.txt"] });
  });

  it("keeps no file larger than the composer sends, and gives back the others for Edit with its name to choose again", async () => {
    const store = storage();
    const factory = new IDBFactory();
    const first = page(store, factory);
    const huge = new File([new Uint8Array(MAX_UPLOAD_BYTES + 1)], "film.mov");
    first.list.keep(unsent({ files: ["film.mov", "IMG_1.jpg"] }), [huge, photo()]);
    await Promise.all(first.written);

    const second = page(store, factory);
    await second.restored();
    // Not whole: "Send again" would send it without the film.
    expect(second.list.filesOf("u1")).toBeNull();
    const held = second.list.heldFiles("u1");
    expect([held.files.map((f) => f.name), held.choose]).toEqual([["IMG_1.jpg"], ["film.mov"]]);
  });

  it("keeps files in a database another opened first, without its store", async () => {
    const factory = new IDBFactory();
    await new Promise<void>((resolve) => {
      const req = factory.open("dunmir-unsent-files");
      req.onsuccess = () => {
        req.result.close();
        resolve();
      };
    });
    const keeper = new KeptFiles(factory, new SendKeys(), () => "f");
    expect(await keeper.keep("u1", [photo()])).toBe(true);
    const found = await new KeptFiles(factory, new SendKeys(), () => "f").load();
    expect(found.get("u1")?.map((f) => f.name)).toEqual(["IMG_1.jpg"]);
  });

  it("passes over what is kept that this page never wrote", async () => {
    const factory = new IDBFactory();
    const keeper = new KeptFiles(factory, new SendKeys(), () => "f");
    await keeper.keep("u1", [photo()]);
    const db = await new Promise<IDBDatabase>((resolve) => {
      const req = factory.open("dunmir-unsent-files", 1);
      req.onsuccess = () => resolve(req.result);
    });
    const tx = db.transaction("files", "readwrite");
    tx.objectStore("files").put({ key: "u2", files: [{ id: "f", name: "x.jpg", type: "image/jpeg", bytes: "not bytes", uploads: [] }] });
    tx.objectStore("files").put({ key: "u3", files: "none" });
    tx.objectStore("files").put({ key: "u4", files: [{ id: "g", name: "y.jpg", type: "", bytes: new ArrayBuffer(2), uploads: [["3", 4], "k"] }] });
    await new Promise((r) => (tx.oncomplete = r));
    db.close();
    const found = await new KeptFiles(factory, new SendKeys(), () => "f").load();
    expect([...found].map(([k, f]) => [k, f.map((x) => x.name)])).toEqual([
      ["u1", ["IMG_1.jpg"]],
      ["u2", []],
      ["u4", ["y.jpg"]],
    ]);
  });
});
