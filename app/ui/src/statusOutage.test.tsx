// @vitest-environment jsdom
// A connection status that goes unanswered is an outage, not an account
// state: the page keeps what it showed, says so once at the top of the view,
// reads again by itself after growing, bounded waits, and once the status
// answers the notice goes, with the alert of a refresh that failed beside it.
// A failure the services did answer is said with its text and not read again
// by itself; a press that waits long for the services says so.
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import AppRoot, { statusRetryWait } from "./AppRoot";
import { SERVICE_UNANSWERED_LEAD } from "./display";
import { SERVICES_WAITING } from "./guardedCalls";
import { STATUS_UNANSWERED_NOTICE } from "./model";
import { CONNECTED, connectedScript, deferred, scriptedBroker, type Script } from "./testing/scriptedBroker";

// As the native side words a failure that says nothing of the account.
const passing = (detail: string) => `${SERVICE_UNANSWERED_LEAD}${detail}`;
const NO_ANSWER = passing("actor-hub request failed: Connection timed out after 10001 milliseconds");
const REFRESH_FAILED = /^Refresh did not finish/;

// The services as the status command meets them: answering `connection`, not
// at all while stopped, with `failure` while failing (rejected as the bridges
// reject), or not yet while held.
// Each read's time is kept.
function services(connection: unknown, changes: Script = {}, stoppedAtStart = false) {
  let failure: string | null = stoppedAtStart ? NO_ANSWER : null;
  let held: Promise<unknown> | null = null;
  const reads: number[] = [];
  const scripted = scriptedBroker(
    connectedScript({
      connectionStatus: () => {
        reads.push(Date.now());
        if (held) {
          return held;
        }
        return failure === null ? connection : Promise.reject(new Error(failure));
      },
      ...changes,
    }),
  );
  render(<AppRoot broker={scripted.broker} />);
  return {
    ...scripted,
    reads,
    stop: () => {
      failure = NO_ANSWER;
    },
    failWith: (given: string) => {
      failure = given;
    },
    resume: () => {
      failure = null;
    },
    // The reads from now on wait until the returned function lets them answer.
    hold: () => {
      const answer = deferred<unknown>();
      held = answer.promise;
      return () => {
        held = null;
        answer.resolve(connection);
      };
    },
  };
}

const settle = () => act(() => vi.advanceTimersByTimeAsync(0));
const pass = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

// The services stop and the person presses Refresh.
async function refreshWhileStopped(page: ReturnType<typeof services>) {
  page.stop();
  fireEvent.click(screen.getByRole("button", { name: "Refresh" }));
  await settle();
}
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
    await refreshWhileStopped(page);
    const notices = document.querySelector("main > .view-notices") as HTMLElement;
    fireEvent.click(within(notices).getByRole("button", { name: "Dismiss" }));
    await pass(30_000);
    expect(outageNotices()).toHaveLength(0);

    page.resume();
    await pass(10_000);
    await refreshWhileStopped(page);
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
    refreshing = () => Promise.reject(new Error(NO_ANSWER));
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
      refreshDeviceNativeSession: () => Promise.reject(new Error("the original credential was revoked")),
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

describe("a failed status read", () => {
  it.each([
    { label: "a hub asking to wait", failure: passing("actor-hub rejected the request (429 Too Many Requests): {}"), outage: true },
    { label: "a hub sending elsewhere", failure: passing("actor-hub rejected the request (302 Found): "), outage: true },
    { label: "no answer", failure: NO_ANSWER, outage: true },
    { label: "the account service's odd answer", failure: "desktop account service returned an unexpected response", outage: false },
    { label: "a hub refusal", failure: 'actor-hub rejected the request (403 Forbidden): {"error":"forbidden"}', outage: false },
    { label: "a hub's unreadable answer", failure: "actor-hub returned an invalid public contract: missing field `state`", outage: false },
  ])("after $label is an outage only if the services did not answer", async ({ failure, outage }) => {
    const page = services(CONNECTED);
    await settle();
    page.failWith(failure);
    fireEvent.click(screen.getByRole("button", { name: "Refresh" }));
    await settle();
    const reads = page.reads.length;
    await pass(60_000);
    expect(shell()).not.toBeNull();
    const alerts = screen.queryAllByRole("alert").map((alert) => alert.textContent);
    if (outage) {
      expect(outageNotices()).toHaveLength(1);
      expect(alerts).toEqual([]);
      expect(page.reads.length).toBeGreaterThan(reads);
    } else {
      // Its own text on the error line, as any failure of the page's reads.
      expect(outageNotices()).toHaveLength(0);
      expect(alerts).toEqual([failure]);
      expect(page.reads.length).toBe(reads);
    }
  });

  it("that the services answer during an outage ends the outage and says its text", async () => {
    const page = services(CONNECTED);
    await settle();
    await refreshWhileStopped(page);
    expect(outageNotices()).toHaveLength(1);
    page.failWith("desktop account service returned an unexpected response");
    await pass(10_000);
    expect(outageNotices()).toHaveLength(0);
    expect(screen.getByRole("alert").textContent).toBe("desktop account service returned an unexpected response");
    const reads = page.reads.length;
    await pass(60_000);
    expect(page.reads.length).toBe(reads);
  });
});

describe("a press that waits for the services", () => {
  const waitingLines = () => screen.queryAllByText(SERVICES_WAITING);
  const SIGNIN = { requestId: "nws_1", targetOrigin: "https://shop.example", displayCode: "12345678", expiresAt: "2999-01-01T00:00:00Z" };
  const CHOICE = { state: "account_choice_required", accountLabel: "No account connected", accountPosture: "disconnected" };
  it.each([
    { press: "Refresh", connection: CONNECTED, script: {} },
    { press: "Refresh accounts", connection: CHOICE, script: {} },
    { press: "Approve web sign-in", connection: CONNECTED, script: { pendingNativeWebSignin: SIGNIN } },
  ])("$press says after two seconds that it waits for them, until it is answered", async ({ press, connection, script }) => {
    const approval = deferred<unknown>();
    const page = services(connection, { ...script, approveNativeWebSignin: () => approval.promise });
    await settle();
    const release = press === "Approve web sign-in" ? () => approval.resolve({ requestId: "nws_1", state: "approved" }) : page.hold();
    fireEvent.click(screen.getByRole("button", { name: press }));
    await pass(1_900);
    expect(waitingLines()).toHaveLength(0);
    await pass(200);
    expect(waitingLines()).toHaveLength(1);
    await pass(10_000);
    expect(waitingLines()).toHaveLength(1);
    release();
    await settle();
    expect(waitingLines()).toHaveLength(0);
  });

  it("is no read the page makes again by itself during an outage", async () => {
    const page = services(CONNECTED);
    await settle();
    await refreshWhileStopped(page);
    expect(outageNotices()).toHaveLength(1);
    const release = page.hold();
    await pass(30_000);
    expect(waitingLines()).toHaveLength(0);
    release();
    await settle();
  });
});

describe("the wait before the next read", () => {
  it("grows from a second and stays at ten", () => {
    expect([1, 2, 3, 4, 5, 6, 50].map(statusRetryWait)).toEqual([1_000, 2_000, 4_000, 8_000, 10_000, 10_000, 10_000]);
  });
});
