// @vitest-environment jsdom
// Every press of the shell's own sections and key panels says its failure in
// a sentence inside its own region, not at the page's foot nor nowhere: the
// native text as it is, the fake rejecting as the bridges do.
import { screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { fails, type Script } from "../testing/scriptedBroker";
import { renderShell, REVIEWED_PARTITION } from "../testing/shell";

const FAILURE = "Actor hub unavailable";
const typeInto = (label: string, text: string) => async () => {
  await userEvent.type(screen.getByLabelText(label), text);
};

interface PressCase {
  press: string;
  region: string;
  script: Script;
  before?: () => Promise<void>;
  // The native text the press fails with, FAILURE unless given.
  failure?: string;
}

const WIF_INVALID = "portable private key WIF is invalid for this network";
const PHRASE_MISMATCH = "recovery phrase confirmation does not match words 3, 8, and 12";
const PASSPHRASE_WRONG = "backup passphrase is incorrect or encrypted backup was modified";

const cases: Record<string, PressCase> = {
  "the signer's protection": {
    press: "Protect and bind this device",
    region: "Lantrove signer",
    script: {
      signerStatus: { state: "setup_required", deviceAccountId: "da_1", accountAlignmentState: "aligned" },
      enableSigner: fails(FAILURE),
    },
  },
  "a web sign-in decision": {
    press: "Cancel sign-in",
    region: "Sign in to https://shop.example?",
    script: {
      pendingNativeWebSignin: {
        requestId: "w1",
        targetOrigin: "https://shop.example",
        displayCode: "482913",
        expiresAt: "2030-01-01T00:00:00Z",
      },
      rejectNativeWebSignin: fails(FAILURE),
    },
  },
  "a private file's cancel": {
    press: "Cancel",
    region: "Open notes.txt?",
    script: {
      pendingPrivateObjectReview: {
        attachmentManifestId: "m1",
        originalFilename: "notes.txt",
        contentType: "text/plain",
        originalSize: 12,
        recipientKeyRef: "pr_1",
      },
      cancelPendingPrivateObject: fails(FAILURE),
    },
  },
  "the private-file recipient": {
    press: "Enable private files on this device",
    region: "Private Palavorin files",
    script: { privateObjectRecipient: fails(FAILURE) },
  },
  "an app's account access": {
    press: "Reject access",
    region: "Device Account access",
    script: {
      pendingBootstraps: [{ requestId: "b1", appName: "mail", deviceAccountId: "da_1" }],
      decideBootstrap: fails(FAILURE),
    },
  },
  "a partition approval": {
    press: "Approve this exact grouping",
    region: "Partition a connected view",
    script: {
      accountSpacePartitionStatus: REVIEWED_PARTITION,
      approveAccountSpacePartition: fails(FAILURE),
    },
  },
  "a fresh identity": {
    press: "Start fresh without copying data",
    region: "Start fresh on this computer",
    script: { beginFreshIdentity: fails(FAILURE), freshIdentityStatus: null },
    before: typeInto("Fresh identity confirmation", "START FRESH ON THIS DEVICE"),
  },
  "a backup restore review": {
    press: "Review restore",
    region: "Local backup and restore control",
    script: {
      portableKeyListBackupFiles: [{ bundleId: "bk_1", keyCount: 1, includesSeed: false, createdAt: "2026-01-01T00:00:00Z" }],
      portableKeyBackupFileImportPreview: fails(PASSPHRASE_WRONG),
    },
    before: typeInto("Backup passphrase to restore", "correct horse battery"),
    failure: PASSPHRASE_WRONG,
  },
  "a portable key's generation": {
    press: "Generate independent key",
    region: "Create and manage portable keys",
    script: { portableKeyGenerate: fails(FAILURE) },
  },
  "a WIF import": {
    press: "Validate and import WIF",
    region: "Create and manage portable keys",
    script: { portableKeyImportWif: fails(WIF_INVALID) },
    before: typeInto("Import compressed WIF", "KwDiBf"),
    failure: WIF_INVALID,
  },
  "a recovery phrase's confirmation": {
    press: "Confirm and install phrase",
    region: "Create and manage portable keys",
    script: {
      portableKeyPrepareRecoveryPhrase: { phrase: "one two three", confirmationPositions: [3, 8, 12] },
      portableKeyImportRecoveryPhrase: fails(PHRASE_MISMATCH),
    },
    before: async () => {
      await userEvent.click(screen.getByRole("button", { name: "Create a 12-word recovery phrase" }));
      for (const position of [3, 8, 12]) {
        await userEvent.type(await screen.findByLabelText(`Word ${position}`), "wrong");
      }
    },
    failure: PHRASE_MISMATCH,
  },
  "a key transfer's start": {
    press: "Begin receiving keys",
    region: "Move portable keys with two visible codes",
    script: { portableKeyBeginReceiveTransfer: fails(FAILURE) },
  },
};

describe("a failed press", () => {
  it.each(Object.entries(cases))("of %s is said beside it", async (_name, { press, region, script, before, failure = FAILURE }) => {
    await renderShell(script);
    await before?.();
    await userEvent.click(screen.getByRole("button", { name: press }));
    const own = screen.getByRole("region", { name: region });
    await waitFor(() => expect(within(own).getByRole("alert").textContent).toBe(failure));
    expect(screen.getAllByRole("alert")).toHaveLength(1);
  });
});
