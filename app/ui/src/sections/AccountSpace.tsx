// Separating this identity from its account space, and partitioning a
// connected view after every affected identity approved the exact grouping.

import type { Answer, CarrierListing, Root } from "../model";
import { carrierListing, IDLE_PARTITION } from "../broker";
import { hubRefusalCode, instantText, isHubRefusal, passingFailure, plural } from "../display";
import { useOneAtATime } from "../oneAtATime";
import { ErrorLineAt, SectionTitle, StatusLine, TypedConfirmation, usePressLine } from "./parts";

const SEPARATION_UNAVAILABLE = "Native account separation is unavailable";
const PARTITION_UNAVAILABLE = "Native Account Space partition is unavailable";
const APPROVAL_UNAVAILABLE = "Native Account Space partition approval is unavailable";

export const NOTHING_TO_SEPARATE =
  "This identity is the only one in its connection, so there is nothing to separate.";
export const SEPARATION_REVIEW_REFUSED =
  "Actor did not give a separation review for this identity. Nothing was changed; try again later.";
export const PARTITION_REVIEW_STALE =
  "This partition review is out of date: the connection changed after it was made, so nothing was approved. Review a fresh partition carrier again.";

export const OWN_APPROVAL_COUNTED =
  "This app’s own approval is already counted in “Approvals collected”; if this app is the initiating one, add only the other identities’ approval carriers below.";

// A carrier is labelled by the eight characters before ".json".
export function carrierLabel(name: string): string {
  return name.slice(-13, -5);
}

// The carrier list as the native side now answers it: read again wherever the
// space or the pending review changed, so the page offers what is live.
async function readCarriersAgain({ broker, update }: Root) {
  const listed: unknown = broker.accountSpacePartitionCarriers ? await broker.accountSpacePartitionCarriers() : null;
  update({ partitionCarriers: carrierListing(listed) });
}

// The native listing offers this many carriers at most.
const LISTED_CARRIER_LIMIT = 64;

// A folder holding more usable carriers than the listing offers may hide the
// one the person waits for: said with the ones no press can use, to remove,
// nothing removing them.
function CarrierFolderFull({ listing }: { listing: CarrierListing }) {
  if (listing.unread === 0) {
    return null;
  }
  return (
    <div className="import-review">
      <p role="status">
        The carrier folder <code>{listing.folder}</code> holds more carrier files than the{" "}
        {LISTED_CARRIER_LIMIT} this page lists, so {listing.unread} of them{" "}
        {plural(listing.unread, "was", "were")} not listed and a review or approval carrier may be missing here.{" "}
        {listing.removable.length > 0
          ? "These carrier files are of reviews that expired, were carried out, were refused or were replaced by a newer one, and can be removed:"
          : "Remove the carrier files of partitions and separations that are over; nothing removes them."}
      </p>
      {listing.removable.length > 0 ? (
        <ul aria-label="Carrier files to remove">
          {listing.removable.map((name) => (
            <li key={name}>
              <code>{name}</code>
            </li>
          ))}
        </ul>
      ) : null}
    </div>
  );
}

