// @vitest-environment jsdom
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { instantText } from "../display";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fails, scriptedBroker, type Script } from "../testing/scriptedBroker";
import {
  DeviceTransferPanel,
  FRAME_FORMAT,
  INVITATION_EXPIRED,
  parseTransferFrames,
  SOURCE_PHRASE,
  TRANSFER_EXPIRED,
} from "./DeviceTransferPanel";

const frame = (index: number) => ({ format: FRAME_FORMAT, index, chunk: `c${index}` });
const KEYS = [{ keyRef: "pk_1" }, { keyRef: "pk_2" }];
const INVITATION = { comparisonCode: "482913", expiresAt: "2100-01-01T00:10:00Z", invitationFrames: [frame(0)] };
const TRANSFER = {
  transferCode: "771204",
  expiresAt: "2100-01-01T00:20:00Z",
  envelopeFrames: [frame(0), frame(1)],
  sourceReceiptId: "sr_1",
};
const preview = (conflictCount = 0) => ({
  replicationId: "rep_1",
  envelopeSha256: "e".repeat(64),
  comparison: {
    summary: { addCount: 2, alreadyPresentCount: 0, conflictCount },
    confirmationText: "IMPORT 2 KEYS",
    descriptor: { keys: 2 },
    comparisonHash: "h".repeat(64),
    requiredAcknowledgements: ["no_overwrite", "high_risk"],
  },
});
const RESULT = { receipt: { addedKeyRefs: ["pk_1", "pk_2"], skippedKeyRefs: [] }, receiptJson: '{"receipt":"r1"}' };

function renderPanel(script: Script, keys = KEYS) {
  const scripted = scriptedBroker(script);
  const onInventoryRefresh = vi.fn();
  const { container } = render(
    <DeviceTransferPanel
      broker={scripted.broker}
      portableKeys={keys}
      onInventoryRefresh={onInventoryRefresh}
    />,
  );
  const view = within(container);
  const lastError = () => view.queryByRole("alert")?.textContent;
  return { ...scripted, view, onInventoryRefresh, lastError };
}

type View = ReturnType<typeof renderPanel>["view"];
const press = (view: View, name: string) => userEvent.click(view.getByRole("button", { name }));
const fill = async (view: View, name: string, text: string) => {
  const box = view.getByRole("textbox", { name });
  await userEvent.clear(box);
  // Pasting keeps braces literal and is quicker than typing key by key.
  await userEvent.click(box);
  await userEvent.paste(text);
};
const enabled = (view: View, name: string) => !(view.getByRole("button", { name }) as HTMLButtonElement).disabled;

describe("pasted carrier frames", () => {
  it.each([
    ["one object", JSON.stringify(frame(0)), [frame(0)]],
    ["a list", JSON.stringify([frame(0), frame(1)]), [frame(0), frame(1)]],
  ])("accepts %s", (_case, text, frames) => {
    expect(parseTransferFrames(text)).toEqual(frames);
  });

  it.each([
    ["an empty list", "[]"],
    ["another format", JSON.stringify([frame(0), { ...frame(1), format: "other" }])],
    ["a null element", "[null]"],
    ["a number", "7"],
  ])("refuses %s", (_case, text) => {
    expect(() => parseTransferFrames(text)).toThrow("Paste only checked Corvanthel key-transfer carrier frames");
  });

  it("refuses text that is not JSON with the platform's syntax error", () => {
    expect(() => parseTransferFrames("frames")).toThrow(SyntaxError);
  });
});

