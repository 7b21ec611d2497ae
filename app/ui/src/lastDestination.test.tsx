// @vitest-environment jsdom
import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import AppRoot from "./AppRoot";
import { connectedScript, scriptedBroker } from "./testing/scriptedBroker";

const current = () => document.querySelector("nav [aria-current=page] .nav-name")?.textContent;

async function loadPage() {
  const { broker } = scriptedBroker(connectedScript());
  const page = render(<AppRoot broker={broker} />);
  await screen.findByTestId("corvanthel-product-shell");
  return page;
}

describe("the destination across a fresh load of the page", () => {
  it("comes back at the destination the person was on", async () => {
    const first = await loadPage();
    expect(current()).toBe("Lantrove");
    await userEvent.click(screen.getByRole("button", { name: /^\+?\s*Recovery$/ }));
    await waitFor(() => expect(current()).toBe("Recovery"));
    first.unmount();

    await loadPage();
    expect(current()).toBe("Recovery");
  });

  it.each([
    ["nothing kept", null],
    ["a name no destination has", "Elsewhere"],
    ["an empty name", ""],
  ])("starts at the first destination with %s", async (_, kept) => {
    if (kept !== null) sessionStorage.setItem("corvanthel.destination", kept);
    await loadPage();
    expect(current()).toBe("Lantrove");
  });
});
