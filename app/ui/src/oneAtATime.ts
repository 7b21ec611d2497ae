import { useCallback, useRef } from "react";

// A section runs one operation at a time: a press while one runs is ignored.
export function useOneAtATime() {
  const running = useRef(false);
  return useCallback(async (work: () => Promise<unknown>) => {
    if (running.current) {
      return;
    }
    running.current = true;
    try {
      await work();
    } finally {
      running.current = false;
    }
  }, []);
}
