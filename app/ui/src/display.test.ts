import { describe, expect, it } from "vitest";
import { failureText, hubRefusalCode, instantText } from "./display";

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

  it("says a failure's own text, an Error's message included", () => {
    expect(failureText("Actor hub unavailable")).toBe("Actor hub unavailable");
    expect(failureText(new Error("Invalid native replica pairing data"))).toBe("Invalid native replica pairing data");
    expect(failureText(new Error("Error: as the native side words it"))).toBe("Error: as the native side words it");
  });

  it.each([
    ['actor-hub rejected the request (409 Conflict): {"error":"stale_review"}', "stale_review"],
    ['actor-hub rejected the request (409 Conflict): {"error":"account_space_not_shared"}', "account_space_not_shared"],
    ["actor-hub rejected the request (409 Conflict): stale_review", ""],
    ['actor-hub rejected the request (409 Conflict): {"error":7}', ""],
    ['actor-hub rejected the request (409 Conflict): {"error":"stale_rev', ""],
    ['runtime rejected the request (409 Conflict): {"error":"stale_review"}', ""],
    ['Actor said actor-hub rejected the request (409 Conflict): {"error":"stale_review"}', ""],
    [new Error('actor-hub rejected the request (403 Forbidden): {"error":"another_principal"}'), "another_principal"],
    // Passed on, the refusal decided nothing.
    [new Error(`Corvanthel's service did not answer: actor-hub rejected the request (503 Service Unavailable): {"error":"stale_review"}`), ""],
  ])("reads the hub's refusal code of %j as %j", (failure, code) => {
    expect(hubRefusalCode(failure)).toBe(code);
  });
});
