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
export const paste = async (label: string, text: string) => {
  await userEvent.click(screen.getByLabelText(label));
  await userEvent.paste(text);
};

// One key's backup that a restore adds, as the native side lists and
// previews it; `preview` replaces any field of its preview.
export const restorableBackup = (preview: Record<string, unknown> = {}) => ({
  portableKeyInventory: [{ keyRef: "pk_1", label: "Wallet", network: "testnet", status: "active" }],
  portableKeyListBackupFiles: [{ bundleId: "bundle_1", keyCount: 1, includesSeed: false, createdAt: "2030-01-01T00:00:00Z" }],
  portableKeyBackupFileImportPreview: {
    bundleId: "bundle_1",
    summary: { addCount: 1, alreadyPresentCount: 0, conflictCount: 0 },
    confirmationText: "RESTORE 1 KEY",
    descriptor: { keys: 1 },
    comparisonHash: "h".repeat(64),
    requiredAcknowledgements: [],
    ...preview,
  },
});

// Brings that restore to its press: reviewed, its adds acknowledged, and
// `confirmation` typed where one is given.
export async function reviewRestore(confirmation?: string) {
  await paste("Backup passphrase to restore", "elevenchars!");
  await click("Review restore");
  await screen.findByRole("textbox", { name: "Local backup restore confirmation text" });
  if (confirmation !== undefined) {
    await paste("Local backup restore confirmation text", confirmation);
  }
  await userEvent.click(screen.getByRole("checkbox", { name: /I reviewed every add/ }));
}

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
