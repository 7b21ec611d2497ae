// @vitest-environment jsdom
import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred, fails, scriptedBroker } from "../testing/scriptedBroker";
import { CarrierFramePlayer } from "./CarrierFramePlayer";
import { AccountRefresh, LocalApprovalSetup, ProtectedHostActivation } from "./HostActivation";
import {
  isProductionReadyHost,
  NativeCoverageCard,
  nativeCoverageDescriptor,
  type CoverageDescriptor,
} from "./NativeCoverageCard";
import { RemoteSetupPanel, SETUP_FAILED } from "./RemoteSetupPanel";
import { SignInMethodRemoval } from "./SignInMethodRemoval";

const button = (name: string | RegExp) => screen.getByRole("button", { name });
const isDisabled = (name: string | RegExp) => (button(name) as HTMLButtonElement).disabled;

describe("setup invitation", () => {
  function renderPanel(script: Record<string, unknown>) {
    const scripted = scriptedBroker(script);
    const onComplete = vi.fn();
    const actions = scripted.broker as never;
    render(<RemoteSetupPanel onComplete={onComplete} actions={actions} />);
    return { ...scripted, onComplete };
  }

  const review = (state: string) => ({
    targetProductId: "corvanthel-desktop",
    platform: "linux",
    displayCode: "93 41 07",
    state,
    requestDigest: "sha256:abc",
  });

  it("sends the invitation trimmed and finishes only once approved", async () => {
    let state = "pending";
    const scripted = renderPanel({
      begin: () => review(state),
      review: () => review(state),
      finish: null,
      cancel: null,
    });
    const field = screen.getByRole("textbox", { name: "Setup invitation" });
    await userEvent.type(field, "   ");
    expect(isDisabled("Review setup invitation")).toBe(true);
    await userEvent.type(field, "inv-123  ");
    await userEvent.click(button("Review setup invitation"));
    expect(await screen.findByText("corvanthel-desktop on linux")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Codes match: sign in here" })).toBeNull();
    state = "approved";
    await userEvent.click(button("Check approval"));
    await userEvent.click(await screen.findByRole("button", { name: "Codes match: sign in here" }));
    await waitFor(() => expect(scripted.onComplete).toHaveBeenCalledOnce());
    expect(scripted.calls.map((call) => [call.name, ...call.args])).toEqual([
      ["begin", "inv-123"],
      ["review"],
      ["finish", "sha256:abc"],
    ]);
  });

  it("keeps the review after a failed finish and shows the one sentence", async () => {
    const scripted = renderPanel({ begin: review("approved"), finish: fails("digest mismatch"), cancel: null });
    await userEvent.type(screen.getByRole("textbox"), "inv");
    await userEvent.click(button("Review setup invitation"));
    await userEvent.click(await screen.findByRole("button", { name: "Codes match: sign in here" }));
    expect((await screen.findByRole("alert")).textContent).toBe(SETUP_FAILED);
    expect(screen.getByText("93 41 07")).toBeTruthy();
    expect(scripted.onComplete).not.toHaveBeenCalled();
  });

  it("disables every control while a step runs, and cancel empties the field", async () => {
    const cancel = deferred<unknown>();
    renderPanel({ begin: null, cancel: () => cancel.promise });
    await userEvent.type(screen.getByRole("textbox"), "inv");
    await userEvent.click(button("Cancel setup"));
    expect(isDisabled("Cancel setup")).toBe(true);
    expect(isDisabled("Review setup invitation")).toBe(true);
    await act(async () => cancel.resolve(undefined));
    expect((screen.getByRole("textbox") as HTMLInputElement).value).toBe("");
  });
});

describe("sign-in method removal", () => {
  const methods = {
    methods: [
      { id: "m_google", label: "Google", state: "connected" },
      { id: "m_passkey", label: "Passkey", state: "available" },
    ],
  };
  const later = () => new Date(Date.now() + 600_000).toISOString();

  function renderRemoval(script: Record<string, unknown>) {
    const scripted = scriptedBroker({
      signInMethods: methods,
      confirmSignInMethodRemoval: null,
      cancelSignInMethodRemoval: null,
      ...script,
    });
    const view = render(<SignInMethodRemoval broker={scripted.broker} />);
    return { ...scripted, ...view };
  }

  it.each([
    ["another method", () => ({ method: "m_other", expiresAt: later() })],
    ["a past expiry", () => ({ method: "m_google", expiresAt: "2020-01-01T00:00:00Z" })],
    ["an expiry that is no date", () => ({ method: "m_google", expiresAt: "soon" })],
    ["a failed call", () => Promise.reject(new Error("reserved elsewhere"))],
  ])("refuses a review answer for %s", async (_case, answer) => {
    renderRemoval({ reviewSignInMethodRemoval: answer });
    await userEvent.click(button("Remove a way to sign in"));
    await userEvent.click(await screen.findByRole("button", { name: "Review removal of Google" }));
    expect(await screen.findByText(/Removal could not be prepared/)).toBeTruthy();
    expect(screen.queryByRole("button", { name: /Confirm removal/ })).toBeNull();
  });

  it("confirms a reviewed removal and needs a fresh load to show the list again", async () => {
    const scripted = renderRemoval({
      reviewSignInMethodRemoval: () => ({ method: "m_google", expiresAt: later() }),
    });
    await userEvent.click(button("Remove a way to sign in"));
    expect(screen.queryByRole("button", { name: "Review removal of Passkey" })).toBeNull();
    await userEvent.click(await screen.findByRole("button", { name: "Review removal of Google" }));
    await userEvent.click(await screen.findByRole("button", { name: "Confirm removal of Google" }));
    expect(await screen.findByText(/The method was removed/)).toBeTruthy();
    expect(screen.queryByRole("button", { name: /Review removal/ })).toBeNull();
    expect(scripted.calls.find((call) => call.name === "confirmSignInMethodRemoval")?.args).toEqual([
      "m_google",
    ]);
  });

  it("stays open when closing fails, and cancels once when the panel goes away", async () => {
    let cancels = 0;
    const { unmount } = renderRemoval({
      signInMethods: { methods: [{ id: "m_x", label: "X", state: "available" }] },
      reviewSignInMethodRemoval: null,
      cancelSignInMethodRemoval: () => {
        cancels += 1;
        return cancels === 1 ? Promise.reject(new Error("busy")) : undefined;
      },
    });
    await userEvent.click(button("Remove a way to sign in"));
    expect(await screen.findByText("No connected external methods to remove.")).toBeTruthy();
    await userEvent.click(button("Close"));
    expect(await screen.findByText("The review could not be closed. Try again.")).toBeTruthy();
    unmount();
    expect(cancels).toBe(2);
  });

  it("is absent without the removal actions", () => {
    const { container } = renderRemoval({ cancelSignInMethodRemoval: undefined, reviewSignInMethodRemoval: null });
    expect(container.innerHTML).toBe("");
  });
});

describe("local host panels", () => {
  it("unticks local approval on every attempt and offers a retry after a failure", async () => {
    render(<LocalApprovalSetup enroll={() => Promise.reject(new Error("cancelled"))} />);
    const start = () => screen.getByRole("button", { name: /local approval/ });
    expect((start() as HTMLButtonElement).disabled).toBe(true);
    await userEvent.click(screen.getByRole("checkbox"));
    await userEvent.click(start());
    expect(await screen.findByRole("button", { name: "Retry local approval setup" })).toHaveProperty(
      "disabled",
      true,
    );
    expect((screen.getByRole("checkbox") as HTMLInputElement).checked).toBe(false);
    expect(screen.getByRole("alert").textContent).toMatch(/^Setup did not finish/);
  });

  it("shows only the texts and the enrolled status once enrolled", async () => {
    render(<LocalApprovalSetup enroll={async () => ({})} />);
    await userEvent.click(screen.getByRole("checkbox"));
    await userEvent.click(screen.getByRole("button", { name: "Set up local approval" }));
    expect(await screen.findByText(/Local approval is enrolled/)).toBeTruthy();
    expect(screen.queryByRole("checkbox")).toBeNull();
    expect(screen.queryByRole("button")).toBeNull();
  });

  it.each([
    ["a pending host", async () => ({ state: "pending" }), async () => undefined],
    ["a refresh that fails afterwards", async () => ({ state: "active" }), () => Promise.reject(new Error("offline"))],
  ])("ends in retry after %s", async (_case, activate, onReady) => {
    render(<ProtectedHostActivation activate={activate} onReady={onReady} />);
    await userEvent.click(screen.getByRole("checkbox"));
    await userEvent.click(screen.getByRole("button", { name: "Establish this as the first native Lantrove host" }));
    expect(await screen.findByRole("button", { name: "Retry protected activation" })).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toMatch(/^Activation did not finish/);
  });

  it("says each step is unavailable without its action", () => {
    render(
      <>
        <LocalApprovalSetup />
        <AccountRefresh />
        <ProtectedHostActivation onReady={async () => undefined} />
      </>,
    );
    expect(screen.getByText("This native installation cannot enroll local approval yet.")).toBeTruthy();
    expect(screen.getByText("This native installation cannot refresh the account yet.")).toBeTruthy();
    expect(screen.getByText("This installation cannot activate protected Lantrove yet.")).toBeTruthy();
    for (const control of screen.getAllByRole("button")) {
      expect((control as HTMLButtonElement).disabled).toBe(true);
    }
  });
});

describe("carrier frame player", () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  const frame = (n: number) => ({ f: n });
  const line = () => screen.getByText(/^Frame \d+ of \d+$/).textContent;

  it("rotates every 400 ms until a step button is pressed", () => {
    vi.useFakeTimers();
    render(<CarrierFramePlayer label="Invitation carrier frames" frames={[frame(1), frame(2), frame(3)]} />);
    const seen = [line()];
    for (let tick = 0; tick < 3; tick += 1) {
      act(() => vi.advanceTimersByTime(400));
      seen.push(line());
    }
    expect(seen).toEqual(["Frame 1 of 3", "Frame 2 of 3", "Frame 3 of 3", "Frame 1 of 3"]);
    act(() => button("Next frame").click());
    act(() => vi.advanceTimersByTime(2000));
    expect(line()).toBe("Frame 2 of 3");
    expect(button("Play frames")).toBeTruthy();
  });

  it("does not move a single frame even when playing", () => {
    vi.useFakeTimers();
    render(<CarrierFramePlayer label="Envelope" frames={[frame(1)]} />);
    expect(isDisabled("Previous frame") && isDisabled("Next frame")).toBe(true);
    act(() => button("Play frames").click());
    act(() => vi.advanceTimersByTime(2000));
    expect(line()).toBe("Frame 1 of 1");
    expect(button("Pause frames")).toBeTruthy();
  });

  it("clamps to the last frame when a shorter list replaces the frames", async () => {
    const five = [1, 2, 3, 4, 5].map(frame);
    const { rerender } = render(<CarrierFramePlayer label="Invitation carrier frames" frames={five} />);
    for (let step = 0; step < 4; step += 1) {
      await userEvent.click(button("Next frame"));
    }
    rerender(<CarrierFramePlayer label="Invitation carrier frames" frames={five.slice(0, 3)} />);
    expect(line()).toBe("Frame 3 of 3");
    expect(screen.getByTitle("Invitation carrier frames 3 of 3")).toBeTruthy();
    expect(isDisabled("Next frame")).toBe(true);
    expect((screen.getByRole("textbox", { name: "Invitation carrier frames" }) as HTMLTextAreaElement).value).toBe(
      JSON.stringify(five.slice(0, 3)),
    );
  });

  it("renders nothing for an empty list", () => {
    const { container } = render(<CarrierFramePlayer label="x" frames={[]} />);
    expect(container.innerHTML).toBe("");
  });
});

