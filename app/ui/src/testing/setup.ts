import { afterEach } from "vitest";

// Component tests render into a shared document; each starts from an empty one.
afterEach(async () => {
  if (typeof document !== "undefined") {
    const { cleanup } = await import("@testing-library/react");
    cleanup();
  }
});