describe("direct device transfer", () => {
  it("moves the keys from source to target and back to a confirmed receipt", async () => {
    const target = renderPanel({
      portableKeyBeginReceiveTransfer: INVITATION,
      portableKeyDeviceTransferImportPreview: preview(),
      portableKeyImportDeviceTransfer: RESULT,
    }, []);
    const source = renderPanel({
      portableKeyCreateDeviceTransfer: TRANSFER,
      portableKeyConfirmSourceTransfer: { confirmed: true, receiptId: "tr_9" },
    });

    await press(target.view, "Begin receiving keys");
    expect(await target.view.findByText("482913")).toBeTruthy();
    expect(target.view.getByText("One use · expires Jan 1, 2100, 00:10:00 UTC")).toBeTruthy();
    const invitationText = (target.view.getByRole("textbox", { name: "Invitation carrier frames" }) as HTMLTextAreaElement).value;

    await fill(source.view, "Paste invitation carrier frames", invitationText);
    await fill(source.view, "Comparison code", "482913");
    expect(enabled(source.view, "Create encrypted transfer")).toBe(false);
    await userEvent.click(source.view.getByRole("checkbox", { name: /I authorize transferring all 2 selected/ }));
    await press(source.view, "Create encrypted transfer");
    expect(await source.view.findByText("771204")).toBeTruthy();
    expect(source.calls[0].args).toEqual([[frame(0)], "482913", ["pk_1", "pk_2"], false, true]);
    const envelopeText = (source.view.getByRole("textbox", { name: "Encrypted transfer carrier frames" }) as HTMLTextAreaElement).value;

    await fill(target.view, "Paste encrypted transfer carrier frames", envelopeText);
    await fill(target.view, "Original comparison code", "482913");
    await fill(target.view, "Final transfer code", "771204");
    await press(target.view, "Review encrypted transfer");
    await target.view.findByText("IMPORT 2 KEYS");
    await fill(target.view, "Device transfer import confirmation text", "IMPORT 2 KEYS");
    expect(enabled(target.view, "Import and consume recipient")).toBe(false);
    await userEvent.click(target.view.getByRole("checkbox", { name: /I reviewed every effect/ }));
    await press(target.view, "Import and consume recipient");
    expect(await target.view.findByText(/^Imported 2 and preserved 0 identical key\(s\)/)).toBeTruthy();
    expect(target.calls.at(-1)?.args).toEqual([
      [frame(0), frame(1)],
      "482913",
      "771204",
      "rep_1",
      "e".repeat(64),
      { keys: 2 },
      "h".repeat(64),
      ["no_overwrite", "high_risk"],
      "IMPORT 2 KEYS",
    ]);
    expect(target.onInventoryRefresh).toHaveBeenCalledOnce();
    expect(target.view.getByRole("button", { name: "Begin receiving keys" })).toBeTruthy();
    const receipt = (target.view.getByRole("textbox", { name: "Generated target import receipt" }) as HTMLTextAreaElement).value;

    await fill(source.view, "Target import receipt", receipt);
    await fill(source.view, "Source transfer confirmation text", `${SOURCE_PHRASE} `);
    expect(enabled(source.view, "Confirm durable replica")).toBe(false);
    await fill(source.view, "Source transfer confirmation text", SOURCE_PHRASE);
    await press(source.view, "Confirm durable replica");
    expect(await source.view.findByText("Target import verified. Receipt tr_9 is now consumed.")).toBeTruthy();
    expect(source.calls.at(-1)?.args).toEqual(["sr_1", '{"receipt":"r1"}', SOURCE_PHRASE]);
    expect((source.view.getByRole("textbox", { name: "Target import receipt" }) as HTMLTextAreaElement).value).toBe("");
  });

  it("keeps sealing disabled with no keys or a short code, and lets six letters through", async () => {
    const empty = renderPanel({ portableKeyCreateDeviceTransfer: TRANSFER }, []);
    await fill(empty.view, "Paste invitation carrier frames", JSON.stringify(frame(0)));
    await fill(empty.view, "Comparison code", "482913");
    await userEvent.click(empty.view.getByRole("checkbox"));
    expect(enabled(empty.view, "Create encrypted transfer")).toBe(false);

    const keyed = renderPanel({ portableKeyCreateDeviceTransfer: TRANSFER });
    await fill(keyed.view, "Paste invitation carrier frames", JSON.stringify(frame(0)));
    await userEvent.click(keyed.view.getByRole("checkbox"));
    await fill(keyed.view, "Comparison code", "48291");
    expect(enabled(keyed.view, "Create encrypted transfer")).toBe(false);
    await userEvent.clear(keyed.view.getByRole("textbox", { name: "Comparison code" }));
    await fill(keyed.view, "Comparison code", "abcdef");
    expect(enabled(keyed.view, "Create encrypted transfer")).toBe(true);
  });

  it("refuses a paste of another format before any call, and shows a native failure as returned", async () => {
    const source = renderPanel({ portableKeyCreateDeviceTransfer: fails("Invitation expired") });
    await fill(source.view, "Paste invitation carrier frames", JSON.stringify([{ format: "other" }]));
    await fill(source.view, "Comparison code", "482913");
    await userEvent.click(source.view.getByRole("checkbox"));
    await press(source.view, "Create encrypted transfer");
    await waitFor(() =>
      expect(source.lastError()).toBe("Paste only checked Corvanthel key-transfer carrier frames"),
    );
    expect(source.calls).toHaveLength(0);
    await fill(source.view, "Paste invitation carrier frames", JSON.stringify(frame(0)));
    await press(source.view, "Create encrypted transfer");
    await waitFor(() => expect(source.lastError()).toBe("Invitation expired"));
    expect(source.view.queryByText("Final code", { exact: false })).toBeNull();
  });

  it("blocks the import of a preview with a conflict", async () => {
    const target = renderPanel({ portableKeyDeviceTransferImportPreview: preview(1) });
    await fill(target.view, "Paste encrypted transfer carrier frames", JSON.stringify(frame(0)));
    await fill(target.view, "Original comparison code", "482913");
    await fill(target.view, "Final transfer code", "771204");
    await press(target.view, "Review encrypted transfer");
    expect(
      await target.view.findByText(
        "Resolve conflicting key references before transfer; a conflict cannot count as a replica.",
      ),
    ).toBeTruthy();
    await userEvent.click(target.view.getByRole("checkbox", { name: /I reviewed every effect/ }));
    await fill(target.view, "Device transfer import confirmation text", "IMPORT 2 KEYS");
    expect(enabled(target.view, "Import and consume recipient")).toBe(false);
  });

  it("cancels the recipient and offers a new one", async () => {
    const target = renderPanel({ portableKeyBeginReceiveTransfer: INVITATION, portableKeyCancelReceiveTransfer: null });
    await press(target.view, "Begin receiving keys");
    await press(target.view, "Cancel and erase recipient");
    expect(await target.view.findByRole("button", { name: "Begin receiving keys" })).toBeTruthy();
    expect(target.names()).toEqual(["portableKeyBeginReceiveTransfer", "portableKeyCancelReceiveTransfer"]);
    expect(screen.queryByText("482913")).toBeNull();
  });
});

