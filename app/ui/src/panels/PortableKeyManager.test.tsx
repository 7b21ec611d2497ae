// @vitest-environment jsdom
import { render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { fails, scriptedBroker, type Script } from "../testing/scriptedBroker";
import { PortableKeyManager } from "./PortableKeyManager";

const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const field = (name: string) => screen.getByRole("textbox", { name }) as HTMLInputElement;
const KEYS = [
  { keyRef: "pk_1", label: "Wallet", network: "testnet", status: "active" },
  { keyRef: "pk_2", label: "Old", network: "mainnet", status: "archived" },
];
const CREATING = ["Generate independent key", "Derive from installed phrase", "Validate and import WIF"];

function renderManager(script: Script, keys = KEYS) {
  const scripted = scriptedBroker(script);
  const onChanged = vi.fn();
  render(<PortableKeyManager broker={scripted.broker} keys={keys} onChanged={onChanged} />);
  const lastError = () => screen.queryByRole("alert")?.textContent;
  return { ...scripted, onChanged, lastError };
}

describe("new keys", () => {
  it("needs a label that is not blank and sends it trimmed", async () => {
    const scripted = renderManager({ portableKeyGenerate: null, portableKeyImportWif: null });
    const label = field("Key label");
    await userEvent.clear(label);
    await userEvent.type(label, "   ");
    await userEvent.type(screen.getByLabelText("Import compressed WIF"), "KwDiBf");
    expect(CREATING.map((name) => button(name).disabled)).toEqual([true, true, true]);
    await userEvent.clear(label);
    await userEvent.type(label, "  Savings  ");
    await userEvent.click(button("Generate independent key"));
    await waitFor(() => expect(scripted.onChanged).toHaveBeenCalledOnce());
    expect(scripted.calls[0].args).toEqual([
      { label: "Savings", network: "testnet", keyType: "signin", category: "signin", role: "identity" },
    ]);
  });

  it.each([
    ["transaction", "mainnet", { keyType: "transaction", category: "onchain", role: "transactional" }],
    ["payment", "local", { keyType: "payment", category: "payments", role: "payment" }],
  ])("builds the request for the purpose %s", async (purpose, network, shape) => {
    const scripted = renderManager({ portableKeyImportWif: null });
    await userEvent.selectOptions(screen.getByRole("combobox", { name: "Purpose" }), purpose);
    await userEvent.selectOptions(screen.getByRole("combobox", { name: "Network" }), network);
    await userEvent.type(screen.getByLabelText("Import compressed WIF"), "  KwDiBf ");
    await userEvent.click(button("Validate and import WIF"));
    await waitFor(() => expect(scripted.onChanged).toHaveBeenCalledOnce());
    expect(scripted.calls[0].args).toEqual([{ label: "Primary identity", network, ...shape }, "KwDiBf"]);
    expect((screen.getByLabelText("Import compressed WIF") as HTMLInputElement).value).toBe("");
  });

  it("shows a native failure unchanged and keeps the import text; a missing action is refused", async () => {
    const scripted = renderManager({ portableKeyImportWif: fails("Invalid compressed WIF") });
    await userEvent.type(screen.getByLabelText("Import compressed WIF"), "bad");
    await userEvent.click(button("Validate and import WIF"));
    await waitFor(() => expect(scripted.lastError()).toBe("Invalid compressed WIF"));
    expect((screen.getByLabelText("Import compressed WIF") as HTMLInputElement).value).toBe("bad");
    await userEvent.click(button("Generate independent key"));
    await waitFor(() => expect(scripted.lastError()).toBe("Native key generation is unavailable"));
    expect(scripted.onChanged).not.toHaveBeenCalled();
  });
});

describe("recovery phrase", () => {
  const PHRASE = { phrase: "w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12", confirmationPositions: [2, 7, 11] };

  it("discards without a call, and installs with the typed words even under a blank label", async () => {
    const scripted = renderManager({
      portableKeyPrepareRecoveryPhrase: PHRASE,
      portableKeyImportRecoveryPhrase: null,
    });
    await userEvent.click(button("Create a 12-word recovery phrase"));
    await screen.findByText(PHRASE.phrase);
    await userEvent.click(button("Discard phrase"));
    expect(button("Create a 12-word recovery phrase")).toBeTruthy();
    expect(scripted.names()).toEqual(["portableKeyPrepareRecoveryPhrase"]);

    await userEvent.click(button("Create a 12-word recovery phrase"));
    await userEvent.clear(field("Key label"));
    await userEvent.type(await screen.findByRole("textbox", { name: "Word 2" }), "w2");
    await userEvent.type(field("Word 7"), " w7");
    await userEvent.type(field("Word 11"), "  ");
    expect(button("Confirm and install phrase").disabled).toBe(true);
    await userEvent.type(field("Word 11"), "w11");
    await userEvent.click(button("Confirm and install phrase"));
    await waitFor(() => expect(button("Create a 12-word recovery phrase")).toBeTruthy());
    expect(scripted.calls.at(-1)?.args).toEqual([
      { label: "", network: "testnet", keyType: "signin", category: "signin", role: "identity" },
      PHRASE.phrase,
      ["w2", " w7", "  w11"],
    ]);
  });
});

describe("editing and removal", () => {
  it("archives with the stored label, reactivates an archived key, and saves the edited label", async () => {
    const scripted = renderManager({ portableKeyUpdate: null });
    const key = screen.getByRole("combobox", { name: "Key" });
    expect(screen.getByRole("option", { name: "Wallet · testnet" })).toBeTruthy();
    await userEvent.selectOptions(key, "pk_1");
    await userEvent.clear(field("Label"));
    await userEvent.type(field("Label"), "Renamed");
    await userEvent.click(button("Archive"));
    await userEvent.click(button("Save label"));
    await userEvent.selectOptions(key, "pk_2");
    await userEvent.click(button("Reactivate"));
    await waitFor(() => expect(scripted.calls).toHaveLength(3));
    expect(scripted.calls.map((call) => call.args)).toEqual([
      ["pk_1", "Wallet", "archived"],
      ["pk_1", "Renamed", "active"],
      ["pk_2", "Old", "active"],
    ]);
  });

  it.each([["remove pk_1"], ["REMOVE pk_1 "], ["REMOVE  pk_1"]])(
    "keeps removal disabled for %j",
    async (typed) => {
      renderManager({ portableKeyRemove: null });
      await userEvent.selectOptions(screen.getByRole("combobox", { name: "Key" }), "pk_1");
      await userEvent.type(field("Portable key removal confirmation"), typed);
      expect(button("Remove key permanently").disabled).toBe(true);
    },
  );

  it("removes on the exact phrase and falls back to choosing a key", async () => {
    const scripted = renderManager({ portableKeyRemove: null });
    await userEvent.selectOptions(screen.getByRole("combobox", { name: "Key" }), "pk_1");
    await userEvent.type(field("Portable key removal confirmation"), "REMOVE pk_1");
    await userEvent.click(button("Remove key permanently"));
    await waitFor(() => expect(scripted.onChanged).toHaveBeenCalledOnce());
    expect(scripted.calls[0].args).toEqual(["pk_1", "REMOVE pk_1"]);
    expect((screen.getByRole("combobox", { name: "Key" }) as HTMLSelectElement).value).toBe("");
    expect(screen.queryByRole("textbox", { name: "Label" })).toBeNull();
  });
});

describe("the key list", () => {
  const key = (keyRef: string, publicKeyCompressed: string | undefined, createdAt = "2026-05-01T10:00:00Z") => ({
    keyRef,
    publicKeyCompressed,
    label: "Primary identity",
    network: "testnet",
    status: "active",
    createdAt,
  });

  it("tells keys of one label and network apart by the end of their public keys, or when they were made", () => {
    renderManager({}, [
      key("pk_a", `02${"0".repeat(54)}11AB12CD34`),
      key("pk_b", `03${"0".repeat(54)}22ab12cd34`),
      key("pk_c", `02${"0".repeat(54)}9988776655`),
      key("pk_d", undefined, "2026-05-02T08:30:00Z"),
      { ...key("pk_e", `02${"0".repeat(64)}`), network: "mainnet" },
    ]);
    const choice = screen.getByRole("combobox", { name: "Key" });
    const options = within(choice).getAllByRole("option").map((option) => option.textContent);
    expect(options).toEqual([
      "Choose a key",
      "Primary identity · testnet · key …11ab12cd34",
      "Primary identity · testnet · key …22ab12cd34",
      "Primary identity · testnet · key …88776655",
      "Primary identity · testnet · created May 2, 2026, 08:30:00 UTC",
      "Primary identity · mainnet",
    ]);
  });
});
