export function withinPress<T>(press: string, work: () => T): T;
export function pressNow(): string | undefined;
