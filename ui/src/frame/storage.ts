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
