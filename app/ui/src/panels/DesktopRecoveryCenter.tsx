// Encrypted, passphrase-protected backup files of every portable key, and a
// merge-only restore that never overwrites private material already present.
// Its fields live in the root so that they outlast a refresh.

import type { Answer, BackupState, Root } from "../model";
import { instantText, spaced } from "../display";
import { ErrorLineAt, SectionTitle, TypedConfirmation } from "../sections/parts";

export const MIN_PASSPHRASE = 12;

export const RECOVERY_OPTIONS = [
  {
    id: "local-offline-backup",
    title: "Local offline backup",
    status: "available",
    surface: "Desktop primary",
    detail:
      "Save a passphrase-derived AES-256-GCM envelope from this desktop. Plaintext bundle files are rejected, and the passphrase must be stored separately.",
  },
  {
    id: "native-key-transfer",
    title: "Encrypted transfer between Lantrove hosts",
    status: "available",
    surface: "Shared native",
    detail:
      "Transfer uses a recipient-bound invitation, Actor-authorized source, signed encrypted envelope, final code, merge-only import, and one-use receipt. Plaintext and carrier-only paths remain blocked. Windows current-user custody is not enabled.",
  },
  {
    id: "continuity-restore",
    title: "Continuity and Backup restore",
    status: "partial",
    surface: "Desktop primary",
    detail:
      "Restore materialization is covered in Vindmoor, but the production desktop restore flow still needs cross-OS custody evidence.",
  },
  {
    id: "runtime-broker",
    title: "Runtime recovery handoff",
    status: "source_complete",
    surface: "Runtime broker",
    detail:
      "Palavorin and future runtime apps receive actor-owned result references, not Lantrove key material.",
  },
] as const;

const list = (value: unknown): unknown[] => (Array.isArray(value) ? value : []);

