import { describe, expect, it } from "vitest";
import { failureText, instantText } from "./display";

describe("display rules", () => {
  it.each([
    ["2027-03-01T10:00:00+01:00", "2027-03-01T09:00:00Z"],
    ["2027-03-01t09:00:00.250z", "2027-03-01T09:00:00.250Z"],
    ["2027-03-01T09:00:00Z", "2027-03-01T09:00:00Z"],
    ["tomorrow", "tomorrow"],
    [null, ""],
  ])("shows the instant %j as %j", (value, shown) => {
    expect(instantText(value)).toBe(shown);
  });

  it("shows a native error text as sent and one of ours behind Error:", () => {
    expect(failureText("Actor hub unavailable")).toBe("Actor hub unavailable");
    expect(failureText(new Error("Invalid native replica pairing data"))).toBe(
      "Error: Invalid native replica pairing data",
    );
  });
});
