// The main screen once the account is connected and a Persona is ready: a
// side bar with six destinations and one column of sections.

import { useState } from "react";
import type { Root } from "./model";
import { DESTINATIONS } from "./model";
import appIcon from "./assets/app-icon.svg";
import { ActorTakeoverPanel } from "./panels/ActorTakeoverPanel";
import { CredentialWitnessPanel } from "./panels/CredentialWitnessPanel";
import { DesktopRecoveryCenter } from "./panels/DesktopRecoveryCenter";
import { DeviceTransferPanel } from "./panels/DeviceTransferPanel";
import { NativeCoverageCard } from "./panels/NativeCoverageCard";
import { PortableKeyManager } from "./panels/PortableKeyManager";
import { ProtectedEnrollmentPanel } from "./panels/ProtectedEnrollmentPanel";
import { PublicContactPointsPanel } from "./panels/PublicContactPointsPanel";
import { ReplicaPairingPanel } from "./panels/ReplicaPairingPanel";
import { ReplicaPreparationPanel } from "./panels/ReplicaPreparationPanel";
import { TransitionRecoveryPanel } from "./panels/TransitionRecoveryPanel";
import { PartitionSection, SelfUnlinkSection } from "./sections/AccountSpace";
import {
  DeviceAccountAccess,
  PendingApprovals,
  SignerBanner,
  WebSigninReview,
} from "./sections/Approvals";
import { PrivateFileRecipient, PrivateFileReview } from "./sections/PrivateFiles";
import { DeviceAccessClosure, SecurityReadiness } from "./sections/Readiness";
import { AddAnotherDevice, SignInRecommendation, WaysToSignIn } from "./sections/SignIn";
import { StartFreshSection } from "./sections/StartFresh";
import { type ViewNotice, ViewNotices, withdrawn } from "./sections/ViewNotices";

// The page's own error line (a reload's, with no section of its own) stands
// among the notices at the top of the view.
const PAGE_ERROR = "page-error";

const MARKS: Readonly<Record<string, string>> = {
  Home: "⌂",
  Lantrove: "◈",
  Activity: "↻",
  Apps: "▦",
  Recovery: "+",
  Settings: "⚙",
};

// The page header: Recovery names itself; every other destination shows the
// approvals that lead its column.
const HEADERS: Readonly<Record<string, readonly [string, string]>> = {
  Recovery: ["BACKUP AND RECOVERY", "Recovery"],
};
const APPROVALS_HEADER = ["LANTROVE", "Approvals"] as const;