export function DesktopRecoveryCenter({ root }: { root: Root }) {
  const { state, broker, update, act } = root;
  const backup = state.backup;
  const keys = state.portableKeys;
  const set = (patch: Partial<BackupState>) =>
    update((previous) => ({ backup: { ...previous.backup, ...patch } }));

  const exportEnabled =
    keys.length > 0 &&
    backup.highRisk &&
    backup.passphrase.length >= MIN_PASSPHRASE &&
    backup.passphraseConfirmation === backup.passphrase;

  const exportBackup = () => {
    set({ exportReceipt: null });
    return act(async () => {
      const action = broker.portableKeyExportBackupFile;
      if (!action) {
        throw new Error("Native Lantrove local backup is unavailable");
      }
      if (backup.passphrase !== backup.passphraseConfirmation) {
        throw new Error("Backup passphrases do not match");
      }
      const keyRefs = keys.map((key) => key.keyRef);
      const receipt = await action(keyRefs, false, backup.highRisk, backup.passphrase);
      set({
        exportReceipt: (receipt as Answer | null) ?? {},
        passphrase: "",
        passphraseConfirmation: "",
        highRisk: false,
      });
      const files = broker.portableKeyListBackupFiles ? await broker.portableKeyListBackupFiles() : [];
      update({ backupFiles: list(files) as typeof state.backupFiles });
    }, "backup-export");
  };

  const previewRestore = (bundleId: unknown) => {
    set({ preview: null, importReceipt: null, restorePhrase: "", effectsReviewed: false });
    return act(async () => {
      const action = broker.portableKeyBackupFileImportPreview;
      if (!action) {
        throw new Error("Native Lantrove backup restore preview is unavailable");
      }
      const preview = await action(bundleId, backup.restorePassphrase);
      set({ preview: preview as BackupState["preview"] });
    }, "backup-restore");
  };

  const restore = () => {
    set({ importReceipt: null });
    return act(async () => {
      const action = broker.portableKeyImportBackupFile;
      const preview = backup.preview;
      if (!action || !preview) {
        throw new Error("Preview a local backup before restoring it");
      }
      const receipt = await action(
        preview.bundleId,
        backup.restorePassphrase,
        preview.descriptor,
        preview.comparisonHash,
        backup.effectsReviewed ? list(preview.requiredAcknowledgements) : [],
        backup.restorePhrase,
      );
      set({
        importReceipt: (receipt as Answer | null) ?? {},
        preview: null,
        restorePhrase: "",
        effectsReviewed: false,
        restorePassphrase: "",
      });
      const inventory = broker.portableKeyInventory ? await broker.portableKeyInventory() : [];
      update({ portableKeys: list(inventory) as typeof state.portableKeys });
    }, "backup-restore");
  };

  const exported = backup.exportReceipt;
  const restored = backup.importReceipt;
  const preview = backup.preview;
  const summary = (preview?.summary ?? {}) as Record<string, unknown>;

  return (
    <section className="recovery-center" aria-labelledby="desktop-recovery-title">
      <SectionTitle id="desktop-recovery-title" eyebrow="DESKTOP RECOVERY CENTER" heading="Local backup and restore control" count={keys.length}>
          Desktop is the right place for full local/offline backup review. Phones still support guided key transfer and recovery, but this larger surface owns the power-user file-oriented flow.
        </SectionTitle>
      <div className="recovery-task-grid">
        {RECOVERY_OPTIONS.map((option) => (
          <div className="recovery-task" key={option.id}>
            <p className="eyebrow">{option.surface}</p>
            <h3>{option.title}</h3>
            <span className={`parity-status ${option.status}`}>{spaced(option.status)}</span>
            <p>{option.detail}</p>
            {option.id === "local-offline-backup" ? (
              <>
                <label>
                  Backup passphrase
                  <input
                    type="password"
                    autoComplete="new-password"
                    value={backup.passphrase}
                    onChange={(event) => set({ passphrase: event.target.value })}
                  />
                </label>
                <label>
                  Confirm backup passphrase
                  <input
                    type="password"
                    autoComplete="new-password"
                    value={backup.passphraseConfirmation}
                    onChange={(event) => set({ passphraseConfirmation: event.target.value })}
                  />
                </label>
                <small>
                  Use at least 12 characters. Store this passphrase separately from the encrypted
                  backup file.
                </small>
                <label className="check">
                  <input
                    type="checkbox"
                    checked={backup.highRisk}
                    onChange={(event) => set({ highRisk: event.target.checked })}
                  />
                  I understand this creates an encrypted user-held backup that contains selected
                  private key material.
                </label>
                <button type="button" className="approve" disabled={!exportEnabled} onClick={exportBackup}>
                  Create encrypted local backup bundle
                </button>
                {exported ? (
                  <small role="status">{`Saved ${String(exported.keyCount)} key(s) to ${String(exported.filePath)}.`}</small>
                ) : null}
                <ErrorLineAt root={root} at="backup-export" />
              </>
            ) : null}
            {option.id === "continuity-restore" ? (
              <div className="backup-list">
                <label>
                  Backup passphrase to restore
                  <input
                    type="password"
                    autoComplete="current-password"
                    value={backup.restorePassphrase}
                    onChange={(event) => set({ restorePassphrase: event.target.value })}
                  />
                </label>
                {state.backupFiles.length === 0 ? <small>No local backup files found yet.</small> : null}
                {state.backupFiles.map((file) => (
                  <div className="backup-file" key={String(file.bundleId)}>
                    <strong>{String(file.bundleId)}</strong>
                    <small>
                      {String(file.keyCount)} key(s) · {file.includesSeed === true ? "includes seed" : "keys only"}{" "}
                      · {instantText(file.createdAt)}
                    </small>
                    <button
                      type="button"
                      className="quiet"
                      disabled={backup.restorePassphrase.length < MIN_PASSPHRASE}
                      onClick={() => previewRestore(file.bundleId)}
                    >
                      Review restore
                    </button>
                  </div>
                ))}
                {preview ? (
                  <div className="import-review">
                    <p>
                      <strong>{String(summary.addCount)}</strong> add,{" "}
                      <strong>{String(summary.alreadyPresentCount)}</strong> already present,{" "}
                      <strong>{String(summary.conflictCount)}</strong> conflict.
                    </p>
                    <label className="check">
                      <input
                        type="checkbox"
                        checked={backup.effectsReviewed}
                        onChange={(event) => set({ effectsReviewed: event.target.checked })}
                      />
                      I reviewed every add, preserve, and conflict effect. Existing private material
                      will not be overwritten.
                    </label>
                    <TypedConfirmation
                      label="Local backup restore confirmation text"
                      phrase={preview.confirmationText}
                      after=" to restore without overwriting existing keys."
                      value={backup.restorePhrase}
                      onChange={(value) => set({ restorePhrase: value })}
                    />
                    <button
                      type="button"
                      className="approve"
                      disabled={!backup.effectsReviewed || backup.restorePhrase !== preview.confirmationText}
                      onClick={restore}
                    >
                      Restore merge-only
                    </button>
                  </div>
                ) : null}
                {restored ? (
                  <small role="status">
                    {`Restored ${list(restored.addedKeyRefs).length} key(s); skipped ${list(restored.skippedKeyRefs).length}. Receipt ${String(restored.receiptId)}.`}
                  </small>
                ) : null}
                <ErrorLineAt root={root} at="backup-restore" />
              </div>
            ) : null}
          </div>
        ))}
      </div>
    </section>
  );
}
