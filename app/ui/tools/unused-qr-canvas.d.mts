import type { Plugin } from "vite";
export function unusedQrCanvas(): Plugin;
