// The authority transition answers' exact text: the preview with its review, both
// resume words, and the export receipt, whose path is written even when it is not
// UTF-8.
#include "commands/authority_transition/authority_transition_answers.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "commands/authority_transition/authority_transition_export.hpp"

namespace corvanthel::app {
namespace {

// A failed write comes back as text with the writer's message, so the mismatch shows up in the
// comparison instead of an empty result being dereferenced.
std::string compact_text(const json::OrderedValue& value) {
    auto text = json::write_compact(value);
    return text ? *text : "(not written: " + text.error().message + ")";
}

// Whole strings are compared, so a renamed, reordered or extra member fails the case just as a
// wrong value does.
TEST(AuthorityTransitionAnswers, EachAnswerIsWrittenWithItsMembersInOrder) {
    const AuthorityTransitionPreview preview{.handle = "sha256:ab",
                                             .review = {.operation = "move",
                                                        .principal_id = "p-1",
                                                        .from_actor_origin = "https://a.example",
                                                        .to_actor_origin = "https://b.example",
                                                        .expires_at = "2026-01-02T03:04:05Z"},
                                             .confirmation = "MOVE TO https://b.example"};
    const AuthorityTransitionEvidenceExportReceipt receipt{.transition_id = "transition-0001",
                                                           .file_path = "/home/u/e.json",
                                                           .byte_count = 42,
                                                           .applied_at = "2026-01-02T03:04:05Z"};
    struct Case {
        std::string name;
        // Deferred until the loop runs. The lambdas that capture by reference stay valid because
        // the preview and receipt are locals declared before the table.
        std::function<std::string()> written;
        std::string expected;
    };
    const Case cases[] = {
        {"preview", [&] { return compact_text(preview_json(preview)); },
         R"({"handle":"sha256:ab","review":{"operation":"move","principalId":"p-1",)"
         R"("fromActorOrigin":"https://a.example","toActorOrigin":"https://b.example",)"
         R"("expiresAt":"2026-01-02T03:04:05Z"},"confirmation":"MOVE TO https://b.example"})"},
        {"resumed", [] { return compact_text(resume_json(AuthorityTransitionResume::Completed)); },
         R"({"state":"completed"})"},
        {"nothing to resume",
         [] { return compact_text(resume_json(AuthorityTransitionResume::NoRetainedTransition)); },
         R"({"state":"no_retained_transition"})"},
        {"export receipt", [&] { return write_export_receipt(receipt); },
         R"({"transitionId":"transition-0001","filePath":"/home/u/e.json","byteCount":42,)"
         R"("appliedAt":"2026-01-02T03:04:05Z"})"},
        {"export receipt, path not UTF-8",
         [&] {
             // Works on a copy, so the shared const receipt keeps its plain path. The byte 0xff
             // can't occur in UTF-8, and the expected text has U+FFFD in its place: one bad byte
             // becomes the three bytes ef bf bd. Those sit in an ordinary literal between two raw
             // ones because raw strings don't process escapes.
             auto odd = receipt;
             odd.file_path = "/home/u/\xff.json";
             return write_export_receipt(odd);
         },
         R"({"transitionId":"transition-0001","filePath":"/home/u/)"
         "\xef\xbf\xbd"
         R"(.json","byteCount":42,"appliedAt":"2026-01-02T03:04:05Z"})"},
    };
    for (const Case& c : cases) {
        // Streaming the name tells which row failed, since every row reports from this one line.
        EXPECT_EQ(c.written(), c.expected) << c.name;
    }
}

} // namespace
} // namespace corvanthel::app
