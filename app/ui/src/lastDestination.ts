// The destination the person is on, kept for the window's page: when the page's
// process ends, the window loads the page afresh, and it comes back where the
// person was rather than at the first destination. Session storage lives as
// long as the window, so a new start of the application begins at the first.

import { useEffect } from "react";
import { DESTINATIONS } from "./model";
import { keepForPage, keptForPage } from "./pageStorage";

const KEY = "corvanthel.destination";

// The kept destination, or `fallback` when none is kept (or storage refuses).
export function keptDestination(fallback: string): string {
  const kept = keptForPage(KEY);
  return kept !== null && DESTINATIONS.includes(kept) ? kept : fallback;
}

// Keeps `destination` each time it changes.
export function useKeptDestination(destination: string): void {
  useEffect(() => keepForPage(KEY, destination), [destination]);
}