export function SelfUnlinkSection({ root }: { root: Root }) {
  const { state, broker, update } = root;
  const once = useOneAtATime();
  const act = (work: () => Promise<unknown>) => once(() => root.act(work, "self-unlink"));
  const status = state.selfUnlink;
  const typed = state.selfUnlinkConfirmation;

  // A space with no one else in it is an answer, not a failure: said as a
  // status, and only for that reason code; it answers the press, and goes
  // as the person moves on.
  const [alone, sayAlone] = usePressLine(root);
  const review = () =>
    act(async () => {
      sayAlone("");
      update({ selfUnlinkConfirmation: "" });
      if (!broker.reviewAccountSpaceSelfUnlink) {
        throw new Error(SEPARATION_UNAVAILABLE);
      }
      let reviewed: Answer;
      try {
        reviewed = await broker.reviewAccountSpaceSelfUnlink();
      } catch (failure) {
        if (hubRefusalCode(failure) === "account_space_not_shared") {
          sayAlone(NOTHING_TO_SEPARATE);
          return;
        }
        // The refusal carries the hub's raw answer, which the terminal already
        // shows; the page says what the refusal means. One the services did
        // not answer refused nothing.
        throw isHubRefusal(failure) && !passingFailure(failure) ? SEPARATION_REVIEW_REFUSED : failure;
      }
      update({ selfUnlink: reviewed });
    });

  // A failed or lost separation blocks a second one until a refresh has read
  // the native status again.
  const separate = () => {
    if (typed !== status.requiredConfirmation) {
      return;
    }
    return act(async () => {
      try {
        if (!broker.executeAccountSpaceSelfUnlink) {
          throw new Error(SEPARATION_UNAVAILABLE);
        }
        const answer = await broker.executeAccountSpaceSelfUnlink(typed);
        update({ selfUnlink: answer, selfUnlinkConfirmation: "" });
      } catch (failure) {
        update({
          selfUnlink: { state: "verification_pending", membershipCount: null, requiredConfirmation: null },
        });
        throw failure;
      }
      // The separation made the partition review of the space it left stale,
      // and a fresh one may have come in.
      await readCarriersAgain(root);
    });
  };

  return (
    <section className="panel" aria-labelledby="self-unlink-heading">
      <SectionTitle id="self-unlink-heading" eyebrow="ACCOUNT LIFECYCLE" heading="Separate this identity">
        Create a new one-member account view for this principal. Existing ownership, history, keys,
        recovery methods, and login methods do not move or transfer authority.
      </SectionTitle>
      {status.state === "idle" || status.state === "retry_allowed" ? (
        <>
          {status.state === "retry_allowed" ? (
            <p role="status">The prior operation was not committed. A fresh review is required.</p>
          ) : null}
          <button type="button" className="quiet" onClick={() => void review()}>
            Review identity separation
          </button>
          <StatusLine text={alone} />
        </>
      ) : null}
      {status.state === "reviewed" ? (
        <div className="import-review">
          <p>
            This identity will leave a connection containing {status.membershipCount} identities.
            The other identities remain together; no owned data is migrated.
          </p>
          <TypedConfirmation
            label="Account separation confirmation"
            phrase={status.requiredConfirmation}
            value={typed}
            onChange={(value) => update({ selfUnlinkConfirmation: value })}
          />
          <button
            type="button"
            className="reject"
            disabled={
              typeof status.requiredConfirmation !== "string" ||
              typed !== status.requiredConfirmation
            }
            onClick={() => void separate()}
          >
            Separate this identity
          </button>
        </div>
      ) : null}
      {status.state === "verification_pending" ? (
        <p role="status">
          The request may have completed. A second separation is blocked until Actor confirms the
          original operation; use Refresh to retry verification.
        </p>
      ) : null}
      {status.state === "completed" ? (
        <p role="status">
          Identity separation completed. Ownership and authority were not transferred. Refresh or
          authenticate again to load the independent account view.
        </p>
      ) : null}
      <ErrorLineAt root={root} at="self-unlink" />
    </section>
  );
}

