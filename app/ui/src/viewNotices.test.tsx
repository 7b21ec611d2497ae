// @vitest-environment jsdom
// A reload's failure with no section of its own is said at the top of the
// view; a failure to read what a link or a later launch left is said once, is
// not raised again by later reloads, and goes when that read succeeds.
import { render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import AppRoot from "./AppRoot";
import { SERVICE_UNANSWERED_LEAD } from "./display";
import { connectedScript, fails, scriptedBroker, type Script } from "./testing/scriptedBroker";

// As the native side words a failure that says nothing of the request.
const passing = (detail: string) => `${SERVICE_UNANSWERED_LEAD}${detail}`;
const SESSION_REFUSED = "Vidudovu did not accept this computer's session (401 Unauthorized); the request is kept.";
// The application's window rejects a command with an Error of the native text.
const fromWindow = (text: string) => () => Promise.reject(new Error(text));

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
      label: "vidudovu not answering",
      failure: fails(passing("Installed Vidudovu response is incomplete.")),
      line: "The web sign-in request could not be shown: Corvanthel's service did not answer, and the request is kept. Press Refresh to try again.",
    },
    {
      read: "pendingNativeWebSignin",
      label: "this computer's session refused",
      failure: fails(SESSION_REFUSED),
      line: `The web sign-in request could not be shown: ${SESSION_REFUSED}`,
    },
    {
      read: "pendingNativeWebSignin",
      label: "this computer's session refused, as the window rejects",
      failure: fromWindow(SESSION_REFUSED),
      line: `The web sign-in request could not be shown: ${SESSION_REFUSED}`,
    },
    {
      read: "pendingPrivateObjectReview",
      label: "an invalid carrier",
      failure: fails("private-object carrier is invalid"),
      line: "The private file could not be opened: private-object carrier is invalid",
    },
  ])("by $read with $label is said once at the top, not again on unrelated presses, and goes when the read succeeds", async ({ read, failure, line }) => {
    let answer: unknown = failure;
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
    answer = failure;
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

// As the native side words the end of a request, named by its origin or its id.
const endedFor = (who: string, why: string) => `The web sign-in request ${who} can no longer be answered: ${why}`;

describe("a web sign-in request that can no longer be answered", () => {
  it.each([
    { ended: endedFor("nws_1", "Native web sign-in request is unavailable or expired."), from: fails, source: "a command" },
    { ended: endedFor("for https://shop.example", "Native web sign-in request has expired."), from: fails, source: "a command" },
    { ended: endedFor("nws_1", "Native web sign-in presentation is invalid."), from: fails, source: "a command" },
    { ended: endedFor("for https://shop.example/checkout", "Native web sign-in origin is invalid."), from: fails, source: "a command" },
    { ended: endedFor("nws_1", "Native web sign-in origin is invalid."), from: fromWindow, source: "the window" },
    { ended: endedFor("for https://shop.example", "Native web sign-in callback is invalid."), from: fails, source: "a command" },
    { ended: endedFor("for https://shop.example", "Native web sign-in request digest is invalid."), from: fromWindow, source: "the window" },
    { ended: endedFor("nws_1", "Installed Vidudovu response is invalid."), from: fails, source: "a command" },
    { ended: endedFor("nws_1", "Installed Vidudovu response exceeds its bounded contract."), from: fromWindow, source: "the window" },
  ])("takes its card away on \"$ended\" from $source, says so until a new request comes, and is not taken back by a later reload", async ({ ended, from }) => {
    let answer: unknown = SIGNIN;
    const page = renderPage({ pendingNativeWebSignin: () => (typeof answer === "function" ? answer() : answer) });
    expect(await screen.findByText("Sign in to https://shop.example?")).toBeTruthy();
    const shown = () => screen.queryAllByRole("alert").map((alert) => alert.textContent);

    answer = from(ended);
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

describe("a web sign-in request still waiting", () => {
  it.each([
    { failure: passing("Installed Vidudovu authority answered 503 Service Unavailable."), said: "Corvanthel's service did not answer, and the request is kept. Press Refresh to try again." },
    { failure: SESSION_REFUSED, said: SESSION_REFUSED },
  ])("keeps its card through a read that fails with $failure", async ({ failure, said }) => {
    let answer: unknown = SIGNIN;
    const page = renderPage({ pendingNativeWebSignin: () => (typeof answer === "function" ? answer() : answer) });
    expect(await screen.findByText("Sign in to https://shop.example?")).toBeTruthy();
    answer = fails(failure);
    await pressAndWaitForRefresh(page, "Refresh");
    expect(screen.getByText("Sign in to https://shop.example?")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Approve web sign-in" })).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toBe(`The web sign-in request could not be shown: ${said}`);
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
      read: fails(passing("Installed Vidudovu response is incomplete.")),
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

  it.each([
    { press: "Approve web sign-in", decision: "approved", said: "Approved the web sign-in to https://shop.example." },
    { press: "Cancel sign-in", decision: "cancelled", said: "Cancelled the web sign-in to https://shop.example." },
  ])("goes once the waiting request is answered with $press", async ({ press, decision, said }) => {
    let refused: string | null = null;
    const answered = { requestId: "nws_1", state: decision };
    const page = renderPage({
      pendingNativeWebSignin: SIGNIN,
      claimRefusedWebSignin: () => refused,
      approveNativeWebSignin: answered,
      rejectNativeWebSignin: answered,
    });
    expect(await screen.findByText("Sign in to https://shop.example?")).toBeTruthy();
    refused = "nws_1";
    await pressAndWaitForRefresh(page, "Refresh");
    refused = null;
    const statuses = () =>
      Array.from(topNotices()?.querySelectorAll("p[role=status]") ?? []).map((notice) => notice.textContent);
    expect(statuses()).toHaveLength(1);
    await userEvent.click(screen.getByRole("button", { name: press }));
    expect(await screen.findByText(said)).toBeTruthy();
    expect(statuses()).toEqual([]);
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
