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
import { enrollmentReview, FAR, promotionReview, takeoverReview } from "./testing/fixtures";
import { scriptedBroker, type Script } from "./testing/scriptedBroker";
import { renderShell, restorableBackup, REVIEWED_PARTITION, reviewRestore } from "./testing/shell";

// Opens `element` over `script`, pressing `load` first where the field comes
// only after it.
const panel =
  (element: (broker: ReturnType<typeof scriptedBroker>["broker"]) => ReactElement, script: Script, load?: string) =>
  async () => {
    render(element(scriptedBroker(script).broker));
    if (load !== undefined) {
      await userEvent.click(await screen.findByRole("button", { name: load }));
    }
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
    open: panel((broker) => <DeviceTransferPanel broker={broker} portableKeys={[{ keyRef: "pk_1" }]} onInventoryRefresh={() => {}} />, {}),
    field: "Source transfer confirmation text",
    phrase: SOURCE_PHRASE,
    press: "Confirm durable replica",
  },
  {
    where: "portable key removal",
    open: async () => {
      await panel(
        (broker) => (
          <PortableKeyManager
            broker={broker}
            keys={[{ keyRef: "pk_1", label: "Wallet", network: "testnet", status: "active" }]}
            onChanged={() => {}}
          />
        ),
        { portableKeyRemove: null },
      )();
      await userEvent.selectOptions(screen.getByRole("combobox", { name: "Key" }), "pk_1");
    },
    field: "Portable key removal confirmation",
    phrase: "REMOVE pk_1",
    press: "Remove key permanently",
  },
  {
    where: "contact points, set aside",
    open: panel(
      (broker) => <PublicContactPointsPanel broker={broker} accountKey="da_1" sessionKey={0} refreshKey={0} />,
      { nativePublicContactPoints: () => Promise.reject(new Error("Retained contact operation is invalid.")) },
    ),
    field: `Type ${SET_ASIDE_CONFIRMATION} to continue`,
    phrase: SET_ASIDE_CONFIRMATION,
    press: "Set aside unreadable operation",
  },
  {
    where: "protected enrollment",
    open: panel(
      (broker) => <ProtectedEnrollmentPanel broker={broker} sessionKey={0} />,
      {
        protectedProfileEnrollmentWorkflowStatus: {
          contract: "corvanthel.actor-protected-profile-enrollment-workflow.v1",
          enrollmentId: "enr_1",
          localMemberId: "member.local",
          state: "pending",
          expiresAt: FAR,
        },
        listProtectedProfileEnrollments: [],
        pendingProtectedProfileEnrollment: enrollmentReview,
      },
      "Load enrollment requests",
    ),
    field: "Protected Actor confirmation",
    phrase: enrollmentReview.confirmation,
    press: "Approve with OS presence",
  },
  {
    where: "takeover preparation",
    open: panel(
      (broker) => <ActorTakeoverPanel broker={broker} sessionKey={0} />,
      {
        resumeRecoveryPromotionPreparation: { state: "idle", review: null },
        beginRecoveryPromotionPreparation: { state: "review", review: takeoverReview },
      },
      "Prepare protected Actor recovery",
    ),
    field: "Recovery preparation confirmation",
    phrase: takeoverReview.confirmation,
    press: "Approve preparation with OS presence",
  },
  {
    where: "takeover",
    open: panel((broker) => <ActorTakeoverPanel broker={broker} sessionKey={0} />, {
      resumeRecoveryPromotionPreparation: { state: "final_review_ready", review: null },
      pendingRecoveryPromotion: promotionReview,
    }),
    field: "Protected takeover confirmation",
    phrase: promotionReview.confirmation,
    press: "Install replacement with second OS presence",
  },
  {
    where: "backup restore",
    open: async () => {
      await renderShell(restorableBackup());
      await reviewRestore();
    },
    field: "Local backup restore confirmation text",
    phrase: "RESTORE 1 KEY",
    press: "Restore merge-only",
  },
  {
    where: "replica pairing start",
    open: async () => {
      await panel(
        (broker) => <ReplicaPairingPanel broker={broker} accountKey="da_1" sessionKey={0} journalsReady />,
        { nativeReplicaPairing: () => ({ state: "candidates", candidates: [] }) },
      )();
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
    open: panel((broker) => <ReplicaPreparationPanel broker={broker} accountKey="da_1" sessionKey={0} />, {
      initializeNativeReplicaJournals: null,
      nativeReplicaPreparationStatus: [],
    }),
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
    const box = (await screen.findByRole("textbox", { name: field })) as HTMLInputElement;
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
