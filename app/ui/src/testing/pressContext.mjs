// Which press of a test a native call came from: the press's handler runs
// inside its own async context, which follows it through every await, while
// what React runs after it (a panel's read as it mounts) runs outside.
import { AsyncLocalStorage } from "node:async_hooks";

const presses = new AsyncLocalStorage();

export function withinPress(press, work) {
  return presses.run(press, work);
}

export function pressNow() {
  return presses.getStore();
}
