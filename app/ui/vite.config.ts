import { defineConfig } from "vitest/config";
import { bundleSizeReport } from "./tools/bundle-size.mjs";
import { unusedQrCanvas } from "./tools/unused-qr-canvas.mjs";

export default defineConfig({
  esbuild: {
    jsx: "transform",
    jsxFactory: "__h",
    jsxFragment: "__F",
    jsxInject: 'import { h as __h, F as __F } from "/src/jsxFactory.ts"',
  },
  plugins: [unusedQrCanvas(), bundleSizeReport()],
  build: {
    // The page's content policy allows images only from its own origin, so no
    // asset may be inlined as a data: URL.
    assetsInlineLimit: 0,
    // The script hash in the content policy covers one bundle; a lazily split
    // chunk would load without a hash of its own.
    rollupOptions: { output: { inlineDynamicImports: true } },
    // One bundle and no preload links: the module-preload polyfill would never
    // find anything to fetch.
    modulePreload: { polyfill: false },
    target: "es2022",
    // The bundle is embedded compressed and has a size bound; terser's extra
    // passes and top-level mangling keep it inside.
    minify: "terser",
    terserOptions: {
      compress: { passes: 3, ecma: 2020 },
      mangle: { toplevel: true },
      format: { comments: false, ecma: 2020 },
    },
    reportCompressedSize: false,
  },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    // Component tests ask for jsdom in their first line.
    environment: "node",
    setupFiles: ["src/testing/setup.ts"],
    // Times on the page read in this computer's zone; the tests' is UTC.
    env: { TZ: "UTC" },
    // The machine is shared with compiles; a flow through the whole root can
    // take longer than the 5 s default there.
    testTimeout: 20000,
  },
});
