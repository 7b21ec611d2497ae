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
      failure: "Native web sign-in request is unavailable or expired.",
      line: "The web sign-in request could not be shown: Native web sign-in request is unavailable or expired.",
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
