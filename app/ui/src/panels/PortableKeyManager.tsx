// Create, import, relabel, archive and remove the portable keys of this
// installation. Keys are made inside the native side; only labels, choices,
// typed import text and typed words go out, public descriptors come back.

import { useState } from "react";
import type { Adapter, Answer } from "../model";
import { failureText, instantText } from "../display";
import { usePress } from "../guardedCalls";
import { ErrorLine, SectionTitle, StatusLine, TypedConfirmation } from "../sections/parts";

type Network = "local" | "testnet" | "mainnet";
type Purpose = "identity" | "transaction" | "payment";

const REQUEST_SHAPES: Record<Purpose, { keyType: string; category: string; role: string }> = {
  identity: { keyType: "signin", category: "signin", role: "identity" },
  transaction: { keyType: "transaction", category: "onchain", role: "transactional" },
  payment: { keyType: "payment", category: "payments", role: "payment" },
};

interface PreparedPhrase {
  phrase: string;
  confirmationPositions: number[];
}

const baseName = (key: Answer) => `${String(key.label)} · ${String(key.network)}`;
const publicKeyOf = (key: Answer) =>
  typeof key.publicKeyCompressed === "string" ? key.publicKeyCompressed.toLowerCase() : "";

// What tells a key from others of the same label and network: the end of its
// public key, as long as it takes to differ, or else when it was made.
function distinction(key: Answer, twins: readonly Answer[]): string {
  const own = publicKeyOf(key);
  if (own === "") {
    return typeof key.createdAt === "string" ? `created ${instantText(key.createdAt)}` : "";
  }
  for (let length = 8; length < own.length; length += 2) {
    const tail = own.slice(-length);
    if (twins.every((other) => other === key || !publicKeyOf(other).endsWith(tail))) {
      return `key …${tail}`;
    }
  }
  return `key ${own}`;
}

// Each key as the list shows it: its label and network, and where two keys
// would read alike, what tells them apart.
function keyNames(keys: readonly Answer[]): string[] {
  const names = keys.map(baseName);
  return keys.map((key, index) => {
    const twins = keys.filter((_, other) => names[other] === names[index]);
    const detail = twins.length > 1 ? distinction(key, twins) : "";
    return detail ? `${names[index]} · ${detail}` : names[index];
  });
}

// A new key as its answer names it, with the end of its public key; the
// request stands in for an answer that does not say.
function madeKeyName(answer: unknown, request: { label: string; network: string }): string {
  const made = (answer !== null && typeof answer === "object" ? answer : {}) as Answer;
  const key = { label: made.label ?? request.label, network: made.network ?? request.network };
  const detail = distinction(made, [made]);
  return detail ? `${baseName(key)} · ${detail}` : baseName(key);
}

export interface PortableKeyManagerProps {
  broker: Adapter;
  keys: Answer[];
  onChanged: () => Promise<void> | void;
}

