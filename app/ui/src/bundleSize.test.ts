import { describe, expect, it, vi } from "vitest";
import { BOUND, bundleSizeReport } from "../tools/bundle-size.mjs";

type Hook = (this: { error(message: string): never }, options: unknown, bundle: unknown) => void;

function build(code: string): void {
  const hook = bundleSizeReport().generateBundle as unknown as Hook;
  const context = {
    error(message: string): never {
      throw new Error(message);
    },
  };
  hook.call(context, {}, { "index.js": { type: "chunk", isEntry: true, code } });
}

describe("the script bundle's bound", () => {
  // Letters drawn by a xorshift generator barely compress; a run of one letter
  // compresses to almost nothing.
  const incompressible = (length: number) => {
    const letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    let state = 0x2545f491;
    const out: string[] = [];
    for (let i = 0; i < length; i += 1) {
      state ^= state << 13;
      state ^= state >>> 17;
      state ^= state << 5;
      out.push(letters[state & 63]);
    }
    return out.join("");
  };

  it.each([
    ["a bundle within both sizes", "const page = 1;\n".repeat(1000), true],
    ["a stored size over its bound", incompressible(BOUND.stored * 1.5), false],
    ["a served size over its bound", "a".repeat(BOUND.served + 1), false],
  ])("%s", (_name, code, passes) => {
    const log = vi.spyOn(console, "log").mockImplementation(() => {});
    try {
      if (passes) {
        build(code);
        expect(log).toHaveBeenCalledWith(expect.stringContaining("within the bound"));
      } else {
        expect(() => build(code)).toThrow(/OVER THE BOUND/);
      }
    } finally {
      log.mockRestore();
    }
  });
});
