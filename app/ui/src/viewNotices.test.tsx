// @vitest-environment jsdom
// A reload's failure with no section of its own is said at the top of the
// view; a failure to read what a link or a later launch left is said once, is
// not raised again by later reloads, and goes when that read succeeds.
import { render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import AppRoot from "./AppRoot";
import { connectedScript, fails, scriptedBroker, type Script } from "./testing/scriptedBroker";

const APPROVAL = { requestId: "r1", intentId: "i1", appName: "mail", title: "Sign the letter", effect: "One", risk: "low" };

function renderPage(script: Script) {
  const scripted = scriptedBroker(connectedScript({ pending: [APPROVAL], ...script }));
  render(<AppRoot broker={scripted.broker} />);
  const refreshes = () => scripted.names().filter((name) => name === "pendingBootstraps").length;
  return { ...scripted, refreshes };
}

// The notices stand in the page's column, under its header.
const topNotices = () => document.querySelector("main > .view-notices");

async function pressAndWaitForRefresh(page: ReturnType<typeof renderPage>, name: string) {
  const before = page.refreshes();
  await userEvent.click(screen.getByRole("button", { name }));
  await waitFor(() => expect(page.refreshes()).toBe(before + 1));
}

describe("a card's read that fails", () => {
  it.each([
    {
      read: "pendingNativeWebSignin",
      failure: "Installed Vidudovu response is incomplete.",
      line: "The web sign-in request could not be shown: Installed Vidudovu response is incomplete.",
    },
    {
      read: "pendingPrivateObjectReview",
      failure: "private-object carrier is invalid",
      line: "The private file could not be opened: private-object carrier is invalid",
    },
  ])("by $read is said once at the top, not again on unrelated presses, and goes when the read succeeds", async ({ read, failure, line }) => {
    let answer: unknown = fails(failure);
    const page = renderPage({ [read]: () => (typeof answer === "function" ? answer() : answer) });
    const shown = () => screen.queryAllByRole("alert").map((alert) => alert.textContent);
    const alert = await screen.findByRole("alert");
    expect(topNotices()?.contains(alert)).toBe(true);
    // The rest of the page still loads behind it.
    expect(await screen.findByText("Sign the letter")).toBeTruthy();
    await pressAndWaitForRefresh(page, "Refresh carrier folder");
    expect(shown()).toEqual([line]);

    answer = null;
    await pressAndWaitForRefresh(page, "Refresh");
    expect(shown()).toEqual([]);

    // Failing again after a success is a new failure, said again; once
    // dismissed, later reloads that meet it say nothing.
    answer = fails(failure);
    await pressAndWaitForRefresh(page, "Refresh");
    expect(shown()).toEqual([line]);
    await userEvent.click(within(topNotices() as HTMLElement).getByRole("button", { name: "Dismiss" }));
    await pressAndWaitForRefresh(page, "Refresh carrier folder");
    await pressAndWaitForRefresh(page, "Refresh");
    expect(shown()).toEqual([]);
  });
});

const SIGNIN = { requestId: "nws_1", targetOrigin: "https://shop.example", displayCode: "12345678", expiresAt: "2999-01-01T00:00:00Z" };
const OTHER_SIGNIN = { ...SIGNIN, requestId: "nws_2", targetOrigin: "https://other.example" };

describe("a web sign-in request that can no longer be answered", () => {
  it.each([
    "Native web sign-in request is unavailable or expired.",
    "Native web sign-in request has expired.",
  ])("takes its card away on %j, says so until a new request comes, and is not taken back by a later reload", async (failure) => {
    let answer: unknown = SIGNIN;
    const page = renderPage({ pendingNativeWebSignin: () => (typeof answer === "function" ? answer() : answer) });
    expect(await screen.findByText("Sign in to https://shop.example?")).toBeTruthy();
    const ended = `The web sign-in request can no longer be answered: ${failure}`;
    const shown = () => screen.queryAllByRole("alert").map((alert) => alert.textContent);

    answer = fails(failure);
    await pressAndWaitForRefresh(page, "Refresh");
    expect(screen.queryByText("Sign in to https://shop.example?")).toBeNull();
    expect(screen.getByLabelText(/pending actions/).getAttribute("aria-label")).toBe("1 pending actions");
    expect(shown()).toEqual([ended]);
    expect(topNotices()?.textContent).toContain(ended);

    // The native side forgot it: the next read finds nothing, and the notice stays.
    answer = null;
    await pressAndWaitForRefresh(page, "Refresh");
    expect(shown()).toEqual([ended]);

    answer = OTHER_SIGNIN;
    await pressAndWaitForRefresh(page, "Refresh");
    expect(await screen.findByText("Sign in to https://other.example?")).toBeTruthy();
    expect(shown()).toEqual([]);
  });
});

describe("a web sign-in link refused while another request waits", () => {
  it.each([
    {
      label: "the waiting request shown",
      read: () => SIGNIN,
      line: "The web sign-in link you opened was not taken: the request for https://shop.example (nws_1) is still waiting. Approve or cancel it first, then open the link again.",
    },
    {
      label: "the waiting request gone since",
      read: () => null,
      line: "The web sign-in link you opened was not taken while request nws_1 waited. That request is no longer waiting: open the link again.",
    },
    {
      label: "the waiting request unread",
      read: fails("Installed Vidudovu response is incomplete."),
      line: "The web sign-in link you opened was not taken: request nws_1 is waiting. Answer or cancel it first, then open the link again.",
    },
  ])("is said once at the top with $label", async ({ read, line }) => {
    let refused: string | null = null;
    const page = renderPage({
      pendingNativeWebSignin: read,
      claimRefusedWebSignin: () => refused,
    });
    expect(await screen.findByText("Sign the letter")).toBeTruthy();
    const statuses = () =>
      Array.from(topNotices()?.querySelectorAll("p[role=status]") ?? []).map((notice) => notice.textContent);
    expect(statuses()).toEqual([]);

    refused = "nws_1";
    await pressAndWaitForRefresh(page, "Refresh");
    refused = null;
    expect(statuses()).toEqual([line]);
    await pressAndWaitForRefresh(page, "Refresh");
    expect(statuses()).toEqual([line]);
  });
});

describe("a reload's own failure", () => {
  it("is said at the top of the view with the native text, and can be dismissed", async () => {
    renderPage({ pendingBootstraps: fails("Actor hub unavailable") });
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toBe("Actor hub unavailable");
    expect(topNotices()?.contains(alert)).toBe(true);
    await userEvent.click(within(topNotices() as HTMLElement).getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByRole("alert")).toBeNull();
  });
});
