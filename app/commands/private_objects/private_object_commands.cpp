/*
 * Makes this computer's recipient key known to the hub and handles the one carrier file that may
 * be pending. The recipient command needs a registered client first, then the key, then the hub's
 * subject list, and registers the key for each subject last. Review, decrypt and cancel share the
 * pending path and reach it only through `with`, whose own failure is reported apart from what the
 * work inside it answers. Decryption copies the path, works without the lock and clears the path
 * afterwards only if it is still the same one.
 */
#include "commands/private_objects/private_object_commands.hpp"

#include <set>

#include "commands/shared/registered_client.hpp"
#include "corvanthel/actor_hub/runtime_private_object.hpp"
#include "corvanthel/foundation/unicode_text.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/private_object/recipient_vault.hpp"

namespace corvanthel::app {

namespace {

constexpr std::string_view private_object_pending_unavailable =
    "private-object pending state is unavailable";
constexpr std::string_view private_object_nothing_pending = "no private-object carrier is pending";
constexpr std::string_view private_object_custody_initialization_failed =
    "private-object custody initialization failed";

std::unexpected<std::string> private_object_refusal(std::string_view message) {
    return std::unexpected(std::string(message));
}

json::OrderedValue private_object_review_answer(const private_object::PrivateObjectReview& review) {
    return {{"attachmentManifestId", review.attachment_manifest_id},
            {"originalFilename", review.original_filename},
            {"contentType", review.content_type},
            {"originalSize", review.original_size},
            {"recipientKeyRef", review.recipient_key_ref}};
}

// The output path is made into valid text for JSON, with bytes that are not UTF-8 replaced. It is
// therefore for display: the text may differ from the real path and should not be used to open the
// file.
json::OrderedValue
private_object_receipt_answer(const private_object::PrivateObjectDecryptionReceipt& receipt) {
    return {{"attachmentManifestId", receipt.attachment_manifest_id},
            {"originalFilename", receipt.original_filename},
            // Text for the window, whatever bytes the folder's name holds.
            {"outputPath", decode_utf8_lossy(receipt.output_path.native())},
            {"plaintextBytes", receipt.plaintext_bytes}};
}

json::OrderedValue
private_object_registration_answer(const PrivateObjectRecipientRegistration& registration) {
    return {{"recipientRef", registration.recipient_ref},
            {"algorithm", registration.algorithm},
            {"publicKeySpki", registration.public_key_spki},
            {"custody", registration.custody},
            {"registeredPersonaCount", registration.registered_persona_count}};
}

// The persona subject ids in the hub's order; any other kind, a bad id or a
// repeated one refuses the whole answer.
SessionResult<std::vector<std::string>>
private_object_persona_subjects(const RuntimePrivateObjectSubjectsResponse& answer) {
    std::vector<std::string> collected;
    // The views point into `answer`, which outlives this set, so no id is copied just for the
    // comparison.
    std::set<std::string_view> seen;
    for (const auto& subject : answer.subjects) {
        // The insert comes last, so only a well-formed persona id enters the set; it reports false
        // for an id already there. With the valid ids a, b, a the third insert fails and the whole
        // answer is refused, a and b included. An empty subject list passes and gives an empty
        // result.
        if (subject.subject_kind != "persona" || !is_identifier(subject.subject_id) ||
            !seen.insert(subject.subject_id).second) {
            return std::unexpected(
                error_text(DesktopCoreError(DesktopCoreError::Kind::InvalidRuntimeContract)));
        }
        collected.push_back(subject.subject_id);
    }
    return collected;
}

} // namespace

PrivateObjectSources
installed_private_object_sources(std::shared_ptr<const SessionSources> sources) {
    // The client lambda holds its own share of `sources`, so the sources live as long as the
    // returned object or a copy of it. Client and keychain are looked up at each call, not when
    // this is built.
    return {
        .registered_client = [sources]() -> SessionResult<ActorBrokerClient> {
            auto registered = registered_client(*sources);
            if (!registered) {
                return std::unexpected(std::move(registered.error()));
            }
            return std::move(registered->first);
        },
        .keychain = [] { return platform::default_keychain(); },
    };
}

SessionResult<PrivateObjectRecipientRegistration>
private_object_recipient(const CommandContext& context, const PrivateObjectSources& sources) {
    auto client = sources.registered_client();
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    // Two layers keep two failures apart: an empty optional means the job left no result, while
    // the inner value carries the vault's own error text.
    std::optional<std::expected<private_object::PrivateObjectRecipientDescriptor, std::string>>
        ensured;
    // The job writes to a local by reference, so this relies on `run_blocking` not returning while
    // the job can still run.
    const bool ran = run_blocking(context, [&] {
        ensured =
            private_object::PrivateObjectRecipientVault(sources.keychain()).ensure_recipient();
    });
    if (!ran || !ensured) {
        return private_object_refusal(private_object_custody_initialization_failed);
    }
    if (!*ensured) {
        return std::unexpected(std::move(ensured->error()));
    }
    const auto& recipient = **ensured;
    auto answer = as_session_result(runtime_private_object_subjects(
        *client, private_object_runtime_family, private_object_runtime_lane));
    if (!answer) {
        return std::unexpected(std::move(answer.error()));
    }
    auto subjects = private_object_persona_subjects(*answer);
    if (!subjects) {
        return std::unexpected(std::move(subjects.error()));
    }
    // The full list was checked above, so a bad subject stops the command before any registration.
    // A failure in this loop ends it at once: with three subjects and a failure at the second, the
    // first has already been registered, the third is not tried, and the caller gets only the
    // error. Running the command again starts from the first subject.
    for (const auto& subject : *subjects) {
        auto registered = register_runtime_private_object_recipient(
            *client, subject, private_object_runtime_family, private_object_runtime_lane,
            recipient.recipient_ref, recipient.public_key);
        if (!registered) {
            return std::unexpected(error_text(registered.error()));
        }
    }
    // Reached only when every registration succeeded, so the list's size is the number registered;
    // it is 0 when the hub lists no subject.
    return PrivateObjectRecipientRegistration{
        .recipient_ref = recipient.recipient_ref,
        .algorithm = recipient.algorithm,
        .public_key_spki = recipient.public_key,
        .custody = recipient.custody,
        .registered_persona_count = subjects->size(),
    };
}

CommandOutcome pending_private_object_review(PendingPrivateObjectFile& pending) {
    // The carrier is read and checked under the lock, so the answer is about
    // the carrier that is pending when it is given.
    auto outcome = pending.with([](std::optional<std::filesystem::path>& path) -> CommandOutcome {
        // Nothing pending is a normal answer, given as JSON null and not as an error.
        if (!path) {
            return nullptr;
        }
        auto bytes = private_object::read_carrier_file(*path);
        if (!bytes) {
            return std::unexpected(std::move(bytes.error()));
        }
        auto review = private_object::PrivateObjectRecipientVault::review(*bytes);
        if (!review) {
            return std::unexpected(std::move(review.error()));
        }
        return private_object_review_answer(*review);
    });
    // An empty outer result means the pending state could not be reached; errors about the carrier
    // itself are inside the outcome and pass on unchanged.
    if (!outcome) {
        return private_object_refusal(private_object_pending_unavailable);
    }
    return std::move(*outcome);
}

CommandOutcome decrypt_pending_private_object(PendingPrivateObjectFile& pending,
                                              std::string_view confirmation,
                                              const PrivateObjectSources& sources) {
    auto copied = pending.with([](std::optional<std::filesystem::path>& path) { return path; });
    if (!copied) {
        return private_object_refusal(private_object_pending_unavailable);
    }
    // The outer layer tells whether the state could be read, the inner one whether a carrier is
    // pending, hence the two tests and the double dereference below.
    if (!*copied) {
        return private_object_refusal(private_object_nothing_pending);
    }
    const std::filesystem::path carrier = **copied;
    auto receipt = private_object::PrivateObjectRecipientVault(sources.keychain())
                       .decrypt_file(carrier, confirmation);
    // A failed decryption returns before the path is cleared, so the same carrier stays pending
    // and can be tried again, for example after a wrong confirmation text.
    if (!receipt) {
        return std::unexpected(std::move(receipt.error()));
    }
    // A carrier that a later launch put in place meanwhile stays pending.
    auto cleared = pending.with([&](std::optional<std::filesystem::path>& path) {
        // An empty optional equals no path, so a cancel made during the decryption does no harm
        // here. If one.bin was decrypted and two.bin has replaced it, the comparison fails and
        // two.bin is kept.
        if (path == carrier) {
            path.reset();
        }
    });
    if (!cleared) {
        return private_object_refusal(private_object_pending_unavailable);
    }
    return private_object_receipt_answer(*receipt);
}

// Forgets the path only; the carrier file on disk is not touched. Cancelling when nothing is
// pending also answers null.
CommandOutcome cancel_pending_private_object(PendingPrivateObjectFile& pending) {
    if (!pending.with([](std::optional<std::filesystem::path>& path) { path.reset(); })) {
        return private_object_refusal(private_object_pending_unavailable);
    }
    return nullptr;
}

void bind_private_object_commands(CommandBindings& bindings, PrivateObjectSources sources) {
    // One constant copy of the sources is shared by the two commands that need them. The pending
    // file is not captured: it is taken from the context's state at each call.
    auto shared = std::make_shared<const PrivateObjectSources>(std::move(sources));
    bindings.bind("private_object_recipient",
                  [shared](CommandContext& context, const CommandArguments&) -> CommandOutcome {
                      auto registration = private_object_recipient(context, *shared);
                      if (!registration) {
                          return std::unexpected(std::move(registration.error()));
                      }
                      return private_object_registration_answer(*registration);
                  });
    bindings.bind("pending_private_object_review",
                  [](CommandContext& context, const CommandArguments&) {
                      return pending_private_object_review(context.state.private_object_file);
                  });
    bindings.bind("decrypt_pending_private_object", [shared](CommandContext& context,
                                                             const CommandArguments& arguments) {
        return decrypt_pending_private_object(context.state.private_object_file,
                                              arguments.text("confirmation"), *shared);
    });
    bindings.bind("cancel_pending_private_object",
                  [](CommandContext& context, const CommandArguments&) {
                      return cancel_pending_private_object(context.state.private_object_file);
                  });
}

} // namespace corvanthel::app
