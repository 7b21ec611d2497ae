// @vitest-environment jsdom
import { render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import AppRoot from "../AppRoot";
import { connectedScript, fails, scriptedBroker, type Script } from "../testing/scriptedBroker";

const KEY = { keyRef: "pk_1", label: "Wallet", network: "testnet", status: "active" };
const FILE = { bundleId: "bundle_1", keyCount: 1, includesSeed: false, createdAt: "2030-01-01T00:00:00Z" };
const PREVIEW = {
  bundleId: "bundle_1",
  summary: { addCount: 1, alreadyPresentCount: 2, conflictCount: 1 },
  confirmationText: "RESTORE 1 KEY",
  descriptor: { keys: 1 },
  comparisonHash: "h".repeat(64),
  requiredAcknowledgements: ["merge_only"],
};

async function renderCenter(changes: Script) {
  const scripted = scriptedBroker(connectedScript(changes));
  render(<AppRoot broker={scripted.broker} />);
  const heading = await screen.findByRole("heading", { name: "Local backup and restore control" });
  await waitFor(() => expect(scripted.names()).toContain("portableKeyListBackupFiles"));
  const center = within(heading.closest("section")!);
  return { ...scripted, center };
}

type Center = Awaited<ReturnType<typeof renderCenter>>["center"];
const enabled = (center: Center, name: string) =>
  !(center.getByRole("button", { name }) as HTMLButtonElement).disabled;
// Pasting: each key typed re-renders the whole root.
const type = async (center: Center, label: string, text: string) => {
  await userEvent.click(center.getByLabelText(label));
  await userEvent.paste(text);
};

describe("local backup", () => {
  it.each([
    ["an 11-character passphrase", [KEY], "elevenchars", true, false],
    ["twelve blanks", [KEY], " ".repeat(12), true, true],
    ["no portable keys", [], "long enough passphrase", true, false],
    ["the box unticked", [KEY], "long enough passphrase", false, false],
  ])("enables export or not with %s", async (_case, keys, passphrase, tick, expected) => {
    const { center } = await renderCenter({ portableKeyInventory: keys, portableKeyListBackupFiles: [] });
    await type(center, "Backup passphrase", passphrase);
    await type(center, "Confirm backup passphrase", passphrase);
    if (tick) {
      await userEvent.click(center.getByRole("checkbox", { name: /I understand this creates/ }));
    }
    expect(enabled(center, "Create encrypted local backup bundle")).toBe(expected);
  });

  it("exports, clears the passphrases and lists the new file without a refresh", async () => {
    let files: unknown[] = [];
    const scripted = await renderCenter({
      portableKeyInventory: [KEY],
      portableKeyListBackupFiles: () => files,
      portableKeyExportBackupFile: () => {
        files = [FILE];
        return { keyCount: 1, filePath: "/home/ada/Backups/bundle_1.cvbackup" };
      },
    });
    const { center } = scripted;
    await type(center, "Backup passphrase", "correct horse battery");
    await type(center, "Confirm backup passphrase", "correct horse battery");
    await userEvent.click(center.getByRole("checkbox", { name: /I understand this creates/ }));
    await userEvent.click(center.getByRole("button", { name: "Create encrypted local backup bundle" }));
    expect(await center.findByText("Saved 1 key(s) to /home/ada/Backups/bundle_1.cvbackup.")).toBeTruthy();
    expect(scripted.calls.find((call) => call.name === "portableKeyExportBackupFile")?.args).toEqual([
      ["pk_1"],
      false,
      true,
      "correct horse battery",
    ]);
    expect((center.getByLabelText("Backup passphrase") as HTMLInputElement).value).toBe("");
    expect((center.getByRole("checkbox", { name: /I understand/ }) as HTMLInputElement).checked).toBe(false);
    expect(center.getByText("bundle_1")).toBeTruthy();
    expect(center.getByText("1 key(s) · keys only · Jan 1, 2030, 00:00:00 UTC")).toBeTruthy();
  });
});

describe("merge-only restore", () => {
  it("restores a preview with conflicts once reviewed, sends the acknowledgements, and reloads the keys", async () => {
    let keys = [KEY];
    const scripted = await renderCenter({
      portableKeyInventory: () => keys,
      portableKeyListBackupFiles: [FILE],
      portableKeyBackupFileImportPreview: PREVIEW,
      portableKeyImportBackupFile: () => {
        keys = [KEY, { ...KEY, keyRef: "pk_2" }];
        return { addedKeyRefs: ["pk_2"], skippedKeyRefs: ["pk_1", "pk_3"], receiptId: "rcpt_1" };
      },
    });
    const { center } = scripted;
    await type(center, "Backup passphrase to restore", "elevenchars");
    expect(enabled(center, "Review restore")).toBe(false);
    await type(center, "Backup passphrase to restore", "!");
    await userEvent.click(center.getByRole("button", { name: "Review restore" }));
    await center.findByText("RESTORE 1 KEY");
    await type(center, "Local backup restore confirmation text", "RESTORE 1 KEY");
    expect(enabled(center, "Restore merge-only")).toBe(false);
    await userEvent.click(center.getByRole("checkbox", { name: /I reviewed every add/ }));
    await userEvent.click(center.getByRole("button", { name: "Restore merge-only" }));
    expect(await center.findByText("Restored 1 key(s); skipped 2. Receipt rcpt_1.")).toBeTruthy();
    expect(scripted.calls.find((call) => call.name === "portableKeyImportBackupFile")?.args).toEqual([
      "bundle_1",
      "elevenchars!",
      { keys: 1 },
      "h".repeat(64),
      ["merge_only"],
      "RESTORE 1 KEY",
    ]);
    expect(center.getByText("2", { selector: ".count" })).toBeTruthy();
    expect((center.getByLabelText("Backup passphrase to restore") as HTMLInputElement).value).toBe("");
    expect(center.queryByText("RESTORE 1 KEY")).toBeNull();
  });

  it("shows a wrong passphrase as the native text and holds no preview", async () => {
    const { center } = await renderCenter({
      portableKeyListBackupFiles: [FILE],
      portableKeyBackupFileImportPreview: fails("Backup passphrase rejected"),
    });
    await type(center, "Backup passphrase to restore", "not the right one");
    await userEvent.click(center.getByRole("button", { name: "Review restore" }));
    expect(await screen.findByText("Backup passphrase rejected")).toBeTruthy();
    expect(center.queryByRole("button", { name: "Restore merge-only" })).toBeNull();
  });
});
