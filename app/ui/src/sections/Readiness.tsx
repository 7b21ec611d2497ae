// Read-only reports: access closure after a device left, and each owner's
// latest signed evidence. Missing evidence is never read as "holds nothing".

import type { Answer, Root } from "../model";
import { instantText, spaced } from "../display";
import { SectionTitle } from "./parts";

const words = (list: unknown): string[] => (Array.isArray(list) ? list.map(spaced) : []);

export function DeviceAccessClosure({ root }: { root: Root }) {
  const entries = root.state.closureOperations;
  if (entries.length === 0) {
    return null;
  }
  return (
    <section className="panel" aria-labelledby="closure-heading">
      <SectionTitle
        id="closure-heading"
        eyebrow="DEVICE DEPARTURE"
        heading="Device access closure"
        count={entries.length}
      >
        Account membership and effective access closure are separate. These status entries expose
        no device or identity identifiers.
      </SectionTitle>
      {entries.map((entry: Answer, index: number) => (
        <article key={index}>
          <div className="details">
            <h3>{spaced(entry.accessClosureStatus)}</h3>
            <p>
              Vidudovu is {spaced(entry.vidudovuStatus)}. Updated {instantText(entry.updatedAt)}.
            </p>
            {(Array.isArray(entry.ownerClosure) ? entry.ownerClosure : []).map(
              (owner: Answer, ownerIndex: number) => {
                const exposure = words(owner.residualExposureCategories);
                return (
                  <div key={ownerIndex}>
                    <p className={owner.status === "needs_intervention" ? "warning" : undefined}>
                      {spaced(owner.ownerFamily)} · {spaced(owner.ownerLane)}: {spaced(owner.status)}.
                    </p>
                    {exposure.length > 0 ? (
                      <p className="warning">Owner-reported residual exposure: {exposure.join(", ")}.</p>
                    ) : null}
                  </div>
                );
              },
            )}
            {words(entry.requiredFollowUp).length > 0 ? (
              <p className="warning">Still required: {words(entry.requiredFollowUp).join(", ")}.</p>
            ) : null}
          </div>
        </article>
      ))}
    </section>
  );
}

export function SecurityReadiness({ root }: { root: Root }) {
  const inventory = root.state.securityInventory;
  const items: Answer[] = Array.isArray(inventory?.items) ? inventory.items : [];
  return (
    <section className="panel" aria-labelledby="readiness-heading">
      <SectionTitle
        id="readiness-heading"
        eyebrow="SECURITY READINESS"
        heading="Security dependency readiness"
        count={inventory ? items.length : undefined}
      >
        Latest signed evidence from each configured data or security owner. Missing or expired
        evidence is unavailable, never evidence that an owner is empty.
      </SectionTitle>
      {inventory ? (
        <>
          {inventory.allOwnersFreshComplete === true ? (
            <p>Every configured owner supplied a fresh complete snapshot.</p>
          ) : (
            <p className="warning">One or more owners still need fresh complete evidence.</p>
          )}
          {items.map((item, index) => (
            <article key={index}>
              <div className="details">
                <h3>
                  {spaced(item.ownerFamily)} · {spaced(item.ownerLane)}
                </h3>
                <p className={item.evidenceStatus === "fresh_complete" ? undefined : "warning"}>
                  {spaced(item.evidenceStatus)}
                </p>
                {words(item.categories).length > 0 ? (
                  <p>Reported: {words(item.categories).join(", ")}.</p>
                ) : null}
                <p>
                  Credentials: {String(item.activeCredentialCardinality)}. Sessions:{" "}
                  {String(item.activeSessionCardinality)}.
                </p>
              </div>
            </article>
          ))}
        </>
      ) : (
        <p className="warning">Owner evidence could not be verified. No dependency is treated as absent.</p>
      )}
    </section>
  );
}
