// Build step: prints the script bundle's served size and its stored size
// (brotli at the quality of the application's asset table) beside the bound.
import { brotliCompressSync, constants } from "node:zlib";

const BOUND = { served: 427_710, stored: 104_610 };

const figure = (value) => value.toLocaleString("en-US");

export function bundleSizeReport() {
  return {
    name: "bundle-size-report",
    apply: "build",
    generateBundle(_options, bundle) {
      for (const chunk of Object.values(bundle)) {
        if (chunk.type !== "chunk" || !chunk.isEntry) {
          continue;
        }
        const served = Buffer.byteLength(chunk.code);
        const stored = brotliCompressSync(chunk.code, {
          params: { [constants.BROTLI_PARAM_QUALITY]: constants.BROTLI_MAX_QUALITY },
        }).length;
        const within = served <= BOUND.served && stored <= BOUND.stored;
        console.log(
          `script bundle: ${figure(served)} bytes served (bound ${figure(BOUND.served)}), ` +
            `${figure(stored)} bytes stored (bound ${figure(BOUND.stored)}), ` +
            (within ? "within the bound" : "OVER THE BOUND"),
        );
      }
    },
  };
}
