// The page's only way to native code: command calls and the one native event,
// carried by the bridge object that the application's window installs on the
// page before any script of ours runs. In a plain browser there is none.

export const BRIDGE_GLOBAL = "__CORVANTHEL_NATIVE__";

export const BROKER_ACTIVATION_EVENT = "corvanthel://lantrove-broker-activation";

export interface NativeEvent {
  event: string;
  payload: unknown;
}

// What the window's host provides. `invoke` resolves with the command's JSON
// answer or rejects with `new Error(text)`, the text being the native error
// string; `listen` resolves to the function that ends the subscription.
export interface NativeBridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: NativeEvent) => void): Promise<() => void>;
}

function nativeBridge(): NativeBridge | undefined {
  const page = (globalThis as unknown as { window?: Record<string, unknown> }).window;
  const bridge = page?.[BRIDGE_GLOBAL] as NativeBridge | undefined;
  return typeof bridge === "object" && bridge !== null && typeof bridge.invoke === "function"
    ? bridge
    : undefined;
}

export function isInsideApplication(): boolean {
  return nativeBridge() !== undefined;
}

// A native failure as the page's code meets it, whatever the bridge rejected
// with: an Error whose message is the native text itself, so that a failure
// line says that text and a comparison reads it.
export function nativeFailure(rejection: unknown): Error {
  if (rejection instanceof Error) {
    return rejection;
  }
  return new Error(String(rejection));
}

export async function invokeCommand(
  command: string,
  args: Record<string, unknown> = {},
): Promise<unknown> {
  const bridge = nativeBridge();
  if (bridge === undefined) {
    throw new Error("The native bridge is not available");
  }
  try {
    return await bridge.invoke(command, args);
  } catch (rejection) {
    throw nativeFailure(rejection);
  }
}

export async function listenEvent(
  event: string,
  handler: (event: NativeEvent) => void,
): Promise<() => void> {
  const bridge = nativeBridge();
  if (bridge === undefined || typeof bridge.listen !== "function") {
    throw new Error("The native bridge is not available");
  }
  return bridge.listen(event, handler);
}
