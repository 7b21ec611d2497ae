// @vitest-environment jsdom
// Every decision leaves a line saying what was done, in the section of the
// press, after its card is gone.
import { screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import type { Script } from "../testing/scriptedBroker";
import { renderShell } from "../testing/shell";

const SIGNIN = {
  requestId: "nws_1",
  targetOrigin: "https://shop.example",
  displayCode: "K7Q2",
  expiresAt: "2030-01-01T00:00:00Z",
};
const APPROVAL = { requestId: "r1", intentId: "i1", appName: "mail", title: "Sign the letter", effect: "One", risk: "low" };

interface PressCase {
  press: string;
  region: string;
  script: Script;
  before?: () => Promise<void>;
  line: string;
}

const cases: Record<string, PressCase> = {
  "an approved web sign-in": {
    press: "Approve web sign-in",
    region: "main",
    script: { pendingNativeWebSignin: SIGNIN, approveNativeWebSignin: { requestId: "nws_1", state: "approved" } },
    line: "Approved the web sign-in to https://shop.example.",
  },
  "a cancelled web sign-in": {
    press: "Cancel sign-in",
    region: "main",
    script: { pendingNativeWebSignin: SIGNIN, rejectNativeWebSignin: { requestId: "nws_1", state: "cancelled" } },
    line: "Cancelled the web sign-in to https://shop.example.",
  },
  "an approval in Lantrove": {
    press: "Approve in Lantrove",
    region: "Pending approvals",
    script: { pending: [APPROVAL], decide: null },
    line: 'Approved "Sign the letter" from mail.',
  },
  "a rejected approval": {
    press: "Reject",
    region: "Pending approvals",
    script: { pending: [APPROVAL], decide: null },
    line: 'Rejected "Sign the letter" from mail.',
  },
  "an app's account access": {
    press: "Approve account access",
    region: "Device Account access",
    script: { pendingBootstraps: [{ requestId: "b1", appName: "notes", deviceAccountId: "da_1" }], decideBootstrap: null },
    line: "Approved account access for notes.",
  },
};

describe("a confirmed press", () => {
  it.each(Object.entries(cases))("of %s leaves its line", async (_name, { press, region, script, before, line }) => {
    await renderShell(script);
    await before?.();
    await userEvent.click(screen.getByRole("button", { name: press }));
    const own = region === "main" ? screen.getByRole("main") : screen.getByRole("region", { name: region });
    await waitFor(() => expect(within(own).getByText(line).getAttribute("role")).toBe("status"));
    expect(screen.queryByRole("alert")).toBeNull();
  });
});
