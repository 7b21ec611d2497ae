// @vitest-environment jsdom
import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { TypedConfirmation } from "./parts";

describe("typed confirmation", () => {
  it.each([
    { before: undefined, after: undefined, line: "Type DELETE THIS KEY." },
    { before: "Enter ", after: " to go on.", line: "Enter DELETE THIS KEY to go on." },
  ])("boxes the phrase apart from the sentence around it: $line", ({ before, after, line }) => {
    const { container } = render(
      <TypedConfirmation label="Confirmation" phrase="DELETE THIS KEY" before={before} after={after} value="" onChange={() => {}} />,
    );
    const phrase = container.querySelector("code.typed-phrase");
    expect(phrase?.textContent).toBe("DELETE THIS KEY");
    // The sentence keeps its words; its punctuation lies outside the box.
    expect(phrase?.parentElement?.textContent).toBe(line);
    expect(phrase?.nextSibling?.textContent).toBe(after ?? ".");
  });

});
