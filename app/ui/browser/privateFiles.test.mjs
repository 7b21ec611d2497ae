// Private files through the application's own dispatcher and account service
// against the local services: this computer registers its recipient key for
// the newcomer's Persona, a carrier sealed to that key arrives the way a later
// launch hands it over, is reviewed and decrypted once the phrase matches; a
// second carrier is dismissed.

import assert from "node:assert/strict";
import { createCipheriv, createHash, createPublicKey, constants, publicEncrypt, randomBytes } from "node:crypto";
import { existsSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { answered, openNewcomer, press, walkToShell } from "./newcomerRoad.mjs";
import { startBrowser } from "./testHost.mjs";

const PROFILE = "corvanthel-private-object-aes-gcm-chunk-v1";
const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

// One chunk sealed as the sibling application seals it for the registered key.
function sealCarrier(publicKeySpki, plaintext, manifestId, fileName) {
  const spki = Buffer.from(publicKeySpki, "base64");
  const contentKey = randomBytes(32);
  const wrapped = publicEncrypt(
    { key: createPublicKey({ key: spki, format: "der", type: "spki" }), padding: constants.RSA_PKCS1_OAEP_PADDING, oaepHash: "sha256" },
    contentKey,
  );
  const nonce = randomBytes(12);
  const cipher = createCipheriv("aes-256-gcm", contentKey, nonce);
  cipher.setAAD(Buffer.from(`${PROFILE}\0${manifestId}\0${0}\0${plaintext.length}`));
  const sealed = Buffer.concat([nonce, cipher.update(plaintext), cipher.final(), cipher.getAuthTag()]);
  const chunk = {
    ordinal: 0,
    chunkId: "chk_browser-0001",
    ciphertextHash: `sha256:${sha256(sealed)}`,
    ciphertextBytes: sealed.length,
    ciphertextBase64: sealed.toString("base64"),
  };
  const root = `corvanthel-cdn-private-chunk-root-v1\n0\0${chunk.chunkId}\0${chunk.ciphertextHash}\0${chunk.ciphertextBytes}\n`;
  return JSON.stringify({
    contractFamily: "palavorin-private-attachment-download",
    contractVersion: "1",
    encryptionProfile: PROFILE,
    manifest: {
      attachmentManifestId: manifestId,
      attachmentKind: "file",
      channelId: "channel-browser",
      chunkHashRoot: `sha256:${sha256(root)}`,
      contentType: "text/plain",
      createdAt: "2026-12-01T10:00:00Z",
      grantMode: "lantrove_key_per_participant",
      integrityRoot: `sha256:${sha256(plaintext)}`,
      originalFilename: fileName,
      originalSize: plaintext.length,
    },
    chunks: [chunk],
    contentKeyEnvelope: {
      algorithm: "RSA_OAEP_256",
      recipientKeyRef: `ckr_${sha256(spki).slice(0, 24)}`,
      wrappedContentKey: wrapped.toString("base64"),
    },
  });
}

// The result the page was given for the next call of `command`.
function resultOf(page, command) {
  return page
    .waitForResponse((response) => {
      if (!response.url().endsWith("/__corvanthel/invoke")) return false;
      try {
        return response.request().postDataJSON().command === command;
      } catch {
        return false;
      }
    }, { timeout: 90_000 })
    .then((response) => response.json());
}

let browser;
before(async () => {
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
});

describe("private files through scripts/run-local", () => {
  it("registers this computer, decrypts a carrier once the phrase matches and dismisses another", async () => {
    // Features still to come answer nothing, so the refresh after a launch reaches the review.
    const { page, host, home, line } = await openNewcomer(browser, {
      claim_home_native_operation_activation: null,
      pending_native_web_signin: null,
    });
    try {
      assert.ok(home, `the one line names the home: ${line}`);
      await walkToShell(page, host, "Ada Private");

      const registration = resultOf(page, "private_object_recipient");
      await press(host, page.getByRole("button", { name: "Enable private files on this device" }), "private_object_recipient");
      const { result: registered } = await registration;
      assert.equal(registered.registeredPersonaCount, 1);
      await page.getByText(`Protected recipient ${registered.recipientRef} is registered for 1 active persona.`).waitFor();

      const plaintext = Buffer.from("Words only this computer may read.\n");
      const carrier = join(home, "letter.corvanthel-private-object");
      writeFileSync(carrier, sealCarrier(registered.publicKeySpki, plaintext, "att_browser-letter", "letter.txt"));
      host.control({ launch: [carrier] });
      await page.getByRole("heading", { name: "Open letter.txt?" }).waitFor({ timeout: 30_000 });
      await page.getByText(registered.recipientRef, { exact: true }).waitFor();

      const decrypt = page.getByRole("button", { name: "Decrypt and save" });
      await page.getByLabel("Private file confirmation").fill("OPEN att_browser-lette");
      assert.equal(await decrypt.isDisabled(), true);
      await page.getByLabel("Private file confirmation").fill("OPEN att_browser-letter");
      await press(host, decrypt, "decrypt_pending_private_object");
      const output = join(home, "letter.txt");
      await page.getByText(`Saved letter.txt to ${output}.`, { exact: false }).waitFor();
      assert.deepEqual(readFileSync(output), plaintext);
      assert.equal(statSync(output).mode & 0o777, 0o600);

      // Nothing is pending any more.
      const review = resultOf(page, "pending_private_object_review");
      host.control({ event: true });
      assert.deepEqual(await review, { result: null });

      const other = join(home, "other.corvanthel-private-object");
      writeFileSync(other, sealCarrier(registered.publicKeySpki, Buffer.from("not now"), "att_browser-other", "other.txt"));
      host.control({ launch: [other] });
      await page.getByRole("heading", { name: "Open other.txt?" }).waitFor({ timeout: 30_000 });
      const dismissed = answered(host, "cancel_pending_private_object");
      await page.getByRole("button", { name: "Cancel" }).click();
      await dismissed;
      await page.getByRole("heading", { name: "Open other.txt?" }).waitFor({ state: "detached" });
      assert.ok(existsSync(other));
      assert.ok(!existsSync(join(home, "other.txt")));
      await host.close();
    } finally {
      await page.close();
    }
  });
});