export function PortableKeyManager({ broker, keys, onChanged }: PortableKeyManagerProps) {
  const [label, setLabel] = useState("Primary identity");
  const [network, setNetwork] = useState<Network>("testnet");
  const [purpose, setPurpose] = useState<Purpose>("identity");
  const [importText, setImportText] = useState("");
  const [prepared, setPrepared] = useState<PreparedPhrase | null>(null);
  const [words, setWords] = useState(["", "", ""]);
  const [selected, setSelected] = useState("");
  const [labelEdit, setLabelEdit] = useState("");
  const [removal, setRemoval] = useState("");
  const { busy, press } = usePress();
  // A failed step is said on this panel, beside its buttons; a key made is
  // named there.
  const [error, setError] = useState("");
  const [made, setMade] = useState("");

  const request = () => ({ label: label.trim(), network, ...REQUEST_SHAPES[purpose] });
  const selectedKey = keys.find((key) => key.keyRef === selected);
  const labelled = label.trim() !== "";

  // Runs one step: a missing action is refused with its own text; every
  // success reloads the inventory.
  const step = (
    action: Adapter[string],
    missing: string,
    work: (action: NonNullable<Adapter[string]>) => Promise<string | void>,
    afterSuccess?: () => void,
  ) =>
    press(async () => {
      setError("");
      setMade("");
      try {
        if (!action) {
          throw new Error(missing);
        }
        const said = await work(action);
        if (said) {
          setMade(said);
        }
        afterSuccess?.();
        await onChanged();
      } catch (failure) {
        setError(failureText(failure));
      }
    });

  const discardPhrase = () => {
    setPrepared(null);
    setWords(["", "", ""]);
  };

  const choose = (keyRef: string) => {
    setSelected(keyRef);
    setLabelEdit(String(keys.find((key) => key.keyRef === keyRef)?.label ?? ""));
    setRemoval("");
  };

  const names = keyNames(keys);
  const archived = selectedKey?.status === "archived";
  const removalPhrase = `REMOVE ${selected}`;

  return (
    <section aria-labelledby="portable-keys-title">
      <SectionTitle id="portable-keys-title" eyebrow="LOCAL KEY CUSTODY" heading="Create and manage portable keys" count={keys.length}>
          Generation, import, editing and removal happen inside native Corvanthel. Websites and runtime apps receive public descriptors or approved operation results only.
        </SectionTitle>
      <div className="recovery-task-grid">
        <div className="recovery-task">
          <h3>New key</h3>
          <label>
            Key label
            <input value={label} maxLength={80} onChange={(event) => setLabel(event.target.value)} />
          </label>
          <label>
            Network
            <select value={network} onChange={(event) => setNetwork(event.target.value as Network)}>
              <option value="local">Local</option>
              <option value="testnet">Testnet</option>
              <option value="mainnet">Mainnet</option>
            </select>
          </label>
          <label>
            Purpose
            <select value={purpose} onChange={(event) => setPurpose(event.target.value as Purpose)}>
              <option value="identity">Identity</option>
              <option value="transaction">On-chain application</option>
              <option value="payment">Payment</option>
            </select>
          </label>
          <div className="actions">
            <button
              type="button"
              disabled={busy || !labelled}
              onClick={() =>
                step(broker.portableKeyGenerate, "Native key generation is unavailable", async (action) => {
                  const sent = request();
                  return `Generated a new key: ${madeKeyName(await action(sent), sent)}.`;
                })
              }
            >
              Generate independent key
            </button>
            <button
              type="button"
              className="quiet"
              disabled={busy || !labelled}
              onClick={() =>
                step(
                  broker.portableKeyGenerateFromRecoveryPhrase,
                  "No recovery phrase is installed",
                  async (action) => {
                    const sent = request();
                    return `Derived a key from the installed phrase: ${madeKeyName(await action(sent), sent)}.`;
                  },
                )
              }
            >
              Derive from installed phrase
            </button>
          </div>
          <label>
            Import compressed WIF
            <input
              type="password"
              autoComplete="off"
              value={importText}
              onChange={(event) => setImportText(event.target.value)}
            />
          </label>
          <button
            type="button"
            className="quiet"
            disabled={busy || !labelled || importText.trim() === ""}
            onClick={() =>
              step(
                broker.portableKeyImportWif,
                "Native WIF import is unavailable",
                async (action) => {
                  const sent = request();
                  return `Imported a key from WIF: ${madeKeyName(await action(sent, importText.trim()), sent)}.`;
                },
                () => setImportText(""),
              )
            }
          >
            Validate and import WIF
          </button>
        </div>
        <div className="recovery-task">
          <h3>Recovery phrase</h3>
          {prepared === null ? (
            <button
              type="button"
              disabled={busy}
              onClick={() =>
                step(
                  broker.portableKeyPrepareRecoveryPhrase,
                  "Recovery phrase generation is unavailable",
                  async (action) => {
                    const answer = (await action()) as Answer;
                    setPrepared({
                      phrase: String(answer?.phrase ?? ""),
                      confirmationPositions: Array.isArray(answer?.confirmationPositions)
                        ? answer.confirmationPositions.slice(0, 3)
                        : [],
                    });
                    setWords(["", "", ""]);
                  },
                )
              }
            >
              Create a 12-word recovery phrase
            </button>
          ) : (
            <>
              <p className="recovery-phrase" role="status">
                {prepared.phrase}
              </p>
              <p>Write this down offline. Then confirm the requested words before it is installed.</p>
              {prepared.confirmationPositions.map((position, index) => (
                <label key={position}>
                  Word {position}
                  <input
                    autoComplete="off"
                    value={words[index] ?? ""}
                    onChange={(event) => {
                      const next = [...words];
                      next[index] = event.target.value;
                      setWords(next);
                    }}
                  />
                </label>
              ))}
              <div className="actions">
                <button type="button" className="quiet" disabled={busy} onClick={discardPhrase}>
                  Discard phrase
                </button>
                <button
                  type="button"
                  className="approve"
                  disabled={busy || words.some((word) => word.trim() === "")}
                  onClick={() =>
                    step(
                      broker.portableKeyImportRecoveryPhrase,
                      "Recovery phrase import is unavailable",
                      async (action) => {
                        const sent = request();
                        const answer = await action(sent, prepared.phrase, [...words]);
                        return `Installed the recovery phrase and derived its first key: ${madeKeyName(answer, sent)}.`;
                      },
                      discardPhrase,
                    )
                  }
                >
                  Confirm and install phrase
                </button>
              </div>
            </>
          )}
        </div>
        <div className="recovery-task">
          <h3>Edit or remove a key</h3>
          <label>
            Key
            <select value={selected} onChange={(event) => choose(event.target.value)}>
              <option value="">Choose a key</option>
              {keys.map((key, index) => (
                <option key={String(key.keyRef)} value={String(key.keyRef)}>
                  {names[index]}
                </option>
              ))}
            </select>
          </label>
          {selectedKey ? (
            <>
              <label>
                Label
                <input
                  value={labelEdit}
                  maxLength={80}
                  onChange={(event) => setLabelEdit(event.target.value)}
                />
              </label>
              <div className="actions">
                <button
                  type="button"
                  className="quiet"
                  disabled={busy || labelEdit.trim() === ""}
                  onClick={() =>
                    step(broker.portableKeyUpdate, "Native key editing is unavailable", async (action) => {
                      await action(selected, labelEdit, archived ? "archived" : "active");
                    })
                  }
                >
                  Save label
                </button>
                <button
                  type="button"
                  className="quiet"
                  disabled={busy}
                  onClick={() =>
                    step(broker.portableKeyUpdate, "Native key editing is unavailable", async (action) => {
                      await action(selected, selectedKey.label, archived ? "active" : "archived");
                    })
                  }
                >
                  {archived ? "Reactivate" : "Archive"}
                </button>
              </div>
              <TypedConfirmation
            label="Portable key removal confirmation"
            phrase={removalPhrase}
            after=" to permanently erase this key from this device."
            value={removal}
            onChange={setRemoval}
          />
              <button
                type="button"
                className="reject"
                disabled={busy || removal !== removalPhrase}
                onClick={() =>
                  step(
                    broker.portableKeyRemove,
                    "Native key removal is unavailable",
                    async (action) => {
                      await action(selected, removal);
                    },
                    () => {
                      setSelected("");
                      setRemoval("");
                    },
                  )
                }
              >
                Remove key permanently
              </button>
            </>
          ) : null}
        </div>
      </div>
      <StatusLine text={made} />
      <ErrorLine text={error} />
    </section>
  );
}
