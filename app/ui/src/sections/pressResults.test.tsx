// @vitest-environment jsdom
// Every decision and every key made leaves a line saying what was done, in
// the section of the press, after its card or its fields are gone; a
// decision's line goes once the person moves on or after a while.
import { act, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { fails, type Script } from "../testing/scriptedBroker";
import { click, paste, renderShell, restorableBackup, reviewRestore } from "../testing/shell";
import { PRESS_LINE_LIFETIME_MS } from "./parts";

const SIGNIN = {
  requestId: "nws_1",
  targetOrigin: "https://shop.example",
  displayCode: "K7Q2",
  expiresAt: "2030-01-01T00:00:00Z",
};
const APPROVAL = { requestId: "r1", intentId: "i1", appName: "mail", title: "Sign the letter", effect: "One", risk: "low" };
const DESCRIPTOR = {
  keyRef: "key_1",
  publicKeyCompressed: `02${"a".repeat(56)}9F3A2B1C`,
  address: "mxAddress",
  label: "Savings",
  keyClass: "principal_authority",
  network: "testnet",
  source: "generated",
  status: "active",
  createdAt: "2026-05-01T10:00:00Z",
};
const KEY = "Savings · testnet · key …9f3a2b1c";
const PHRASE = { phrase: "w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12", wordCount: 12, confirmationPositions: [3, 8, 12] };

interface PressCase {
  press: string;
  region: string;
  script: Script;
  before?: () => Promise<void>;
  line: string;
}

const typeWords = async () => {
  await userEvent.click(screen.getByRole("button", { name: "Create a 12-word recovery phrase" }));
  for (const [position, word] of [["3", "w3"], ["8", "w8"], ["12", "w12"]]) {
    await userEvent.type(await screen.findByRole("textbox", { name: `Word ${position}` }), word);
  }
};

const notShared = 'actor-hub rejected the request (409 Conflict): {"error":"account_space_not_shared"}';

const cases: Record<string, PressCase> = {
  // A getter: each test gets a review that answers "not shared" once.
  get "a space with no one else in it"() {
    let reviews = 0;
    return {
      press: "Review identity separation",
      region: "Separate this identity",
      script: {
        reviewAccountSpaceSelfUnlink: () =>
          Promise.reject(++reviews === 1 ? notShared : "A prior account separation still needs verification."),
      },
      line: "This identity is the only one in its connection, so there is nothing to separate.",
    };
  },
  "a restored backup": {
    press: "Restore merge-only",
    region: "Local backup and restore control",
    script: {
      ...restorableBackup({
        summary: { addCount: 1, alreadyPresentCount: 2, conflictCount: 0 },
        requiredAcknowledgements: ["merge_only"],
      }),
      portableKeyImportBackupFile: { addedKeyRefs: ["pk_2"], skippedKeyRefs: ["pk_1", "pk_3"], receiptId: "rcpt_1" },
    },
    before: () => reviewRestore("RESTORE 1 KEY"),
    line: "Restored 1 key(s); skipped 2. Receipt rcpt_1.",
  },
  "an approved web sign-in": {
    press: "Approve web sign-in",
    region: "main",
    script: { pendingNativeWebSignin: SIGNIN, approveNativeWebSignin: { requestId: "nws_1", state: "approved" } },
    line: "Approved the web sign-in to https://shop.example.",
  },
  "a cancelled web sign-in": {
    press: "Cancel sign-in",
    region: "main",
    script: { pendingNativeWebSignin: SIGNIN, rejectNativeWebSignin: { requestId: "nws_1", state: "cancelled" } },
    line: "Cancelled the web sign-in to https://shop.example.",
  },
  "an approval in Lantrove": {
    press: "Approve in Lantrove",
    region: "Pending approvals",
    script: { pending: [APPROVAL], decide: null },
    line: 'Approved "Sign the letter" from mail.',
  },
  "a rejected approval": {
    press: "Reject",
    region: "Pending approvals",
    script: { pending: [APPROVAL], decide: null },
    line: 'Rejected "Sign the letter" from mail.',
  },
  "an app's account access": {
    press: "Approve account access",
    region: "Device Account access",
    script: { pendingBootstraps: [{ requestId: "b1", appName: "notes", deviceAccountId: "da_1" }], decideBootstrap: null },
    line: "Approved account access for notes.",
  },
  "a generated key": {
    press: "Generate independent key",
    region: "Create and manage portable keys",
    script: { portableKeyGenerate: DESCRIPTOR },
    line: `Generated a new key: ${KEY}.`,
  },
  "a key derived from the installed phrase": {
    press: "Derive from installed phrase",
    region: "Create and manage portable keys",
    script: { portableKeyGenerateFromRecoveryPhrase: { ...DESCRIPTOR, source: "mnemonic" } },
    line: `Derived a key from the installed phrase: ${KEY}.`,
  },
  "an imported WIF": {
    press: "Validate and import WIF",
    region: "Create and manage portable keys",
    script: { portableKeyImportWif: { ...DESCRIPTOR, source: "wif_import" } },
    before: async () => {
      await userEvent.type(screen.getByLabelText("Import compressed WIF"), "KwDiBf");
    },
    line: `Imported a key from WIF: ${KEY}.`,
  },
  "an installed phrase": {
    press: "Confirm and install phrase",
    region: "Create and manage portable keys",
    script: {
      portableKeyPrepareRecoveryPhrase: PHRASE,
      portableKeyImportRecoveryPhrase: { ...DESCRIPTOR, source: "mnemonic" },
    },
    before: typeWords,
    line: `Installed the recovery phrase and derived its first key: ${KEY}.`,
  },
};

describe("a confirmed press", () => {
  it.each(Object.entries(cases))("of %s leaves its line", async (_name, { press, region, script, before, line }) => {
    await renderShell(script);
    await before?.();
    await userEvent.click(screen.getByRole("button", { name: press }));
    const own = region === "main" ? screen.getByRole("main") : screen.getByRole("region", { name: region });
    await waitFor(() => expect(within(own).getByText(line).getAttribute("role")).toBe("status"));
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

// The decisions whose lines stand in the page's own sections.
// and the answers of presses that change nothing on the page but that line.
const DECISIONS = [
  "a cancelled web sign-in",
  "a rejected approval",
  "an app's account access",
  "a space with no one else in it",
];
const MOVES: Record<string, (line: string) => Promise<void>> = {
  "another destination": () =>
    userEvent.click(within(screen.getByRole("navigation")).getByRole("button", { name: /Settings/ })),
  "another press": () => userEvent.click(screen.getByRole("button", { name: "Review identity separation" })),
  "a while": async (line) => {
    act(() => vi.advanceTimersByTime(PRESS_LINE_LIFETIME_MS / 2));
    expect(screen.getByText(line)).toBeTruthy();
    act(() => vi.advanceTimersByTime(PRESS_LINE_LIFETIME_MS / 2));
  },
};

describe("a decision's line", () => {
  it.each(DECISIONS.flatMap((decision) => Object.keys(MOVES).map((move) => [decision, move])))(
    "of %s goes after %s",
    async (decision, move) => {
      const { press, script, line, before } = cases[decision];
      vi.useFakeTimers({ shouldAdvanceTime: true });
      try {
        await renderShell({
          reviewAccountSpaceSelfUnlink: fails("A prior account separation still needs verification."),
          ...script,
        });
        await before?.();
        await userEvent.click(screen.getByRole("button", { name: press }));
        await waitFor(() => expect(screen.getByText(line)).toBeTruthy());
        await MOVES[move](line);
        await waitFor(() => expect(screen.queryByText(line)).toBeNull());
      } finally {
        vi.useRealTimers();
      }
    },
  );
});

// The receipts of a backup's export and restore: the export's is the one place
// the page names the file it wrote, so each stays whatever is pressed
// elsewhere and however long it stands, until its own next press.
const exportBackup = async () => {
  await paste("Backup passphrase", "correct horse battery");
  await paste("Confirm backup passphrase", "correct horse battery");
  await userEvent.click(screen.getByRole("checkbox", { name: /I understand this creates/ }));
  await click("Create encrypted local backup bundle");
};
const restoreBackup = async () => {
  await reviewRestore("RESTORE 1 KEY");
  await click("Restore merge-only");
};
const RECEIPTS: Record<string, { make: () => Promise<void>; line: string }> = {
  "an export": { make: exportBackup, line: "Saved 1 key(s) to /home/ada/Backups/bundle_1.cvbackup." },
  "a restore": { make: restoreBackup, line: "Restored 1 key(s); skipped 0. Receipt rcpt_1." },
};
const AFTER: Record<string, () => Promise<void>> = {
  "31 s": async () => {
    act(() => vi.advanceTimersByTime(31_000));
  },
  "Review restore": () => reviewRestore(),
  "a press in another card": () => click("Review identity separation"),
  "another destination and back": async () => {
    const navigation = within(screen.getByRole("navigation"));
    await userEvent.click(navigation.getByRole("button", { name: /Settings/ }));
    await userEvent.click(navigation.getByRole("button", { name: /Recovery/ }));
  },
  "another export": exportBackup,
};

describe("a backup's receipt", () => {
  it.each([
    ["an export", "31 s", true],
    ["an export", "Review restore", true],
    ["an export", "a press in another card", true],
    ["an export", "another destination and back", true],
    ["an export", "another export", false],
    ["a restore", "31 s", true],
    ["a restore", "a press in another card", true],
    ["a restore", "another destination and back", true],
    ["a restore", "another export", true],
    ["a restore", "Review restore", false],
  ])("of %s after %s stays: %s", async (receipt, after, stays) => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      let exports = 0;
      await renderShell({
        ...restorableBackup(),
        reviewAccountSpaceSelfUnlink: fails("A prior account separation still needs verification."),
        portableKeyExportBackupFile: () => ({ keyCount: 1, filePath: `/home/ada/Backups/bundle_${++exports}.cvbackup` }),
        portableKeyImportBackupFile: { addedKeyRefs: ["pk_2"], skippedKeyRefs: [], receiptId: "rcpt_1" },
      });
      const { make, line } = RECEIPTS[receipt];
      await make();
      await waitFor(() => expect(screen.getByText(line).getAttribute("role")).toBe("status"));
      await AFTER[after]();
      if (after === "another export") {
        await screen.findByText(`Saved 1 key(s) to /home/ada/Backups/bundle_${exports}.cvbackup.`);
      }
      if (stays) {
        expect(screen.getByText(line)).toBeTruthy();
      } else {
        await waitFor(() => expect(screen.queryByText(line)).toBeNull());
      }
    } finally {
      vi.useRealTimers();
    }
  });
});
