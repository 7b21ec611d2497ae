// @vitest-environment jsdom
import { screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { IDLE_PARTITION } from "../broker";
import { PRESS_UNANSWERED } from "../guardedCalls";
import { fails } from "../testing/scriptedBroker";
import { carriersListed, click, renderShell, REVIEWED_PARTITION } from "../testing/shell";
import {
  carrierLabel,
  NOTHING_TO_SEPARATE,
  OWN_APPROVAL_COUNTED,
  PARTITION_REVIEW_STALE,
  SEPARATION_REVIEW_REFUSED,
} from "./AccountSpace";

const refusal = (status: string, code: string) => `actor-hub rejected the request (${status}): {"error":"${code}"}`;
// A refusal that decided nothing (a 5xx, 408, 429), as the native side leads it.
const passedOn = (text: string) => `Corvanthel's service did not answer: ${text}`;

describe("separation review refused by the hub", () => {
  // Only the reason code of a definite refusal says the space is not shared;
  // another 409 is a refusal. One passed on refused nothing, whatever it
  // names: the services did not answer.
  it.each([
    [refusal("409 Conflict", "account_space_not_shared"), NOTHING_TO_SEPARATE, "status"],
    [refusal("409 Conflict", "stale_review"), SEPARATION_REVIEW_REFUSED, "alert"],
    [refusal("403 Forbidden", "another_principal"), SEPARATION_REVIEW_REFUSED, "alert"],
    ["Actor hub unavailable", "Actor hub unavailable", "alert"],
    [
      passedOn("actor-hub rejected the request (503 Service Unavailable): <html>down for maintenance</html>"),
      PRESS_UNANSWERED,
      "alert",
    ],
    [passedOn("actor-hub rejected the request (502 Bad Gateway): "), PRESS_UNANSWERED, "alert"],
    [passedOn(refusal("429 Too Many Requests", "slow_down")), PRESS_UNANSWERED, "alert"],
    [passedOn(refusal("503 Service Unavailable", "account_space_not_shared")), PRESS_UNANSWERED, "alert"],
  ])("%s reads as %j", async (failure, text, role) => {
    await renderShell({ reviewAccountSpaceSelfUnlink: fails(failure) });
    await click("Review identity separation");
    const region = screen.getByRole("region", { name: "Separate this identity" });
    const line = await within(region).findByText(text);
    expect(line.getAttribute("role")).toBe(role);
    // Not in the error colour unless it is a failure.
    expect(line.classList.contains("error")).toBe(role === "alert");
  });

  it("drops the not-shared sentence when the review is asked for again", async () => {
    let calls = 0;
    await renderShell({
      reviewAccountSpaceSelfUnlink: () =>
        ++calls === 1 ? Promise.reject(new Error(refusal("409 Conflict", "account_space_not_shared"))) : new Promise(() => undefined),
    });
    await click("Review identity separation");
    await screen.findByText(NOTHING_TO_SEPARATE);
    await click("Review identity separation");
    await waitFor(() => expect(screen.queryByText(NOTHING_TO_SEPARATE)).toBeNull());
  });
});

describe("partition approval", () => {
  it("says a stale review is out of date beside the press and no longer offers it", async () => {
    const scripted = await renderShell({
      accountSpacePartitionStatus: REVIEWED_PARTITION,
      approveAccountSpacePartition: fails(refusal("409 Conflict", "stale_review")),
      cancelAccountSpacePartition: IDLE_PARTITION,
    });
    await click("Approve this exact grouping");
    const region = screen.getByRole("region", { name: "Partition a connected view" });
    expect((await within(region).findByRole("alert")).textContent).toBe(PARTITION_REVIEW_STALE);
    expect(screen.queryByRole("button", { name: "Approve this exact grouping" })).toBeNull();
    expect(screen.queryByText(/^Reviewed result:/)).toBeNull();
    expect(scripted.names()).toContain("cancelAccountSpacePartition");
    expect(screen.getAllByRole("alert")).toHaveLength(1);
  });

  it("says a review refused as stale at its execution is out of date, and reads the status again", async () => {
    let executed = false;
    await renderShell({
      // As the native side answers: the record kept for the refused request is
      // settled with the hub, which never carried it out.
      accountSpacePartitionStatus: () =>
        executed ? { ...IDLE_PARTITION, state: "retry_allowed" } : { ...REVIEWED_PARTITION, approvalCount: 3 },
      executeAccountSpacePartition: () => {
        executed = true;
        return Promise.reject(new Error(refusal("409 Conflict", "stale_review")));
      },
    });
    await userEvent.type(
      screen.getByRole("textbox", { name: "Account Space partition confirmation" }),
      "PARTITION CONNECTED VIEW",
    );
    await click("Partition connected view");
    const region = screen.getByRole("region", { name: "Partition a connected view" });
    expect((await within(region).findByRole("alert")).textContent).toBe(PARTITION_REVIEW_STALE);
    await within(region).findByText("The interrupted partition did not commit. Import a fresh review before trying again.");
    expect(within(region).getByRole("button", { name: "Refresh carrier folder" })).toBeTruthy();
  });

  it("keeps the review after another refusal and shows that refusal beside the press", async () => {
    await renderShell({
      accountSpacePartitionStatus: REVIEWED_PARTITION,
      approveAccountSpacePartition: fails(refusal("409 Conflict", "partition_busy")),
      cancelAccountSpacePartition: IDLE_PARTITION,
    });
    await click("Approve this exact grouping");
    const region = screen.getByRole("region", { name: "Partition a connected view" });
    expect((await within(region).findByRole("alert")).textContent).toBe(refusal("409 Conflict", "partition_busy"));
    expect(screen.getByRole("button", { name: "Approve this exact grouping" })).toBeTruthy();
  });
});

describe("this identity's own approval carrier", () => {
  const own = "corvanthel-account-partition-consent-" + "a".repeat(56) + "0wn0wn0w.json";
  const other = "corvanthel-account-partition-consent-" + "b".repeat(56) + "07her07h.json";

  it("is said to be counted already and is not offered to be added again", async () => {
    await renderShell({
      accountSpacePartitionStatus: {
        ...REVIEWED_PARTITION,
        consentFile: `/home/ada/Corvanthel Account Space Carriers/${own}`,
      },
      accountSpacePartitionCarriers: carriersListed(own, other),
    });
    const region = screen.getByRole("region", { name: "Partition a connected view" });
    expect(within(region).getByRole("button", { name: "Add approval carrier 07her07h" })).toBeTruthy();
    expect(within(region).queryByRole("button", { name: "Add approval carrier 0wn0wn0w" })).toBeNull();
    // The sentence for a member who carries the file on stays; the page's own follows it.
    const line = within(region).getByText(/^This identity’s approval carrier was written to/);
    expect(line.textContent).toMatch(/Transfer that file to the initiating Corvanthel app\. /);
    expect(line.textContent?.endsWith(OWN_APPROVAL_COUNTED)).toBe(true);
  });
});

describe("a partition carried out", () => {
  it("stops offering the review it spent as soon as the native list drops it", async () => {
    const review = "corvanthel-account-partition-review-" + "c".repeat(56) + "5pen75pe.json";
    let executed = false;
    await renderShell({
      accountSpacePartitionStatus: { ...REVIEWED_PARTITION, approvalCount: 3 },
      accountSpacePartitionCarriers: () => (executed ? carriersListed() : carriersListed(review)),
      executeAccountSpacePartition: () => {
        executed = true;
        return { ...IDLE_PARTITION, state: "completed" };
      },
    });
    await userEvent.type(
      screen.getByRole("textbox", { name: "Account Space partition confirmation" }),
      "PARTITION CONNECTED VIEW",
    );
    await click("Partition connected view");
    const region = screen.getByRole("region", { name: "Partition a connected view" });
    await within(region).findByText(/^The connected view was partitioned atomically\./);
    await within(region).findByText("No review carrier is available.");
    expect(within(region).queryByRole("button", { name: "Review partition carrier 5pen75pe" })).toBeNull();
  });
});

describe("the review offered once the space changed", () => {
  const named = (kind: string, tail: string) => `corvanthel-account-partition-${kind}-${"0".repeat(56)}${tail}.json`;
  const STALE = named("review", "5ta1e000");
  const FRESH = named("review", "f7e5h000");
  const approvals = (review: string) => [1, 2].map((n) => named("consent", `${review.slice(-13, -8)}00${n}`));

  // The carrier folder and the listing as the native side answers it: the
  // review of the space before it changed is left out once a later review of
  // that space is there, or once the hub refused it as stale; while a review
  // is pending, only its own approval carriers are listed.
  function nativeFolder() {
    const folder = {
      files: [STALE, ...approvals(STALE)],
      refused: false,
      pending: null as string | null,
      // The fresh carriers the separation leads to.
      arrive() {
        folder.files.push(FRESH, ...approvals(FRESH));
      },
      list() {
        const stale = folder.refused || folder.files.includes(FRESH);
        return folder.files.filter((name) =>
          name.includes("-review-")
            ? name !== STALE || !stale
            : folder.pending === null || approvals(folder.pending).includes(name),
        );
      },
    };
    return folder;
  }
  type Folder = ReturnType<typeof nativeFolder>;
  const refused = () => Promise.reject(new Error(refusal("409 Conflict", "stale_review")));
  const reviewedIn = (folder: Folder, answer: Record<string, unknown>) =>
    folder.pending === null ? IDLE_PARTITION : answer;

  const cases: [string, (folder: Folder) => Record<string, unknown>, (folder: Folder) => Promise<void>][] = [
    [
      "after a separation",
      (folder) => ({
        accountSpaceSelfUnlinkStatus: {
          state: "reviewed",
          membershipCount: 3,
          requiredConfirmation: "SEPARATE THIS IDENTITY",
        },
        executeAccountSpaceSelfUnlink: () => {
          folder.arrive();
          return { state: "completed", membershipCount: null, requiredConfirmation: null };
        },
      }),
      async () => {
        await userEvent.type(
          screen.getByRole("textbox", { name: "Account separation confirmation" }),
          "SEPARATE THIS IDENTITY",
        );
        await click("Separate this identity");
        await screen.findByText(/^Identity separation completed\./);
      },
    ],
    [
      "after a stale-review answer to the approval",
      (folder) => {
        folder.pending = STALE;
        return {
          accountSpacePartitionStatus: () => reviewedIn(folder, REVIEWED_PARTITION),
          approveAccountSpacePartition: () => {
            folder.refused = true;
            return refused();
          },
          cancelAccountSpacePartition: () => {
            folder.pending = null;
            return IDLE_PARTITION;
          },
        };
      },
      async (folder) => {
        // Another member's separation: its fresh carriers come in unseen.
        folder.arrive();
        await click("Approve this exact grouping");
      },
    ],
    [
      "after a stale-review answer to the execution",
      (folder) => {
        folder.pending = STALE;
        return {
          accountSpacePartitionStatus: () =>
            folder.pending === null
              ? { ...IDLE_PARTITION, state: "retry_allowed" }
              : { ...REVIEWED_PARTITION, approvalCount: 3 },
          executeAccountSpacePartition: () => {
            folder.refused = true;
            folder.pending = null;
            return refused();
          },
        };
      },
      async (folder) => {
        folder.arrive();
        await userEvent.type(
          screen.getByRole("textbox", { name: "Account Space partition confirmation" }),
          "PARTITION CONNECTED VIEW",
        );
        await click("Partition connected view");
      },
    ],
  ];

  it.each(cases)("is the fresh one %s, with its own approval carriers only", async (_when, script, press) => {
    const folder = nativeFolder();
    await renderShell({
      ...script(folder),
      accountSpacePartitionCarriers: () => carriersListed(...folder.list()),
      importAccountSpacePartitionReviewFile: (name: string) => {
        folder.pending = name;
        return REVIEWED_PARTITION;
      },
    });
    await press(folder);
    const region = screen.getByRole("region", { name: "Partition a connected view" });
    const fresh = await within(region).findByRole("button", {
      name: `Review partition carrier ${carrierLabel(FRESH)}`,
    });
    expect(within(region).queryByRole("button", { name: `Review partition carrier ${carrierLabel(STALE)}` })).toBeNull();

    await userEvent.click(fresh);
    await within(region).findByText(/^Reviewed result:/);
    const offered = () =>
      within(region)
        .queryAllByRole("button", { name: /^Add approval carrier / })
        .map((button) => button.textContent);
    await waitFor(() =>
      expect(offered()).toEqual(approvals(FRESH).map((name) => `Add approval carrier ${carrierLabel(name)}`)),
    );
  });
});

describe("a carrier folder holding more carriers than the listing takes", () => {
  const expired = ["a", "b"].map((c) => `corvanthel-account-partition-consent-${c.repeat(64)}.json`);
  // A review replaced by a newer one and an approval of a review carried out:
  // not expired, and still of no use.
  const over = ["c", "d"].map((c) => `corvanthel-account-partition-review-${c.repeat(64)}.json`);
  const FOLDER = "/home/ada/Corvanthel Account Space Carriers";
  const full = "The carrier folder " + FOLDER + " holds more carrier files than the 64 this page lists, so ";
  const removable =
    "These carrier files are of reviews that expired, were carried out, were refused or were replaced by a newer one, and can be removed:";

  it.each([
    ["while a review is picked", IDLE_PARTITION, 6, expired, full + "6 of them were not listed and a review or approval carrier may be missing here. " + removable],
    ["with none expired", IDLE_PARTITION, 3, over, full + "3 of them were not listed and a review or approval carrier may be missing here. " + removable],
    ["beside a review", REVIEWED_PARTITION, 1, [], full + "1 of them was not listed and a review or approval carrier may be missing here. Remove the carrier files of partitions and separations that are over; nothing removes them."],
    ["that holds no more", IDLE_PARTITION, 0, [], null],
  ])("is said %s, with the files to remove", async (_when, partition, unread, named, line) => {
    await renderShell({
      accountSpacePartitionStatus: partition,
      accountSpacePartitionCarriers: { ...carriersListed("corvanthel-account-partition-review-00112233aabbccdd.json"), unread, removable: named },
    });
    const region = screen.getByRole("region", { name: "Partition a connected view" });
    const said = within(region).queryByText(/^The carrier folder /);
    expect(said?.textContent ?? null).toBe(line);
    const list = within(region).queryByRole("list", { name: "Carrier files to remove" });
    expect(list ? within(list).getAllByRole("listitem").map((item) => item.textContent) : []).toEqual(named);
  });
});
