// Local and session storage that never throw: a browser may refuse storage
// (private windows, full quota), and the page must go on without it.

function guarded<T>(f: () => T, fallback: T): T {
  try {
    return f();
  } catch {
    return fallback;
  }
}

export const getLocal = (key: string): string | null => guarded(() => localStorage.getItem(key), null);
export const setLocal = (key: string, value: string): void => guarded(() => localStorage.setItem(key, value), undefined);
export const getSession = (key: string): string | null => guarded(() => sessionStorage.getItem(key), null);
export const setSession = (key: string, value: string): void => guarded(() => sessionStorage.setItem(key, value), undefined);
export const removeLocal = (key: string): void => guarded(() => localStorage.removeItem(key), undefined);

/**
 * What the page keeps for one village (the guidance it closed): every data
 * folder serves the page at the same address, so it is kept under the key
 * followed by "@" and the village's identity, and one village's choice
 * never carries over to another.
 */
export const villageKey = (key: string, village: string): string => `${key}@${village}`;

/**
 * The value kept for `village`. A value kept under the bare key (by a version
 * that knew no villages) was the village the page talked to then: the first
 * village read after it takes it (a village not known yet, "", takes nothing).
 */
export function getVillageLocal(key: string, village: string): string | null {
  const own = getLocal(villageKey(key, village));
  if (own !== null) return own;
  const earlier = getLocal(key);
  if (earlier === null || village === "") return null;
  setLocal(villageKey(key, village), earlier);
  removeLocal(key);
  return earlier;
}

export const setVillageLocal = (key: string, village: string, value: string): void => setLocal(villageKey(key, village), value);
