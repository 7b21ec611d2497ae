import { describe, expect, it } from "vitest";
import {
  checkContactPointAnswer,
  checkContactPointRequest,
  checkContactPointVerification,
  isContactPointChangeReview,
  isContactPointReceipt,
  isContactScope,
} from "./contactPointChecks";
import { changed, DELETE, digestRef, hex } from "./testing/fixtures";
import { INVALID_NATIVE_DATA } from "./validation";

const publicKey = `${"A".repeat(43)}=`;
const signature = `${"B".repeat(86)}==`;
const scope = { contextId: null, kind: "public", runtimeFamilyId: "family-1", runtimeNetworkLaneId: "lane-1" };
const point = { actorRef: "actor:1", baseUrl: "https://contact.example.org", pointId: "point-1", publicKey };
const set = {
  anchorRef: digestRef("1"),
  authorityEpoch: 3,
  contractFamily: "corvanthel-contact-point-set",
  contractVersion: "1",
  digest: digestRef("2"),
  expiresAt: 1800000000,
  issuedAt: 1700000000,
  points: [point],
  previousDigest: null,
  revision: 4,
  scope,
  signature,
  subjectId: "subject-1",
};
const item = { disabled: false, set };

describe("isContactScope", () => {
  it.each([
    ["public with null context", scope, true],
    ["context with an id", { ...scope, kind: "context", contextId: "ctx-1" }, true],
    ["relationship with an id", { ...scope, kind: "relationship", contextId: "rel-1" }, true],
    ["public with a context id", { ...scope, contextId: "ctx-1" }, false],
    ["context with null context", { ...scope, kind: "context" }, false],
    ["unknown kind", { ...scope, kind: "private" }, false],
    ["without contextId", changed(scope, "contextId", DELETE), false],
  ])("%s", (_name, value, expected) => {
    expect(isContactScope(value)).toBe(expected);
  });
});

describe("checkContactPointRequest", () => {
  const enroll = { action: "prepare_enroll", expiresAt: 1800000000, points: [point], scope, subjectId: "subject-1" };
  const apply = {
    action: "apply",
    confirmation: "APPROVE PUBLIC CONTACT POINT CHANGE",
    displayedReviewDigest: digestRef("3"),
    operationId: "op-1",
  };

  it.each([
    ["list", { action: "list" }],
    ["read", { action: "read", scope, subjectId: "subject-1" }],
    ["prepare_enroll", enroll],
    ["prepare_revoke", { action: "prepare_revoke", scope, subjectId: "subject-1" }],
    ["apply", apply],
    ["apply with the rehome phrase", { ...apply, confirmation: "REHOME PUBLIC CONTACT POINT CONTROLLER" }],
    ["apply with the revoke phrase", { ...apply, confirmation: "PERMANENTLY REVOKE PUBLIC CONTACT POINTS" }],
    ["cancel", { action: "cancel", operationId: "op-1" }],
    ["discard_retained", { action: "discard_retained", confirmation: "SET ASIDE UNREADABLE CONTACT OPERATION" }],
  ])("accepts %s", (_name, request) => {
    expect(checkContactPointRequest(request)).toBe(request);
  });

  it.each([
    ["9 points", { ...enroll, points: Array(9).fill(point) }],
    ["no points", { ...enroll, points: [] }],
    ["a key of 44 Base64 characters", { ...enroll, points: [{ ...point, publicKey: `${"A".repeat(44)}=` }] }],
    ["a .local base URL", { ...enroll, points: [{ ...point, baseUrl: "https://contact.local" }] }],
    ["a point id of 129 units", { ...enroll, points: [{ ...point, pointId: "p".repeat(129) }] }],
    ["a point without key", { ...enroll, points: [changed(point, "publicKey", DELETE)] }],
    ["a fractional expiry", { ...enroll, expiresAt: 1.5 }],
    ["apply in lower case", { ...apply, confirmation: apply.confirmation.toLowerCase() }],
    ["apply with a bare digest", { ...apply, displayedReviewDigest: hex("3") }],
    ["a subject with a slash", { action: "read", scope, subjectId: "a/b" }],
    ["list with an extra key", { action: "list", scope }],
    ["an unknown action", { action: "purge" }],
    ["a set-aside phrase in lower case", { action: "discard_retained", confirmation: "set aside unreadable contact operation" }],
    ["a set-aside with another phrase", { action: "discard_retained", confirmation: apply.confirmation }],
    ["an inherited action name", { action: "constructor" }],
  ])("refuses %s", (_name, request) => {
    expect(() => checkContactPointRequest(request)).toThrow(INVALID_NATIVE_DATA);
  });
});

const enrollReview = {
  effect: "Publishes one contact point.",
  expiresAt: 1800000000,
  operation: "enroll",
  points: [changed(point, "publicKey", DELETE)],
  principalId: "principal-1",
  revision: 1,
  risk: "high",
  scope,
  setDigest: digestRef("4"),
  subjectId: "subject-1",
};
const revokeReview = {
  currentRevision: 4,
  currentSetDigest: digestRef("2"),
  effect: "Revokes every contact point.",
  operation: "revoke",
  principalId: "principal-1",
  risk: "high",
  scope,
  subjectId: "subject-1",
};

