// @vitest-environment jsdom
import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { digestRef } from "../testing/fixtures";
import { fails, scriptedBroker, type Script } from "../testing/scriptedBroker";
import { ProtectedEnrollmentPanel } from "./ProtectedEnrollmentPanel";

const PHRASE = "AUTHORIZE PROTECTED ACTOR";
const FAR = 4102444800;
const request = (memberId: string, enrollmentId = "enr_1") => ({
  enrollmentId,
  memberId,
  proposalDigest: digestRef("a"),
  receivedAt: 1893456000,
  expiresAt: FAR,
});
const review = (memberId: string, expiresAt = FAR) => ({
  handle: digestRef("h"),
  enrollmentId: "enr_1",
  memberId,
  memberRole: "full-data-replica",
  effect: "Replicates the protected profile",
  expiresAt,
  enrollmentExpiresAt: FAR + 60,
  confirmation: PHRASE,
});
const workflow = (state: string) => ({
  contract: "corvanthel.actor-protected-profile-enrollment-workflow.v1",
  enrollmentId: "enr_1",
  localMemberId: "member.local",
  state,
  expiresAt: 1893456000,
});

const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;

function renderPanel(script: Script) {
  const scripted = scriptedBroker(script);
  render(<ProtectedEnrollmentPanel broker={scripted.broker} sessionKey={0} />);
  return scripted;
}

describe("protected profile enrollment", () => {
  const ceremonyLine = "Local member member.local · ceremony expires Jan 1, 2030, 00:00:00 UTC";
  it.each([
    ["a status that cannot be loaded", fails("offline"), "Not protected yet", "Protect this account", null],
    ["a pending workflow", workflow("pending"), "Enrollment pending", "Resume protection setup", ceremonyLine],
    ["an expired workflow", workflow("expired"), "Enrollment expired", "Restart protection setup", ceremonyLine],
    // A finished ceremony no longer expires.
    ["a completed workflow", workflow("completed"), "Protected", null, "Local member member.local"],
  ])("shows %s", async (_case, answer, label, action, memberLine) => {
    renderPanel({ protectedProfileEnrollmentWorkflowStatus: answer });
    expect(await screen.findByText(label)).toBeTruthy();
    const buttons = screen.getAllByRole("button").map((entry) => entry.textContent);
    expect(buttons[0]).toBe(action ?? "Load enrollment requests");
    expect(screen.queryByRole("alert")).toBeNull();
    expect(document.querySelector(".protected-enrollment-workflow small")?.textContent ?? null).toBe(memberLine);
  });

  it.each([
    ["a profile set it cannot protect", "protected_profile_enrollment_profile_set_unsupported: 2 profiles", /^This account has several profiles/],
    ["an unreachable Actor", "actor unreachable", /^Account protection could not be started or resumed/],
  ])("explains a failed start for %s", async (_case, failure, text) => {
    renderPanel({
      protectedProfileEnrollmentWorkflowStatus: null,
      startOrResumeProtectedProfileEnrollmentWorkflow: fails(failure),
    });
    await userEvent.click(button("Protect this account"));
    expect((await screen.findByRole("alert")).textContent).toMatch(text);
  });

  it("starts, lists the requests, and approves exactly one member with the exact phrase", async () => {
    const scripted = renderPanel({
      protectedProfileEnrollmentWorkflowStatus: null,
      startOrResumeProtectedProfileEnrollmentWorkflow: workflow("pending"),
      listProtectedProfileEnrollments: [request("writer.1"), request("replica.2"), request("writer.1", "enr_2")],
      prepareProtectedProfileEnrollment: review("writer.1"),
      approveProtectedProfileEnrollment: {
        contract: "corvanthel.lantrove.protected-profile-enrollment-result.v1",
        state: "approved",
        enrollmentId: "enr_1",
        memberId: "writer.1",
        consentDigest: digestRef("c"),
      },
    });
    await userEvent.click(button("Protect this account"));
    expect(await screen.findByText(/^The enrollment was distributed/)).toBeTruthy();
    expect(screen.getByText("Local member member.local · ceremony expires Jan 1, 2030, 00:00:00 UTC")).toBeTruthy();
    await userEvent.click(screen.getAllByRole("button", { name: "Review" })[0]);
    expect(await screen.findByText("full data replica")).toBeTruthy();
    const field = screen.getByRole("textbox", { name: "Protected Actor confirmation" });
    await userEvent.type(field, PHRASE.toLowerCase());
    expect(button("Approve with OS presence").disabled).toBe(true);
    await userEvent.clear(field);
    await userEvent.type(field, PHRASE);
    await userEvent.click(button("Approve with OS presence"));
    expect(await screen.findByText(/^This Actor member now holds your protected local consent/)).toBeTruthy();
    expect(scripted.calls.find((call) => call.name === "prepareProtectedProfileEnrollment")?.args).toEqual(["enr_1", "writer.1"]);
    expect(scripted.calls.at(-1)?.args).toEqual([digestRef("h"), PHRASE]);
    expect(screen.getAllByRole("listitem").map((item) => item.querySelector("strong")?.textContent)).toEqual([
      "replica.2",
      "writer.1",
    ]);
  });

  it("shows a pending review straight from the load button, refuses an expired one, and cancels it", async () => {
    const scripted = renderPanel({
      protectedProfileEnrollmentWorkflowStatus: workflow("pending"),
      pendingProtectedProfileEnrollment: review("writer.1", 1),
      listProtectedProfileEnrollments: [request("writer.1")],
      cancelProtectedProfileEnrollment: null,
    });
    await userEvent.click(button("Load enrollment requests"));
    expect((await screen.findByRole("alert")).textContent).toBe(
      "This enrollment review expired. Refresh the Actor proposals.",
    );
    expect(screen.queryByRole("list")).toBeNull();
    // An expired review refuses the press, not the field a person may be typing in.
    expect((screen.getByRole("textbox", { name: "Protected Actor confirmation" }) as HTMLInputElement).disabled).toBe(false);
    expect(button("Approve with OS presence").disabled).toBe(true);
    await userEvent.click(button("Cancel unsigned review"));
    expect(await screen.findByText(/^The unsigned local review was cancelled/)).toBeTruthy();
    expect(scripted.calls.at(-1)?.args).toEqual([digestRef("h")]);
    await waitFor(() => expect(button("Refresh enrollment requests")).toBeTruthy());
  });
});
