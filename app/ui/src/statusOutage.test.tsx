// @vitest-environment jsdom
// A connection status that goes unanswered is an outage, not an account
// state: the page keeps what it showed, says so once at the top of the view,
// reads again by itself after growing, bounded waits, and once the status
// answers the notice goes, with the alert of a refresh that failed beside it.
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import AppRoot, { statusRetryWait } from "./AppRoot";
import { STATUS_UNANSWERED_NOTICE } from "./model";
import { CONNECTED, connectedScript, scriptedBroker, type Script } from "./testing/scriptedBroker";

const NO_ANSWER = "actor-hub request failed: Connection timed out after 10001 milliseconds";
const REFRESH_FAILED = /^Refresh did not finish/;

// The services as the status command meets them: answering `connection`, or
// not at all while stopped. Each read's time is kept.
function services(connection: unknown, changes: Script = {}, stoppedAtStart = false) {
  let stopped = stoppedAtStart;
  const reads: number[] = [];
  const scripted = scriptedBroker(
    connectedScript({
      connectionStatus: () => {
        reads.push(Date.now());
        return stopped ? Promise.reject(NO_ANSWER) : connection;
      },
      ...changes,
    }),
  );
  render(<AppRoot broker={scripted.broker} />);
  return {
    ...scripted,
    reads,
    stop: () => {
      stopped = true;
    },
    resume: () => {
      stopped = false;
    },
  };
}

const settle = () => act(() => vi.advanceTimersByTimeAsync(0));
const pass = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const shell = () => screen.queryByTestId("corvanthel-product-shell");
const gate = () => screen.queryByTestId("corvanthel-account-gate");
const outageNotices = () => screen.queryAllByText(STATUS_UNANSWERED_NOTICE);

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
});

describe("an outage of the services", () => {
  it.each([15_000, 90_000])("of %i ms keeps the shell, is said once, and passes by itself", async (outage) => {
    const page = services(CONNECTED);
    await settle();
    expect(shell()).not.toBeNull();

    page.stop();
    fireEvent.click(screen.getByRole("button", { name: "Refresh" }));
    await settle();
    await pass(outage);
    expect(shell()).not.toBeNull();
    expect(gate()).toBeNull();
    expect(outageNotices()).toHaveLength(1);
    const notices = document.querySelector("main > .view-notices") as HTMLElement;
    expect(within(notices).getByText(STATUS_UNANSWERED_NOTICE)).toBeTruthy();
    // Said as an outage, not as the page's failure.
    expect(screen.queryByText(NO_ANSWER)).toBeNull();
    expect(screen.queryAllByRole("alert")).toHaveLength(0);
    // Read again by itself, each wait no shorter than the last and none long.
    const during = page.reads.length;
    expect(during).toBeGreaterThan(2);
    const waits = page.reads.slice(2).map((at, index) => at - page.reads[index + 1]);
    waits.forEach((wait, index) => {
      expect(wait).toBeLessThanOrEqual(10_000);
      if (index > 0) expect(wait).toBeGreaterThanOrEqual(waits[index - 1]);
    });

    page.resume();
    const before = page.names().filter((name) => name === "pendingBootstraps").length;
    await pass(10_000);
    expect(page.reads.length).toBe(during + 1);
    expect(outageNotices()).toHaveLength(0);
    expect(shell()).not.toBeNull();
    // The whole page was read again behind it.
    expect(page.names().filter((name) => name === "pendingBootstraps").length).toBe(before + 1);
    // And no more reads once it answered.
    await pass(60_000);
    expect(page.reads.length).toBe(during + 1);
  });

  it("that a person dismissed is not said again while it lasts, and is said again for a later one", async () => {
    const page = services(CONNECTED);
    await settle();
    page.stop();
    fireEvent.click(screen.getByRole("button", { name: "Refresh" }));
    await settle();
    const notices = document.querySelector("main > .view-notices") as HTMLElement;
    fireEvent.click(within(notices).getByRole("button", { name: "Dismiss" }));
    await pass(30_000);
    expect(outageNotices()).toHaveLength(0);

    page.resume();
    await pass(10_000);
    page.stop();
    fireEvent.click(screen.getByRole("button", { name: "Refresh" }));
    await settle();
    expect(outageNotices()).toHaveLength(1);
  });

  it("at the first read shows the gate's check with the notice, and the shell once answered", async () => {
    const page = services(CONNECTED, {}, true);
    await settle();
    await pass(20_000);
    expect(gate()).not.toBeNull();
    expect(outageNotices()).toHaveLength(1);
    expect(screen.getByText("Checking this computer")).toBeTruthy();
    page.resume();
    await pass(10_000);
    expect(shell()).not.toBeNull();
    expect(outageNotices()).toHaveLength(0);
  });

  it("takes away the alert of a refresh that failed beside it once the status answers", async () => {
    const approval = { state: "lantrove_approval_required", accountLabel: "Ada", accountPosture: "protected_on_this_computer" };
    let refreshing: () => Promise<unknown> = () => Promise.resolve(null);
    const page = services(approval, {
      enrollLantroveHostPresence: null,
      refreshDeviceNativeSession: () => refreshing(),
      activateFirstNativeLantroveHost: null,
    });
    await settle();
    page.stop();
    refreshing = () => Promise.reject(NO_ANSWER);
    fireEvent.click(screen.getByRole("button", { name: "Refresh this account" }));
    await settle();
    expect(screen.getByText(REFRESH_FAILED)).toBeTruthy();
    expect(outageNotices()).toHaveLength(1);

    await pass(15_000);
    expect(screen.getByText(REFRESH_FAILED)).toBeTruthy();
    page.resume();
    await pass(10_000);
    expect(outageNotices()).toHaveLength(0);
    expect(screen.queryByText(REFRESH_FAILED)).toBeNull();
    expect(screen.getByRole("button", { name: "Refresh this account" })).toBeTruthy();
  });

  it("leaves the alert of a refresh the services refused", async () => {
    const approval = { state: "lantrove_approval_required", accountLabel: "Ada", accountPosture: "protected_on_this_computer" };
    services(approval, {
      enrollLantroveHostPresence: null,
      refreshDeviceNativeSession: () => Promise.reject("the original credential was revoked"),
      activateFirstNativeLantroveHost: null,
    });
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Refresh this account" }));
    await settle();
    await pass(30_000);
    expect(outageNotices()).toHaveLength(0);
    expect(screen.getByText(REFRESH_FAILED)).toBeTruthy();
  });
});

describe("the wait before the next read", () => {
  it("grows from a second and stays at ten", () => {
    expect([1, 2, 3, 4, 5, 6, 50].map(statusRetryWait)).toEqual([1_000, 2_000, 4_000, 8_000, 10_000, 10_000, 10_000]);
  });
});
