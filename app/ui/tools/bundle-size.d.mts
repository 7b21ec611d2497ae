import type { Plugin } from "vite";
export function bundleSizeReport(): Plugin;