describe("a transfer's time running out", () => {
  const NOW = Date.parse("2030-01-01T00:00:00Z");
  const SOON = new Date(NOW + 2000).toISOString();
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(NOW);
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  const settle = () => act(async () => undefined);
  const pass = (ms: number) => act(async () => vi.advanceTimersByTime(ms));
  const click = async (view: View, name: string) => {
    fireEvent.click(view.getByRole("button", { name }));
    await settle();
  };
  const type = (view: View, name: string, text: string) =>
    fireEvent.change(view.getByRole("textbox", { name }), { target: { value: text } });
  const framesShown = (view: View) => view.queryByText(/^Frame \d+ of \d+$/)?.textContent ?? null;

  it("counts the invitation down, then stops its frames and says beside the import's failure that the target begins again", async () => {
    const target = renderPanel({
      portableKeyBeginReceiveTransfer: { ...INVITATION, expiresAt: SOON, invitationFrames: [frame(0), frame(1)] },
      portableKeyDeviceTransferImportPreview: fails("one-use recipient is unavailable"),
    });
    await click(target.view, "Begin receiving keys");
    expect(target.view.getByText(`One use · expires ${instantText(SOON)}`)).toBeTruthy();
    expect(target.view.getByRole("timer").textContent).toBe(`Time left on this invitation: 0:02 (until ${instantText(SOON)}).`);
    await pass(400);
    expect(framesShown(target.view)).toBe("Frame 2 of 2");

    await pass(1600);
    expect(framesShown(target.view)).toBeNull();
    expect(target.view.queryByRole("textbox", { name: "Invitation carrier frames" })).toBeNull();
    expect(target.view.getByRole("status").textContent).toBe(INVITATION_EXPIRED);

    type(target.view, "Paste encrypted transfer carrier frames", JSON.stringify(frame(0)));
    type(target.view, "Original comparison code", "482913");
    type(target.view, "Final transfer code", "771204");
    await click(target.view, "Review encrypted transfer");
    const failure = target.view.getByRole("alert");
    expect(failure.textContent).toBe("one-use recipient is unavailable");
    expect(failure.nextElementSibling?.textContent).toBe(INVITATION_EXPIRED);
    expect(target.view.getAllByText(INVITATION_EXPIRED)).toHaveLength(1);
  });

  const confirmReceipt = async (view: View) => {
    type(view, "Target import receipt", '{"receipt":"r1"}');
    type(view, "Source transfer confirmation text", SOURCE_PHRASE);
    await click(view, "Confirm durable replica");
  };

  it.each([
    ["runs out", () => pass(2000), TRANSFER_EXPIRED],
    ["is confirmed", confirmReceipt, "Target import verified. Receipt tr_9 is now consumed."],
  ])("stops the source's frames once its transfer %s", async (_case, end, line) => {
    const source = renderPanel({
      portableKeyCreateDeviceTransfer: { ...TRANSFER, expiresAt: SOON, envelopeFrames: [frame(0), frame(1), frame(2)] },
      portableKeyConfirmSourceTransfer: { confirmed: true, receiptId: "tr_9" },
    });
    type(source.view, "Paste invitation carrier frames", JSON.stringify(frame(0)));
    type(source.view, "Comparison code", "482913");
    fireEvent.click(source.view.getByRole("checkbox"));
    await click(source.view, "Create encrypted transfer");
    expect(source.view.getByRole("timer").textContent).toBe(`Time left on this transfer: 0:02 (until ${instantText(SOON)}).`);
    await pass(400);
    expect(framesShown(source.view)).toBe("Frame 2 of 3");

    await end(source.view);
    expect(framesShown(source.view)).toBeNull();
    expect(source.view.queryByRole("textbox", { name: "Encrypted transfer carrier frames" })).toBeNull();
    await pass(3000);
    expect(framesShown(source.view)).toBeNull();
    expect(source.view.queryByRole("timer")).toBeNull();
    expect(source.view.getByText(line)).toBeTruthy();
    // A confirmed transfer never turns into an expired one.
    expect(source.view.queryByText(TRANSFER_EXPIRED) !== null).toBe(line === TRANSFER_EXPIRED);
    expect(source.view.getByText("771204")).toBeTruthy();
    expect(source.view.getByText(`Final code · expires ${instantText(SOON)}`)).toBeTruthy();
  });
});
