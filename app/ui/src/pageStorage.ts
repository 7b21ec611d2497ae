// What the window's page keeps for itself in session storage: it lives as long
// as the window, through reloads of the page, and a new start of the
// application begins without it. Storage that refuses reads as nothing kept,
// and keeps nothing.

export function keptForPage(key: string): string | null {
  try {
    return globalThis.sessionStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function keepForPage(key: string, value: string): void {
  try {
    globalThis.sessionStorage?.setItem(key, value);
  } catch {
    // Kept nowhere: a reload starts without it.
  }
}