export function ProductShell({ root }: { root: Root }) {
  const { state, update, badgeCount, refreshQuietly } = root;
  // Another destination is moving on: what the last one said goes with it.
  const select = (destination: string) => {
    if (destination !== state.destination) {
      root.moveOn({ destination });
    }
  };
  const accountKey = String(state.signerStatus?.deviceAccountId ?? "");
  const sessionKey = state.sessionKey;
  const recoveryPanels =
    state.destination === "Recovery" &&
    state.loaded &&
    state.connection?.state === "connected" &&
    root.signerReady &&
    state.signerStatus !== null &&
    !state.selectingAccount;
  // The key panels reload only the inventory after a change, not the whole state.
  const reloadKeys = async () => {
    const keys = await root.broker.portableKeyInventory?.();
    update({ portableKeys: Array.isArray(keys) ? keys : [] });
  };
  // Panels bound to one account start afresh on a change of account; a refresh
  // keeps them, with what a person typed, and they re-read their own state.
  const scopeKey = JSON.stringify([accountKey, sessionKey]);
  const refreshKey = state.refreshCount;
  const scoped = { broker: root.broker, accountKey, sessionKey };
  // The account whose replica journals are known to exist; pairing waits for them.
  const [journalsFor, setJournalsFor] = useState<string | null>(null);
  const [eyebrow, title] = HEADERS[state.destination] ?? APPROVALS_HEADER;
  const identity =
    state.signerStatus?.deviceAccountId ?? state.connection?.accountLabel ?? "Checking connection";
  const notices: ViewNotice[] = [
    ...(state.errorAt === "" && state.error ? [{ key: PAGE_ERROR, text: state.error, tone: "alert" as const }] : []),
    ...state.viewNotices,
  ];
  const dismiss = (key: string) =>
    update(key === PAGE_ERROR ? { error: "" } : (previous) => ({ viewNotices: withdrawn(previous.viewNotices, key) }));

  return (
    <div className="shell" data-testid="corvanthel-product-shell">
      <aside className="sidebar">
        <div className="brand">
          <img src={appIcon} alt="" />
          <div>
            <strong>Corvanthel</strong>
            <span>Your digital life</span>
          </div>
        </div>
        <nav aria-label="Corvanthel">
          {DESTINATIONS.map((destination) => (
            <button
              key={destination}
              type="button"
              className={destination === state.destination ? "active" : undefined}
              aria-current={destination === state.destination ? "page" : undefined}
              onClick={() => select(destination)}
            >
              <span className="nav-mark" aria-hidden="true">
                {MARKS[destination]}
              </span>
              <span className="nav-name">{destination}</span>
              {destination === "Lantrove" && badgeCount > 0 ? (
                <span className="bubble" aria-label={`${badgeCount} pending actions`}>
                  {badgeCount}
                </span>
              ) : null}
            </button>
          ))}
        </nav>
        <div className="identity">
          <span className="monogram" aria-hidden="true">
            CV
          </span>
          <div>
            <strong>Device account</strong>
            <span>{identity}</span>
          </div>
        </div>
      </aside>
      <main className="main">
        <header>
          <div>
            <p className="eyebrow">{eyebrow}</p>
            <h1>{title}</h1>
          </div>
          <button type="button" className="quiet" onClick={refreshQuietly}>
            Refresh
          </button>
        </header>
        <ViewNotices notices={notices} onDismiss={dismiss} />
        {state.notice ? (
          <p className="notice" role="status">
            {state.notice}
          </p>
        ) : null}
        {state.destination === "Lantrove" ? (
          <section className="onboarding lantrove-tasks" aria-labelledby="tasks-heading">
            <p className="eyebrow">LANTROVE TASKS</p>
            <h2 id="tasks-heading">Where would you like to go?</h2>
            <p>
              Account access lives in Apps and Settings. Trusted devices and account alignment live
              in this Lantrove center. Keys stay in Lantrove; encrypted backup and restore live in
              Recovery.
            </p>
            <div className="actions">
              <button type="button" className="quiet" onClick={() => select("Apps")}>
                Account access · Apps
              </button>
              <button type="button" className="quiet" onClick={() => select("Settings")}>
                Your devices · Settings
              </button>
              <button type="button" className="quiet" onClick={() => select("Recovery")}>
                Backup and recovery · Recovery
              </button>
            </div>
            <p>
              Account-link QR codes connect an account and never contain private keys. Local
              encrypted backups are separate from reviewed key transfers, which use one-use QR codes
              for authenticated encrypted data. Device-bound or hardware-protected keys may not be
              copyable; transfer QR codes never expose raw private keys.
            </p>
          </section>
        ) : null}
        <PrivateFileReview root={root} />
        <WebSigninReview root={root} />
        <AddAnotherDevice root={root} />
        <SignInRecommendation root={root} />
        <WaysToSignIn root={root} />
        <NativeCoverageCard />
        <DeviceAccessClosure root={root} />
        <SecurityReadiness root={root} />
        <SelfUnlinkSection root={root} />
        <PartitionSection root={root} />
        <StartFreshSection root={root} />
        <PrivateFileRecipient root={root} />
        <PortableKeyManager
          broker={root.broker}
          keys={state.portableKeys}
          onChanged={reloadKeys}
        />
        {recoveryPanels ? (
          <>
            <ReplicaPreparationPanel
              key={`preparation ${scopeKey}`}
              {...scoped}
              onJournalsReady={() => setJournalsFor(accountKey)}
            />
            <ReplicaPairingPanel
              key={`pairing ${scopeKey}`}
              {...scoped}
              journalsReady={journalsFor === accountKey}
            />
            <PublicContactPointsPanel key={`contact points ${scopeKey}`} {...scoped} refreshKey={refreshKey} />
            <CredentialWitnessPanel key={`witness ${scopeKey}`} {...scoped} />
            <ProtectedEnrollmentPanel broker={root.broker} sessionKey={sessionKey} refreshKey={refreshKey} />
            <TransitionRecoveryPanel broker={root.broker} refreshKey={refreshKey} />
            <ActorTakeoverPanel broker={root.broker} sessionKey={sessionKey} refreshKey={refreshKey} />
          </>
        ) : null}
        <DesktopRecoveryCenter root={root} />
        <DeviceTransferPanel
          broker={root.broker}
          portableKeys={state.portableKeys}
          onInventoryRefresh={reloadKeys}
        />
        <SignerBanner root={root} />
        <PendingApprovals root={root} />
        <DeviceAccountAccess root={root} />
      </main>
    </div>
  );
}
