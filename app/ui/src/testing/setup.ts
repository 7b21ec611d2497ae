import { afterEach } from "vitest";

// Component tests render into a shared document; each starts from an empty one,
// with nothing the page kept for its window (the destination it was on).
afterEach(async () => {
  if (typeof document !== "undefined") {
    const { cleanup } = await import("@testing-library/react");
    cleanup();
  }
  globalThis.sessionStorage?.clear();
});
