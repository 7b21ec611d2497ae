// @vitest-environment jsdom
import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred, fails, scriptedBroker, type Script } from "../testing/scriptedBroker";
import { CredentialWitnessPanel } from "./CredentialWitnessPanel";
import { TransitionRecoveryPanel } from "./TransitionRecoveryPanel";

const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const EVIDENCE_FILE = "/home/ada/corvanthel-authority-transition-t1.json";

afterEach(() => {
  vi.restoreAllMocks();
});

describe("approved transition recovery", () => {
  function renderPanel(script: Script) {
    const scripted = scriptedBroker({
      actorAuthorityTransitionCompletionEvidence: null,
      retryActorAuthorityTransition: null,
      exportActorAuthorityTransitionCompletionEvidence: { filePath: EVIDENCE_FILE },
      ...script,
    });
    render(<TransitionRecoveryPanel broker={scripted.broker} />);
    return scripted;
  }

  it("resumes once when shown; nothing retained and no evidence shows only the title block", async () => {
    const scripted = renderPanel({ resumeActorAuthorityTransition: "no_retained_transition" });
    await waitFor(() =>
      expect(scripted.names()).toEqual([
        "resumeActorAuthorityTransition",
        "actorAuthorityTransitionCompletionEvidence",
      ]),
    );
    expect(screen.queryByRole("button")).toBeNull();
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("shows a completed resume and exports the evidence; a failed export offers the retry", async () => {
    let exportAnswer: unknown = { filePath: EVIDENCE_FILE };
    renderPanel({
      resumeActorAuthorityTransition: "completed",
      actorAuthorityTransitionCompletionEvidence: { transitionId: "t1" },
      exportActorAuthorityTransitionCompletionEvidence: () =>
        exportAnswer instanceof Error ? Promise.reject(exportAnswer) : exportAnswer,
    });
    expect(
      await screen.findByText("The approved Actor transition was resumed and the replacement session installed."),
    ).toBeTruthy();
    await userEvent.click(await screen.findByRole("button", { name: "Export non-secret transition evidence" }));
    expect(await screen.findByText(`Saved non-secret transition evidence to ${EVIDENCE_FILE}.`)).toBeTruthy();
    exportAnswer = new Error("disk full");
    await userEvent.click(button("Export non-secret transition evidence"));
    expect((await screen.findByRole("alert")).textContent).toBe(
      "The retained transition evidence could not be exported. No session token or private key was exposed.",
    );
    expect(button("Retry retained transition")).toBeTruthy();
  });

  it("shows the busy line during the resume and retries once after it failed", async () => {
    const resume = deferred<unknown>();
    const scripted = renderPanel({
      resumeActorAuthorityTransition: () => resume.promise,
    });
    expect(screen.getByText("Checking for an exact retained approved transition.")).toBeTruthy();
    await act(async () => resume.reject(new Error("actor hub unreachable")));
    expect((await screen.findByRole("alert")).textContent).toMatch(/^An approved transition could not/);
    await userEvent.click(button("Retry retained transition"));
    expect(
      await screen.findByText("The approved Actor transition was reconciled and the replacement session installed."),
    ).toBeTruthy();
    expect(scripted.names().filter((name) => name === "retryActorAuthorityTransition")).toHaveLength(1);
    expect(scripted.names().filter((name) => name === "resumeActorAuthorityTransition")).toHaveLength(1);
  });
});

describe("protected native credential", () => {
  const witness = (status: string, changes: Record<string, unknown> = {}) => ({
    contractFamily: "actor-protected-native-credential-witness-status",
    contractVersion: "1",
    authorityConfigured: true,
    status,
    ...(status === "not_enrolled"
      ? {}
      : {
          credentialRevision: 2,
          accountSpaceCurrent: true,
          accountSpaceRevision: 5,
          securityFloor: 3,
          tombstoneFloor: status === "revoked" ? 4 : 0,
          witnessedAt: 1893456000,
          ...changes,
        }),
  });

  function renderPanel(script: Script) {
    const scripted = scriptedBroker(script);
    render(<CredentialWitnessPanel broker={scripted.broker} accountKey="da_1" sessionKey={0} />);
    return scripted;
  }

  it("loads on request, enrolls, and revokes only after the dialog is accepted", async () => {
    const ask = vi.spyOn(window, "confirm").mockReturnValueOnce(false).mockReturnValueOnce(true);
    const scripted = renderPanel({
      protectedNativeCredentialStatus: witness("not_enrolled"),
      enrollProtectedNativeCredential: witness("active"),
      revokeProtectedNativeCredential: witness("revoked", { accountSpaceCurrent: false }),
    });
    expect(scripted.calls).toHaveLength(0);
    await userEvent.click(button("Load credential protection"));
    await userEvent.click(await screen.findByRole("button", { name: "Enroll source-loss protection" }));
    expect(await screen.findByText("Witness active")).toBeTruthy();
    expect(screen.getByText("Jan 1, 2030, 00:00:00 UTC")).toBeTruthy();
    expect(screen.getByText("current at revision 5")).toBeTruthy();

    await userEvent.click(button("Revoke source-loss protection"));
    expect(scripted.names()).toEqual(["protectedNativeCredentialStatus", "enrollProtectedNativeCredential"]);
    expect(screen.getByText("Witness active")).toBeTruthy();

    await userEvent.click(button("Revoke source-loss protection"));
    expect(await screen.findByText("Witness revoked")).toBeTruthy();
    expect(ask).toHaveBeenCalledWith(
      "Revoke source-loss protection for this installed credential? This is permanent.",
    );
    expect(screen.getByText("superseded at revision 5")).toBeTruthy();
    expect(screen.getByText("3 / 4")).toBeTruthy();
    expect(screen.queryByRole("button", { name: /Enroll|Revoke/ })).toBeNull();
  });

  it("drops the status on a failed enroll and shows only the load button", async () => {
    renderPanel({
      protectedNativeCredentialStatus: witness("not_enrolled"),
      enrollProtectedNativeCredential: fails("quorum unreachable"),
    });
    await userEvent.click(button("Load credential protection"));
    await userEvent.click(await screen.findByRole("button", { name: "Enroll source-loss protection" }));
    expect((await screen.findByRole("alert")).textContent).toBe(
      "Credential protection status could not be verified. No authority was created, changed, or revoked.",
    );
    expect(screen.getAllByRole("button").map((entry) => entry.textContent)).toEqual([
      "Load credential protection",
    ]);
    expect(screen.queryByText(/No protected witness exists/)).toBeNull();
  });

  it("says so when the native host offers no status", () => {
    renderPanel({});
    expect(button("Load credential protection").disabled).toBe(true);
    expect(screen.getByRole("status").textContent).toMatch(/^Protected credential status is unavailable/);
  });
});