describe("native coverage", () => {
  const verified = (descriptor: CoverageDescriptor): CoverageDescriptor => ({
    ...descriptor,
    advertisedProductionHost: true,
    blockerRefs: [],
    capabilityGroups: descriptor.capabilityGroups.map((group) => ({ ...group, status: "verified" })),
  });
  const base = verified(nativeCoverageDescriptor);

  it.each<[string, CoverageDescriptor, boolean]>([
    ["every group verified", base, true],
    [
      "a duplicated capability",
      { ...base, capabilityGroups: [...base.capabilityGroups, base.capabilityGroups[0]] },
      false,
    ],
    ["a remaining blocker", { ...base, blockerRefs: ["custody_evidence"] }, false],
    [
      "an optional group not verified",
      {
        ...base,
        capabilityGroups: [
          ...base.capabilityGroups,
          { ...base.capabilityGroups[0], capabilityId: "extra", status: "planned", requiredForExtensionRetirement: false },
        ],
      },
      true,
    ],
    ["a required group missing", { ...base, capabilityGroups: base.capabilityGroups.slice(1) }, false],
  ])("with %s the host is ready: %s", (_case, descriptor, ready) => {
    expect(isProductionReadyHost(descriptor)).toBe(ready);
  });

  it("shows the built-in descriptor as being built, with six areas and two blockers", () => {
    render(<NativeCoverageCard />);
    expect(screen.getByRole("heading").textContent).toBe(
      "Corvanthel for Desktop is being built as the primary Lantrove host.",
    );
    expect(screen.getByText("6 native Lantrove area(s) still need verified production evidence.")).toBeTruthy();
    expect(screen.getAllByText("source complete")).toHaveLength(6);
    expect(
      screen.getByText(
        "Still needed: macos windows linux custody evidence, windows current user sensitive custody disabled.",
      ),
    ).toBeTruthy();
  });

  it("counts 0 areas when every group is verified but a blocker remains", () => {
    render(<NativeCoverageCard descriptor={{ ...base, blockerRefs: ["custody_evidence"] }} />);
    expect(screen.getByText("0 native Lantrove area(s) still need verified production evidence.")).toBeTruthy();
  });
});
