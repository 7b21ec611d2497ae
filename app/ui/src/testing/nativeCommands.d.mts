export function nativeGuardedCommands(): Map<string, "account" | "takeover">;
export function adapterCommands(): Map<string, string[]>;
