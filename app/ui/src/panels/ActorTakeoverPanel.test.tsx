// @vitest-environment jsdom
import { act, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { digestRef } from "../testing/fixtures";
import { fails, scriptedBroker, type Script } from "../testing/scriptedBroker";
import { ActorTakeoverPanel, TAKEOVER_CLEARED, TAKEOVER_REFUSED } from "./ActorTakeoverPanel";

const FAR = 4102444800;
const floor = {
  committedCheckpoint: "ckpt.9",
  committedLogPosition: 42,
  committedObjectCount: 1200,
  committedByteCount: 5000000,
};
const preparationReview = (expiresAt = FAR) => ({
  handle: digestRef("p"),
  currentWriter: "writer.a",
  proposedWriter: "writer.b",
  currentTerm: 3,
  proposedTerm: 4,
  ...floor,
  expiresAt,
  warning: "Durable promises may fence the current writer; a second approval is required to install the candidate.",
  secondApprovalRequired: true,
  confirmation: "PREPARE TAKEOVER AS writer.b",
});
const promotionReview = (expiresAt = FAR) => ({
  handle: digestRef("f"),
  failedWriter: "writer.a",
  replacementWriter: "writer.b",
  currentTerm: 3,
  proposedTerm: 4,
  ...floor,
  expiresAt,
  confirmation: "TAKE OVER AS writer.b",
});
const state = (name: string, review: unknown = null) => ({ state: name, review });

const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;

function renderPanel(script: Script) {
  const scripted = scriptedBroker(script);
  render(<ActorTakeoverPanel broker={scripted.broker} sessionKey={0} />);
  return scripted;
}

afterEach(() => {
  vi.useRealTimers();
});

describe("protected Actor takeover", () => {
  it("prepares, approves both reviews with their exact phrases, and returns to the start", async () => {
    const scripted = renderPanel({
      resumeRecoveryPromotionPreparation: state("idle"),
      beginRecoveryPromotionPreparation: state("review", preparationReview()),
      approveRecoveryPromotionPreparation: state("final_review_ready"),
      pendingRecoveryPromotion: promotionReview(),
      approveRecoveryPromotion: "completed",
    });
    await userEvent.click(await screen.findByRole("button", { name: "Prepare protected Actor recovery" }));
    await screen.findByRole("heading", { name: "Prepare protected Actor recovery" });
    expect(screen.getByText("3 to 4")).toBeTruthy();
    expect(screen.getByText("ckpt.9, log 42")).toBeTruthy();
    expect(screen.getByText(`${(1200).toLocaleString()} objects, ${(5000000).toLocaleString()} bytes`)).toBeTruthy();
    const field = screen.getByRole("textbox", { name: "Recovery preparation confirmation" });
    for (const typed of ["prepare takeover as writer.b", " PREPARE TAKEOVER AS writer.b "]) {
      await userEvent.clear(field);
      await userEvent.type(field, typed);
      expect(button("Approve preparation with OS presence").disabled).toBe(true);
    }
    await userEvent.clear(field);
    await userEvent.type(field, "PREPARE TAKEOVER AS writer.b");
    await userEvent.click(button("Approve preparation with OS presence"));
    await screen.findByRole("heading", { name: "Replace the protected Actor writer" });
    await userEvent.type(screen.getByRole("textbox", { name: "Protected takeover confirmation" }), "TAKE OVER AS writer.b");
    await userEvent.click(button("Install replacement with second OS presence"));
    expect(
      await screen.findByText("The replacement Actor writer was installed after both protected approvals."),
    ).toBeTruthy();
    expect(button("Prepare protected Actor recovery")).toBeTruthy();
    expect(scripted.calls.map((call) => [call.name, ...call.args]).slice(2)).toEqual([
      ["approveRecoveryPromotionPreparation", digestRef("p"), "PREPARE TAKEOVER AS writer.b"],
      ["pendingRecoveryPromotion"],
      ["approveRecoveryPromotion", digestRef("f"), "TAKE OVER AS writer.b"],
    ]);
  });

  it("opens a ready final review at start-up; a retained takeover is retried without signing again", async () => {
    renderPanel({
      resumeRecoveryPromotionPreparation: state("final_review_ready"),
      pendingRecoveryPromotion: promotionReview(),
      approveRecoveryPromotion: "retained",
      retryRecoveryPromotion: null,
    });
    await screen.findByRole("heading", { name: "Replace the protected Actor writer" });
    await userEvent.type(screen.getByRole("textbox", { name: "Protected takeover confirmation" }), "TAKE OVER AS writer.b");
    await userEvent.click(button("Install replacement with second OS presence"));
    expect((await screen.findByRole("alert")).textContent).toMatch(/^The exact signed takeover was retained/);
    await userEvent.click(button("Retry retained takeover"));
    expect(await screen.findByText("The retained final takeover completed without another signature.")).toBeTruthy();
  });

  // The hub refuses for good the first submission or its retry: either way the
  // approval was dropped, so no retry is offered.
  it.each([
    ["the first submission", { approveRecoveryPromotion: "refused" }, false],
    ["a retry", { approveRecoveryPromotion: "retained", retryRecoveryPromotion: "refused" }, true],
  ])("says a takeover the hub refused for good at %s was dropped, and offers no retry", async (_at, answers, retry) => {
    const scripted = renderPanel({
      resumeRecoveryPromotionPreparation: state("final_review_ready"),
      pendingRecoveryPromotion: promotionReview(),
      ...answers,
    });
    await screen.findByRole("heading", { name: "Replace the protected Actor writer" });
    await userEvent.type(screen.getByRole("textbox", { name: "Protected takeover confirmation" }), "TAKE OVER AS writer.b");
    await userEvent.click(button("Install replacement with second OS presence"));
    if (retry) {
      await userEvent.click(await screen.findByRole("button", { name: "Retry retained takeover" }));
    }
    expect((await screen.findByRole("alert")).textContent).toBe(TAKEOVER_REFUSED);
    expect(screen.queryByRole("button", { name: "Retry retained takeover" })).toBeNull();
    expect(button("Prepare protected Actor recovery").disabled).toBe(false);
    expect(scripted.names().filter((name) => name === "retryRecoveryPromotion")).toHaveLength(retry ? 1 : 0);
  });

  // A retry that finds the approval expired was answered by its clearing: the
  // page says so and offers no retry of what is gone.
  it("says a retained approval found expired on retry was cleared, and offers no retry", async () => {
    renderPanel({
      resumeRecoveryPromotionPreparation: state("final_review_ready"),
      pendingRecoveryPromotion: promotionReview(),
      approveRecoveryPromotion: "retained",
      retryRecoveryPromotion: fails(TAKEOVER_CLEARED),
    });
    await screen.findByRole("heading", { name: "Replace the protected Actor writer" });
    await userEvent.type(screen.getByRole("textbox", { name: "Protected takeover confirmation" }), "TAKE OVER AS writer.b");
    await userEvent.click(button("Install replacement with second OS presence"));
    await userEvent.click(await screen.findByRole("button", { name: "Retry retained takeover" }));
    expect((await screen.findByRole("alert")).textContent).toBe(TAKEOVER_CLEARED);
    expect(screen.queryByRole("button", { name: "Retry retained takeover" })).toBeNull();
    expect(button("Prepare protected Actor recovery").disabled).toBe(false);
  });

  it.each([
    [
      "a final review that is not there",
      { resumeRecoveryPromotionPreparation: state("final_review_ready"), pendingRecoveryPromotion: null },
      "Prepare protected Actor recovery",
      false,
    ],
    [
      "a failed start-up",
      { resumeRecoveryPromotionPreparation: fails("hub down") },
      "Resume exact recovery preparation",
      true,
    ],
  ])("shows the start screen after %s", async (_case, script, action, alert) => {
    renderPanel(script);
    expect(await screen.findByRole("button", { name: action })).toBeTruthy();
    expect(screen.queryByRole("alert") !== null).toBe(alert);
  });

  it("disables the approval, not the phrase field being typed in, within a second of the preparation's expiry", async () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date("2030-01-01T00:00:00Z"));
    const expiresAt = Date.parse("2030-01-01T00:00:02Z") / 1000;
    renderPanel({ resumeRecoveryPromotionPreparation: state("review", preparationReview(expiresAt)) });
    await act(async () => undefined);
    const field = screen.getByRole("textbox", { name: "Recovery preparation confirmation" }) as HTMLInputElement;
    field.focus();
    fireEvent.change(field, { target: { value: "PREPARE TAKEOVER AS writer.b" } });
    expect(button("Approve preparation with OS presence").disabled).toBe(false);
    await act(async () => vi.advanceTimersByTime(3000));
    expect(button("Approve preparation with OS presence").disabled).toBe(true);
    // The cursor stays where the person left it; only the press is refused.
    expect(field.disabled).toBe(false);
    expect(document.activeElement).toBe(field);
    expect(field.value).toBe("PREPARE TAKEOVER AS writer.b");
    expect(screen.getByRole("alert").textContent).toMatch(/^This preparation expired before approval/);
    expect(button("Cancel preparation").disabled).toBe(false);
  });

  it.each([
    [
      "preparation",
      (expiresAt: number) => ({ resumeRecoveryPromotionPreparation: state("review", preparationReview(expiresAt)) }),
      "Preparation expires",
      "Time left to approve this preparation",
      /^This preparation expired before approval/,
    ],
    [
      "final approval",
      (expiresAt: number) => ({
        resumeRecoveryPromotionPreparation: state("final_review_ready"),
        pendingRecoveryPromotion: promotionReview(expiresAt),
      }),
      "Approval expires",
      "Time left to approve this takeover",
      /^This takeover preparation expired/,
    ],
  ])("counts the %s's time down beside its expiry, then leaves only the expiry alert", async (_review, script, row, label, alert) => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date("2030-01-01T00:00:00Z"));
    const until = "Jan 1, 2030, 00:01:05 UTC";
    renderPanel(script(Date.parse(until) / 1000));
    await act(async () => undefined);
    expect(screen.getByText(row).nextElementSibling?.textContent).toBe(until);
    expect(screen.getByRole("timer").textContent).toBe(`${label}: 1:05 (until ${until}).`);
    await act(async () => vi.advanceTimersByTime(6000));
    expect(screen.getByRole("timer").textContent).toBe(`${label}: 0:59 (until ${until}).`);
    await act(async () => vi.advanceTimersByTime(59_000));
    expect(screen.queryByRole("timer")).toBeNull();
    expect(screen.queryByRole("status")).toBeNull();
    expect(screen.getByRole("alert").textContent).toMatch(alert);
  });
});