export function PartitionSection({ root }: { root: Root }) {
  const { state, broker, update } = root;
  const once = useOneAtATime();
  // The approval's failure shows under its button, or, once a stale review is
  // dropped, where a fresh one is picked; any other at the section's end.
  const act = (work: () => Promise<unknown>, at = "partition") => once(() => root.act(work, at));
  const status = state.partition;
  const typed = state.partitionConfirmation;
  const listing = state.partitionCarriers;
  const reviews = listing.carriers.filter((name) => name.includes("-review-"));
  // This identity's own approval carrier is counted natively when it is
  // written; adding it again would only be refused as a duplicate.
  const ownConsent = typeof status.consentFile === "string" ? status.consentFile.split("/").pop() : undefined;
  const consents = listing.carriers.filter((name) => name.includes("-consent-") && name !== ownConsent);
  const groups: number[] = Array.isArray(status.groupCounts) ? status.groupCounts : [];

  const call = async (name: string, unavailable: string, ...args: unknown[]): Promise<Answer> => {
    const action = broker[name];
    const answer = action ? await action(...args) : undefined;
    if (answer === undefined || answer === null) {
      throw new Error(unavailable);
    }
    return answer;
  };

  const reloadCarriers = () => readCarriersAgain(root);
  // After a stale review the out-of-date line is what matters; a list that
  // cannot be read stays as it was, and the folder's refresh reads it again.
  const reloadCarriersBesideStale = () => reloadCarriers().catch(() => undefined);

  const importCarrier = (kind: "review" | "consent", fileName: string) =>
    act(async () => {
      const name =
        kind === "review"
          ? "importAccountSpacePartitionReviewFile"
          : "importAccountSpacePartitionConsentFile";
      update({ partition: await call(name, PARTITION_UNAVAILABLE, fileName) });
      // The native list offers only the approval carriers of the review now pending.
      if (kind === "review") {
        await reloadCarriers();
      }
    });

  const readStatusAgain = async () => {
    try {
      const answer = broker.accountSpacePartitionStatus ? await broker.accountSpacePartitionStatus() : null;
      if (answer) {
        update({ partition: answer, partitionConfirmation: "" });
      }
    } catch {
      // Still "verification_pending": a refresh reads the native state again.
    }
  };

  // The hub refuses a review made before the space last changed: it is
  // dropped here and natively, so it is no longer offered for approval.
  const dropStaleReview = async () => {
    let answer: Answer | null = null;
    try {
      answer = broker.cancelAccountSpacePartition ? await broker.cancelAccountSpacePartition() : null;
    } catch {
      // The sentence below says what matters; a refresh reads the native state again.
    }
    update({ partition: answer ?? IDLE_PARTITION, partitionConfirmation: "" });
  };

  const approve = () =>
    act(async () => {
      try {
        update({ partition: await call("approveAccountSpacePartition", APPROVAL_UNAVAILABLE) });
      } catch (failure) {
        if (hubRefusalCode(failure) !== "stale_review") {
          throw failure;
        }
        await dropStaleReview();
        await reloadCarriersBesideStale();
        throw PARTITION_REVIEW_STALE;
      }
      await reloadCarriers();
    }, "partition-approval");

  const execute = () => {
    if (typed !== status.requiredConfirmation || status.approvalCount !== status.requiredApprovalCount) {
      return;
    }
    return act(async () => {
      try {
        const answer = await call("executeAccountSpacePartition", PARTITION_UNAVAILABLE, typed);
        update({ partition: answer, partitionConfirmation: "" });
      } catch (failure) {
        update((previous) => ({ partition: { ...previous.partition, state: "verification_pending" } }));
        if (hubRefusalCode(failure) !== "stale_review") {
          throw failure;
        }
        // Refused before anything was carried out: the status read settles the
        // kept record with the hub, and a fresh review can be picked.
        await readStatusAgain();
        await reloadCarriersBesideStale();
        throw PARTITION_REVIEW_STALE;
      }
      // The native list no longer holds the review just carried out.
      await reloadCarriers();
    });
  };

  const cancel = () =>
    act(async () => {
      const answer = await call("cancelAccountSpacePartition", PARTITION_UNAVAILABLE);
      update({ partition: answer, partitionConfirmation: "" });
    });

  const statusLine: Record<string, string> = {
    verification_pending:
      "The response may have been interrupted. A second partition is blocked while Actor verifies the opaque operation reference.",
    retry_allowed: "The interrupted partition did not commit. Import a fresh review before trying again.",
    completed: "The connected view was partitioned atomically. Ownership and authority were not transferred.",
  };

  return (
    <section className="panel" aria-labelledby="partition-heading">
      <SectionTitle
        id="partition-heading"
        eyebrow="ADVANCED ACCOUNT LIFECYCLE"
        heading="Partition a connected view"
      >
        Review a complete grouping and collect fresh approval from every affected identity. Owned
        data, keys, authorship, recovery, payments, and authority do not move.
      </SectionTitle>
      <p className="warning">
        Historical correlations and copies already held by another participant are not erased. Use
        “Separate this identity” when only this identity should leave.
      </p>
      {statusLine[status.state] ? <p role="status">{statusLine[status.state]}</p> : null}
      <CarrierFolderFull listing={listing} />
      {status.state === "idle" || status.state === "retry_allowed" || status.state === "completed" ? (
        <div className="import-review">
          <p>
            Place a short-lived <code>corvanthel-account-partition-review-….json</code> carrier in{" "}
            <code>Corvanthel Account Space Carriers</code>. Native Corvanthel validates the Actor
            realm and canonical digests; the webview receives counts only.
          </p>
          {reviews.length === 0 ? (
            <p>No review carrier is available.</p>
          ) : (
            reviews.map((name) => (
              <button
                key={name}
                type="button"
                className="quiet"
                onClick={() => void importCarrier("review", name)}
              >
                Review partition carrier {carrierLabel(name)}
              </button>
            ))
          )}
          <button type="button" className="quiet" onClick={root.refreshQuietly}>
            Refresh carrier folder
          </button>
          <ErrorLineAt root={root} at="partition-approval" />
        </div>
      ) : null}
      {status.state === "reviewed" ? (
        <div className="import-review">
          <p>
            Reviewed result: {status.membershipCount} identities in {groups.length} groups.
          </p>
          <ol aria-label="Partition group sizes">
            {groups.map((size, index) => (
              <li key={index}>
                Group {index + 1}: {size} {plural(size, "identity", "identities")}
              </li>
            ))}
          </ol>
          <p>
            Approvals collected: {status.approvalCount} of {status.requiredApprovalCount}. Review
            expires {instantText(status.expiresAt)}.
          </p>
          <button type="button" className="approve" onClick={() => void approve()}>
            Approve this exact grouping
          </button>
          <ErrorLineAt root={root} at="partition-approval" />
          {status.consentFile ? (
            <p role="status">
              This identity’s approval carrier was written to <code>{status.consentFile}</code>.
              Transfer that file to the initiating Corvanthel app. {OWN_APPROVAL_COUNTED}
            </p>
          ) : null}
          {consents.map((name) => (
            <button
              key={name}
              type="button"
              className="quiet"
              onClick={() => void importCarrier("consent", name)}
            >
              Add approval carrier {carrierLabel(name)}
            </button>
          ))}
          <TypedConfirmation
            label="Account Space partition confirmation"
            phrase={status.requiredConfirmation}
            after=" only after the counts and every approval match."
            value={typed}
            onChange={(value) => update({ partitionConfirmation: value })}
          />
          <button
            type="button"
            className="reject"
            disabled={
              typeof status.requiredConfirmation !== "string" ||
              typed !== status.requiredConfirmation ||
              status.approvalCount !== status.requiredApprovalCount
            }
            onClick={() => void execute()}
          >
            Partition connected view
          </button>
          <button type="button" className="quiet" onClick={() => void cancel()}>
            Cancel partition review
          </button>
        </div>
      ) : null}
      <ErrorLineAt root={root} at="partition" />
    </section>
  );
}
