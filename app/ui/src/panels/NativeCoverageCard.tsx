// How far this installation covers the native host capabilities, from a
// descriptor built into the page; it calls nothing.

import { spaced } from "../display";

export interface CapabilityGroup {
  capabilityId: string;
  label: string;
  status: string;
  requiredForExtensionRetirement: boolean;
  nativeSurface: string;
  userAction: string;
}

export interface CoverageDescriptor {
  implementationName: string;
  strategicPrimaryHost: boolean;
  advertisedProductionHost: boolean;
  blockerRefs: string[];
  capabilityGroups: CapabilityGroup[];
}

export const requiredCapabilityIds = [
  "local_encrypted_vault",
  "portable_key_replication",
  "continuity_backup_restore",
  "runtime_broker_signin",
  "native_web_signin",
  "independent_host_activation",
] as const;

const group = (
  capabilityId: string,
  label: string,
  nativeSurface: string,
  userAction: string,
): CapabilityGroup => ({
  capabilityId,
  label,
  status: "source_complete",
  requiredForExtensionRetirement: true,
  nativeSurface,
  userAction,
});

export const nativeCoverageDescriptor: CoverageDescriptor = {
  implementationName: "Corvanthel for Desktop",
  strategicPrimaryHost: true,
  advertisedProductionHost: false,
  blockerRefs: [
    "macos_windows_linux_custody_evidence",
    "windows_current_user_sensitive_custody_disabled",
  ],
  capabilityGroups: [
    group(
      "local_encrypted_vault",
      "OS-credential Lantrove signer",
      "desktop_primary",
      "Protect this desktop with the OS credential store.",
    ),
    group(
      "portable_key_replication",
      "Portable-key import, export, and merge-only transfer",
      "shared_native",
      "Use the recipient-bound two-code ceremony on supported hosts. Windows current-user key transfer remains disabled; installed per-OS evidence is still required.",
    ),
    group(
      "continuity_backup_restore",
      "Continuity, Backup, and restore",
      "desktop_primary",
      "Use desktop for full local/offline backup review; phones use guided recovery.",
    ),
    group(
      "runtime_broker_signin",
      "Runtime approvals and Palavorin sign-in",
      "runtime_broker",
      "Approve exact Actor-issued requests for installed runtime apps.",
    ),
    group(
      "native_web_signin",
      "Sign in to a website with native Corvanthel",
      "shared_native",
      "Approve an origin-bound, one-use website request in native Corvanthel. Installed certification is tracked separately.",
    ),
    group(
      "independent_host_activation",
      "Activate Lantrove without another trusted host",
      "desktop_primary",
      "Use protected local approval to activate this fresh principal without requiring an external identity or another host.",
    ),
  ],
};

export function isProductionReadyHost(descriptor: CoverageDescriptor): boolean {
  const groups = descriptor.capabilityGroups;
  const ids = new Set(groups.map((entry) => entry.capabilityId));
  return (
    descriptor.strategicPrimaryHost &&
    descriptor.advertisedProductionHost &&
    descriptor.blockerRefs.length === 0 &&
    ids.size === groups.length &&
    requiredCapabilityIds.every((id) =>
      groups.some(
        (entry) =>
          entry.capabilityId === id && entry.requiredForExtensionRetirement && entry.status === "verified",
      ),
    ) &&
    groups.every((entry) => !entry.requiredForExtensionRetirement || entry.status === "verified")
  );
}

export function NativeCoverageCard({
  descriptor = nativeCoverageDescriptor,
}: {
  descriptor?: CoverageDescriptor;
}) {
  const ready = isProductionReadyHost(descriptor);
  const missing = descriptor.capabilityGroups.filter(
    (entry) => entry.requiredForExtensionRetirement && entry.status !== "verified",
  ).length;
  return (
    <section className="trust parity" aria-labelledby="native-coverage-heading">
      <span className="trust-mark" aria-hidden="true">
        {ready ? "✓" : "!"}
      </span>
      <div>
        <p className="eyebrow">NATIVE LANTROVE COVERAGE</p>
        <h3 id="native-coverage-heading">
          {descriptor.implementationName}
          {ready
            ? " is production-ready as a native Lantrove host."
            : " is being built as the primary Lantrove host."}
        </h3>
        <p>
          {ready
            ? "All required custody, recovery, and broker capabilities are verified."
            : `${missing} native Lantrove area(s) still need verified production evidence.`}
        </p>
        <ul className="parity-list">
          {descriptor.capabilityGroups.map((entry) => (
            <li key={entry.capabilityId}>
              <div>
                <strong>{entry.label}</strong>
                <small>{entry.userAction}</small>
              </div>
              <span className={`parity-status ${entry.status}`}>{spaced(entry.status)}</span>
              <span className="parity-surface">{spaced(entry.nativeSurface)}</span>
            </li>
          ))}
        </ul>
        {descriptor.blockerRefs.length > 0 ? (
          <p className="fineprint">Still needed: {descriptor.blockerRefs.map(spaced).join(", ")}.</p>
        ) : null}
        <p className="fineprint">
          Installed-device evidence is tracked separately from source-complete native custody,
          recovery, restore, and broker capabilities.
        </p>
      </div>
    </section>
  );
}