describe("isContactPointChangeReview", () => {
  it.each([
    ["enroll", enrollReview, true],
    ["revoke", revokeReview, true],
    ["advance", { ...enrollReview, operation: "advance", currentRevision: 4, currentSetDigest: digestRef("2") }, true],
    ["revoke carrying points", { ...revokeReview, points: enrollReview.points }, false],
    ["enroll carrying currentRevision", { ...enrollReview, currentRevision: 4 }, false],
    ["enroll with keyed points", { ...enrollReview, points: [point] }, false],
    ["risk low", { ...enrollReview, risk: "low" }, false],
    ["an empty effect", { ...enrollReview, effect: "" }, false],
    ["an effect of 2049 characters", { ...enrollReview, effect: "e".repeat(2049) }, false],
  ])("%s", (_name, review, expected) => {
    expect(isContactPointChangeReview(review)).toBe(expected);
  });
});

const receipt = {
  appliedAt: 1700000100,
  contract: "corvanthel.actor.contact-point-mutation-receipt.v1",
  disabled: false,
  intentHash: hex("5"),
  intentId: "intent-1",
  operation: "enroll",
  principalId: "principal-1",
  requestDigest: digestRef("6"),
  resultingRevision: 5,
  resultingSetDigest: digestRef("7"),
  subjectId: "subject-1",
};

describe("checkContactPointAnswer", () => {
  const pending = { intentExpiresAt: "2025-01-01T00:00:00Z", operation: "advance", operationId: "op-1", reviewDigest: digestRef("8") };
  const review = {
    approvalAvailable: true,
    approvalBlocker: null,
    intentExpiresAt: "2025-01-01T00:00:00Z",
    operationId: "op-1",
    review: enrollReview,
    reviewDigest: digestRef("9"),
    state: "review",
  };

  it.each([
    ["records", { items: [item], pending, state: "records" }],
    ["records without pending", { items: [], pending: null, state: "records" }],
    ["record", { item, state: "record" }],
    ["review", review],
    ["review with the signer blocker", { ...review, approvalAvailable: false, approvalBlocker: "typed_contact_intent_signer_unavailable" }],
    ["applied", { receipt, state: "applied" }],
    ["cancelled", { operationId: "op-1", state: "cancelled" }],
    ["discarded", { count: 2, state: "discarded" }],
  ])("accepts %s", (_name, answer) => {
    expect(checkContactPointAnswer(answer)).toBe(answer);
  });

  it.each([
    ["65 items", { items: Array(65).fill(item), pending: null, state: "records" }],
    ["a pending expiry of 65 characters", { items: [], pending: { ...pending, intentExpiresAt: "x".repeat(65) }, state: "records" }],
    ["a review unavailable without blocker", { ...review, approvalAvailable: false }],
    ["a review available with a blocker", { ...review, approvalBlocker: "typed_contact_intent_signer_unavailable" }],
    ["a receipt whose intent hash carries the prefix", { receipt: { ...receipt, intentHash: digestRef("5") }, state: "applied" }],
    ["a receipt with another contract", { receipt: { ...receipt, contract: "v2" }, state: "applied" }],
    ["a set with an unsigned signature", { item: changed(item, "set.signature", "x"), state: "record" }],
    ["a set of contract version 1 as a number", { item: changed(item, "set.contractVersion", 1), state: "record" }],
    ["a set revision beyond safe integers", { item: changed(item, "set.revision", 2 ** 53), state: "record" }],
    ["an unknown state", { state: "done" }],
    ["nothing discarded", { count: 0, state: "discarded" }],
    ["a discard count as text", { count: "1", state: "discarded" }],
    ["a state that is not text", { state: 1 }],
  ])("refuses %s", (_name, answer) => {
    expect(() => checkContactPointAnswer(answer)).toThrow(INVALID_NATIVE_DATA);
  });

  it("isContactPointReceipt is a predicate", () => {
    expect(isContactPointReceipt(receipt)).toBe(true);
    expect(isContactPointReceipt(null)).toBe(false);
  });
});

describe("checkContactPointVerification", () => {
  const request = { action: "verification_material", scope, subjectId: "subject-1" };
  const answer = { controllerPublicKey: publicKey, item, state: "verification" };

  it("accepts material of the asked subject and scope", () => {
    expect(checkContactPointVerification(answer, request)).toBe(answer);
  });

  it.each([
    ["another subject", changed(answer, "item.set.subjectId", "subject-2")],
    ["a disabled set", changed(answer, "item.disabled", true)],
    ["a wrong state", changed(answer, "state", "record")],
    ["a malformed controller key", changed(answer, "controllerPublicKey", "key")],
  ])("refuses %s", (_name, bad) => {
    expect(() => checkContactPointVerification(bad, request)).toThrow(INVALID_NATIVE_DATA);
  });

  it("refuses a scope whose contextId differs although the set item is valid", () => {
    const contextScope = { ...scope, kind: "context", contextId: "ctx-1" };
    const asked = { ...request, scope: contextScope };
    const good = changed(answer, "item.set.scope", contextScope);
    expect(checkContactPointVerification(good, asked)).toBe(good);
    const other = changed(answer, "item.set.scope", { ...contextScope, contextId: "ctx-2" });
    expect(() => checkContactPointVerification(other, asked)).toThrow(INVALID_NATIVE_DATA);
  });
});
