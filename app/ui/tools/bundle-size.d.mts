import type { Plugin } from "vite";
export const BOUND: { served: number; stored: number };
export function measureBundle(code: string): {
  served: number;
  stored: number;
  within: boolean;
  line: string;
};
export function bundleSizeReport(): Plugin;
