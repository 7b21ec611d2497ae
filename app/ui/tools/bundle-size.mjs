// Build step: the script bundle's served size and its stored size (brotli at
// the quality of the application's asset table) against their bound. A bundle
// over the bound fails the build.
import { brotliCompressSync, constants } from "node:zlib";

// The sizes measured when the bound was last set (436,440 served, 112,076
// stored, after the notices at the top of the view, the result lines and the
// countdowns), plus about 5%: room for a panel or two, while growth past that has
// to be a decision. Whoever crosses it shrinks the bundle or raises the bound
// here, giving the new measured sizes in the commit. React and its DOM
// renderer alone make about 63 KB of the stored size.
export const BOUND = { served: 458_000, stored: 118_000 };

const figure = (value) => value.toLocaleString("en-US");

export function measureBundle(code) {
  const served = Buffer.byteLength(code);
  const stored = brotliCompressSync(code, {
    params: { [constants.BROTLI_PARAM_QUALITY]: constants.BROTLI_MAX_QUALITY },
  }).length;
  const within = served <= BOUND.served && stored <= BOUND.stored;
  const line =
    `script bundle: ${figure(served)} bytes served (bound ${figure(BOUND.served)}), ` +
    `${figure(stored)} bytes stored (bound ${figure(BOUND.stored)}), ` +
    (within ? "within the bound" : "OVER THE BOUND");
  return { served, stored, within, line };
}

export function bundleSizeReport() {
  return {
    name: "bundle-size-report",
    apply: "build",
    generateBundle(_options, bundle) {
      for (const chunk of Object.values(bundle)) {
        if (chunk.type !== "chunk" || !chunk.isEntry) {
          continue;
        }
        const measured = measureBundle(chunk.code);
        if (!measured.within) {
          this.error(
            `${measured.line}: shrink the bundle, or raise the bound in ` +
              "tools/bundle-size.mjs with the new measured sizes and the reason",
          );
        }
        console.log(measured.line);
      }
    },
  };
}
