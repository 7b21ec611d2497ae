// @vitest-environment jsdom
// Every typed confirmation of the page, each typed with the slips a person
// makes: the field says how it differs and its press stays off; the exact
// phrase takes the line away.
import { render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { type ReactElement, useState } from "react";
import { describe, expect, it } from "vitest";
import { ActorTakeoverPanel } from "./panels/ActorTakeoverPanel";
import { DeviceTransferPanel, SOURCE_PHRASE } from "./panels/DeviceTransferPanel";
import { PortableKeyManager } from "./panels/PortableKeyManager";
import { ProtectedEnrollmentPanel } from "./panels/ProtectedEnrollmentPanel";
import { PublicContactPointsPanel } from "./panels/PublicContactPointsPanel";
import { ReplicaPairingPanel } from "./panels/ReplicaPairingPanel";
import { ReplicaPreparationPanel } from "./panels/ReplicaPreparationPanel";
import { SET_ASIDE_CONFIRMATION } from "./contactPointChecks";
import { REPLICA_PHRASES } from "./replicaChecks";
import { FRESH_CONFIRMATION } from "./sections/StartFresh";
import { GuardedButton } from "./sections/parts";
import { digestRef } from "./testing/fixtures";
import { scriptedBroker, type Script } from "./testing/scriptedBroker";
import { renderShell, REVIEWED_PARTITION } from "./testing/shell";

const FAR = 4102444800;
const panel = (element: (broker: ReturnType<typeof scriptedBroker>["broker"]) => ReactElement, script: Script) => {
  render(element(scriptedBroker(script).broker));
};

interface Row {
  where: string;
  open: () => Promise<unknown>;
  field: string;
  phrase: string;
  press: string;
}

const ROWS: Row[] = [
  {
    where: "start fresh",
    open: () => renderShell({ freshIdentityStatus: null, beginFreshIdentity: null }),
    field: "Fresh identity confirmation",
    phrase: FRESH_CONFIRMATION,
    press: "Start fresh without copying data",
  },
  {
    where: "identity separation",
    open: () =>
      renderShell({
        accountSpaceSelfUnlinkStatus: { state: "reviewed", membershipCount: 3, requiredConfirmation: "SEPARATE THIS IDENTITY" },
      }),
    field: "Account separation confirmation",
    phrase: "SEPARATE THIS IDENTITY",
    press: "Separate this identity",
  },
  {
    where: "partition",
    open: () => renderShell({ accountSpacePartitionStatus: { ...REVIEWED_PARTITION, approvalCount: 3 } }),
    field: "Account Space partition confirmation",
    phrase: REVIEWED_PARTITION.requiredConfirmation,
    press: "Partition connected view",
  },
  {
    where: "private file",
    open: () =>
      renderShell({
        pendingPrivateObjectReview: {
          originalFilename: "plan.pdf",
          contentType: "application/pdf",
          originalSize: 2048,
          recipientKeyRef: "rk_1",
          attachmentManifestId: "am_7f3a",
        },
      }),
    field: "Private file confirmation",
    phrase: "OPEN am_7f3a",
    press: "Decrypt and save",
  },
  {
    where: "device transfer, source",
    open: async () => {
      panel((broker) => <DeviceTransferPanel broker={broker} portableKeys={[{ keyRef: "pk_1" }]} onInventoryRefresh={() => {}} />, {});
    },
    field: "Source transfer confirmation text",
    phrase: SOURCE_PHRASE,
    press: "Confirm durable replica",
  },
  {
    where: "portable key removal",
    open: async () => {
      panel(
        (broker) => (
          <PortableKeyManager
            broker={broker}
            keys={[{ keyRef: "pk_1", label: "Wallet", network: "testnet", status: "active" }]}
            onChanged={() => {}}
          />
        ),
        { portableKeyRemove: null },
      );
      await userEvent.selectOptions(screen.getByRole("combobox", { name: "Key" }), "pk_1");
    },
    field: "Portable key removal confirmation",
    phrase: "REMOVE pk_1",
    press: "Remove key permanently",
  },
  {
    where: "contact points, set aside",
    open: async () => {
      panel(
        (broker) => <PublicContactPointsPanel broker={broker} accountKey="da_1" sessionKey={0} refreshKey={0} />,
        { nativePublicContactPoints: () => Promise.reject(new Error("Retained contact operation is invalid.")) },
      );
      await screen.findByRole("button", { name: "Set aside unreadable operation" });
    },
    field: `Type ${SET_ASIDE_CONFIRMATION} to continue`,
    phrase: SET_ASIDE_CONFIRMATION,
    press: "Set aside unreadable operation",
  },
  {
    where: "protected enrollment",
    open: async () => {
      panel((broker) => <ProtectedEnrollmentPanel broker={broker} sessionKey={0} />, {
        protectedProfileEnrollmentWorkflowStatus: {
          contract: "corvanthel.actor-protected-profile-enrollment-workflow.v1",
          enrollmentId: "enr_1",
          localMemberId: "member.local",
          state: "pending",
          expiresAt: FAR,
        },
        listProtectedProfileEnrollments: [],
        pendingProtectedProfileEnrollment: {
          handle: digestRef("h"),
          enrollmentId: "enr_1",
          memberId: "writer.1",
          memberRole: "full-data-replica",
          effect: "Replicates the protected profile",
          expiresAt: FAR,
          enrollmentExpiresAt: FAR + 60,
          confirmation: "AUTHORIZE PROTECTED ACTOR",
        },
      });
      await userEvent.click(await screen.findByRole("button", { name: "Load enrollment requests" }));
      await screen.findByRole("textbox", { name: "Protected Actor confirmation" });
    },
    field: "Protected Actor confirmation",
    phrase: "AUTHORIZE PROTECTED ACTOR",
    press: "Approve with OS presence",
  },
  {
    where: "takeover preparation",
    open: async () => {
      panel((broker) => <ActorTakeoverPanel broker={broker} sessionKey={0} />, {
        resumeRecoveryPromotionPreparation: { state: "idle", review: null },
        beginRecoveryPromotionPreparation: {
          state: "review",
          review: {
            handle: digestRef("p"),
            currentWriter: "writer.a",
            proposedWriter: "writer.b",
            currentTerm: 3,
            proposedTerm: 4,
            committedCheckpoint: "ckpt.9",
            committedLogPosition: 42,
            committedObjectCount: 1200,
            committedByteCount: 5000000,
            expiresAt: FAR,
            warning: "Durable promises may fence the current writer.",
            secondApprovalRequired: true,
            confirmation: "PREPARE TAKEOVER AS writer.b",
          },
        },
      });
      await userEvent.click(await screen.findByRole("button", { name: "Prepare protected Actor recovery" }));
      await screen.findByRole("textbox", { name: "Recovery preparation confirmation" });
    },
    field: "Recovery preparation confirmation",
    phrase: "PREPARE TAKEOVER AS writer.b",
    press: "Approve preparation with OS presence",
  },
  {
    where: "takeover",
    open: async () => {
      panel((broker) => <ActorTakeoverPanel broker={broker} sessionKey={0} />, {
        resumeRecoveryPromotionPreparation: { state: "final_review_ready", review: null },
        pendingRecoveryPromotion: {
          handle: digestRef("f"),
          failedWriter: "writer.a",
          replacementWriter: "writer.b",
          currentTerm: 3,
          proposedTerm: 4,
          committedCheckpoint: "ckpt.9",
          committedLogPosition: 42,
          committedObjectCount: 1200,
          committedByteCount: 5000000,
          expiresAt: FAR,
          confirmation: "TAKE OVER AS writer.b",
        },
      });
      await screen.findByRole("textbox", { name: "Protected takeover confirmation" });
    },
    field: "Protected takeover confirmation",
    phrase: "TAKE OVER AS writer.b",
    press: "Install replacement with second OS presence",
  },
  {
    where: "backup restore",
    open: async () => {
      await renderShell({
        portableKeyInventory: [{ keyRef: "pk_1", label: "Wallet", network: "testnet", status: "active" }],
        portableKeyListBackupFiles: [{ bundleId: "bundle_1", keyCount: 1, includesSeed: false, createdAt: "2030-01-01T00:00:00Z" }],
        portableKeyBackupFileImportPreview: {
          bundleId: "bundle_1",
          summary: { addCount: 1, alreadyPresentCount: 0, conflictCount: 0 },
          confirmationText: "RESTORE 1 KEY",
          descriptor: { keys: 1 },
          comparisonHash: "h".repeat(64),
          requiredAcknowledgements: [],
        },
      });
      await userEvent.click(screen.getByLabelText("Backup passphrase to restore"));
      await userEvent.paste("elevenchars!");
      await userEvent.click(screen.getByRole("button", { name: "Review restore" }));
      await screen.findByRole("textbox", { name: "Local backup restore confirmation text" });
      await userEvent.click(screen.getByRole("checkbox", { name: /I reviewed every add/ }));
    },
    field: "Local backup restore confirmation text",
    phrase: "RESTORE 1 KEY",
    press: "Restore merge-only",
  },
  {
    where: "replica pairing start",
    open: async () => {
      panel(
        (broker) => <ReplicaPairingPanel broker={broker} accountKey="da_1" sessionKey={0} journalsReady />,
        { nativeReplicaPairing: () => ({ state: "candidates", candidates: [] }) },
      );
      for (const [name, text] of [["Pairing runtime family", "fam"], ["Pairing runtime lane", "lane"]]) {
        const box = screen.getByRole("textbox", { name });
        await userEvent.clear(box);
        await userEvent.click(box);
        await userEvent.paste(text);
      }
      await userEvent.click(screen.getByRole("button", { name: "Load pairings" }));
      await screen.findByText("No local pairings in this scope.");
      await userEvent.click(screen.getByRole("checkbox", { name: "Profiles" }));
    },
    field: "Pairing start or join confirmation",
    phrase: REPLICA_PHRASES.beginTarget,
    press: "Start target pairing",
  },
  {
    where: "replica journal setup",
    open: async () => {
      panel((broker) => <ReplicaPreparationPanel broker={broker} accountKey="da_1" sessionKey={0} />, {
        initializeNativeReplicaJournals: null,
        nativeReplicaPreparationStatus: [],
      });
    },
    field: "Local journal setup confirmation",
    phrase: REPLICA_PHRASES.initializeJournals,
    press: "Initialize local journals",
  },
  // The replica pairing, approval and exchange presses are each guarded so.
  {
    where: "a guarded replica press",
    open: async () => {
      const Guarded = () => {
        const [value, setValue] = useState("");
        return (
          <GuardedButton
            label="Protected replica approval confirmation"
            phrase={REPLICA_PHRASES.approve}
            value={value}
            onChange={setValue}
            text="Approve with OS presence"
            kind="approve"
            onClick={() => {}}
          />
        );
      };
      render(<Guarded />);
    },
    field: "Protected replica approval confirmation",
    phrase: REPLICA_PHRASES.approve,
    press: "Approve with OS presence",
  },
];

// Each slip, and what the line beside the field says of it.
const SLIPS: [string, (phrase: string) => string, string][] = [
  ["the sentence's full stop", (phrase) => `${phrase}.`, "Not the phrase yet: the full stop at the end is not part of it."],
  ["lower case", (phrase) => phrase.toLowerCase(), "Not the phrase yet: it is typed in capitals."],
  ["a space at the start", (phrase) => ` ${phrase}`, "Not the phrase yet: it has no space at the start."],
  ["a space at the end", (phrase) => `${phrase} `, "Not the phrase yet: it has no space at the end."],
  [
    "a full stop and a space after it",
    (phrase) => `${phrase}. `,
    "Not the phrase yet: it has no space at the end; the full stop at the end is not part of it.",
  ],
  ["half of it", (phrase) => phrase.slice(0, 6), "Not the phrase yet: type the rest of it."],
  ["another word", (phrase) => `${phrase} NOW`, "This differs from the phrase: type it exactly as shown."],
];

const CASES = ROWS.flatMap((row) => SLIPS.map(([slip, typed, line]) => ({ ...row, slip, typed, line })));

describe("a typed confirmation that differs from its phrase", () => {
  it.each(CASES)("$where, typed with $slip, says so and keeps its press off", async ({ open, field, phrase, press, typed, line }) => {
    await open();
    const box = screen.getByRole("textbox", { name: field }) as HTMLInputElement;
    // The phrase stands apart from the sentence's own punctuation.
    const shown = [...document.querySelectorAll("code.typed-phrase")].map((code) => code.textContent);
    expect(shown).toContain(phrase);
    await userEvent.click(box);
    await userEvent.paste(typed(phrase));
    const said = document.getElementById(box.getAttribute("aria-describedby") ?? "");
    // A phrase that is not in capitals is said as its letters, not as capitals.
    const expected = phrase === phrase.toUpperCase() ? line : line.replace("it is typed in capitals", "its capital and small letters are as shown");
    expect(said?.textContent).toBe(expected);
    expect(screen.getByRole("button", { name: press })).toHaveProperty("disabled", true);
    await userEvent.clear(box);
    await userEvent.paste(phrase);
    expect(box.getAttribute("aria-describedby")).toBeNull();
    expect(within(box.parentElement!).queryByText(/^Not the phrase yet|^This differs from the phrase/)).toBeNull();
  });
});
