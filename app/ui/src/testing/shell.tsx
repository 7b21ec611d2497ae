// The whole shell over a scripted broker, for tests that press through its
// sections, and the records several of them script.
import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { expect } from "vitest";
import AppRoot from "../AppRoot";
import { connectedScript, scriptedBroker, type Script } from "./scriptedBroker";

// Resolves once the shell is up and has asked for its first pending work.
export async function renderShell(changes: Script = {}) {
  const scripted = scriptedBroker(connectedScript(changes));
  render(<AppRoot broker={scripted.broker} />);
  await screen.findByTestId("corvanthel-product-shell");
  await waitFor(() => expect(scripted.names()).toContain("pendingBootstraps"));
  return scripted;
}

export const click = (name: string | RegExp) => userEvent.click(screen.getByRole("button", { name }));

// A partition reviewed and waiting for approvals.
export const REVIEWED_PARTITION = {
  state: "reviewed",
  membershipCount: 3,
  groupCounts: [2, 1],
  approvalCount: 1,
  requiredApprovalCount: 3,
  expiresAt: "2027-01-01T00:00:00Z",
  requiredConfirmation: "PARTITION CONNECTED VIEW",
  invitationFile: null,
  consentFile: null,
};

// The native carrier listing of a folder holding just these carriers.
export const carriersListed = (...carriers: string[]) => ({
  carriers,
  folder: "/home/ada/Corvanthel Account Space Carriers",
  unread: 0,
  removable: [],
});
