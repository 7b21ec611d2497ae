/*
 * Runs the protected-key signing client against a throwaway shell script and checks the exact
 * error text for each way the exchange can go wrong. A test installs a script, which also records
 * its digest, writes the answer the script will print, and then builds a signer from both. The
 * order matters: the signer takes the digest when it is created, so a new script needs a new
 * signer, while the answer file may change between calls. The start log shows whether a refusal
 * came before or after the script ran.
 */
#include "corvanthel/host_presence/signing_helper_client.hpp"

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/private_files.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "scratch_environment.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace corvanthel::host_presence {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The accepted key scope has 64 characters; the construction test appends one more to show that 65
// are refused.
const std::string scope(64, 'a');
// The 24 bytes not listed are zero, so the hex form is 0102030405060708 followed by 48 zeros,
// which is what the argument test expects.
constexpr std::array<std::uint8_t, 32> digest{1, 2, 3, 4, 5, 6, 7, 8};

// Folds success and failure into one string, so a table of cases can hold "ok" beside error
// messages and a failed comparison prints the actual reason.
std::string text_of(std::expected<ProtectedP256Descriptor, SigningHelperError> result) {
    return result ? "ok" : std::string(message(result.error()));
}
std::string text_of(std::expected<crypto::P256Signature, SigningHelperError> result) {
    return result ? "ok" : std::string(message(result.error()));
}

// A stand-in helper: a shell script whose answer and behaviour each test sets.
// It notes every start, so a test can tell the helper was never started.
class HelperClient : public ::testing::Test {
  protected:
    // Each test gets its own key pair and folder. The folder is limited to its owner because the
    // client refuses a helper whose folder others may write to. No script exists yet, so a test
    // has to call install before it asks for a signer.
    void SetUp() override {
        bin_ = dir_.path() / "bin";
        fs::create_directory(bin_);
        fs::permissions(bin_, fs::perms::owner_all);
        helper_ = bin_ / "helper";
        answer_ = dir_.path() / "answer.json";
        starts_ = dir_.path() / "starts";
        key_ = *crypto::p256_generate();
        public_key_ = *crypto::p256_public_key(key_);
        key_text_ = std::string(public_key_prefix) + encoding::base64_encode(public_key_);
    }

    // Installs a script body; the answer file is printed by `print_answer`.
    std::string install(const std::string& body, fs::perms mode = fs::perms(0700)) {
        const std::string script = "#!/bin/sh\necho started >> '" + starts_.string() + "'\n" + body;
        // The stream is a temporary and closes at the end of this statement. A script still open
        // for writing could fail to start, and its buffered text might not be on disk yet.
        std::ofstream(helper_, std::ios::binary | std::ios::trunc) << script;
        fs::permissions(helper_, mode);
        digest_ = sha256_hex(script);
        return digest_;
    }
    std::string print_answer() const { return "cat '" + answer_.string() + "'\n"; }

    // Replaces the previous answer completely. The script reads the file when it runs, so an
    // installed script and its signer stay valid while the answer changes.
    void answer(const std::string& text) const {
        std::ofstream(answer_, std::ios::binary | std::ios::trunc) << text;
    }

    // The answer that passes the checks for a descriptor on "macos": it carries the public key and
    // both mechanisms but an empty signature. Tests copy it and spoil one thing at a time.
    HelperResponse ready() const {
        return {.contract = std::string(helper_response_contract),
                .state = "ready",
                .purpose = "lantrove_host",
                .key_scope = scope,
                .public_key = key_text_,
                .custody_mechanism = "macos_keychain_access_control_p256",
                .user_presence_mechanism = "macos_local_authentication_per_use",
                .signature = ""};
    }
    // Turns the ready answer into one for a signing request over the shared digest. The signature
    // is URL-safe Base64 without padding, the one text form the client accepts.
    HelperResponse signed_answer() const {
        HelperResponse r = ready();
        r.state = "signed";
        r.signature =
            encoding::base64_encode(*crypto::p256_sign_digest(key_, digest),
                                    encoding::Base64Alphabet::UrlSafe, encoding::Padding::Unpadded);
        return r;
    }
    void answer(const HelperResponse& r) const { answer(*write_helper_response(r)); }

    std::expected<InstalledProtectedP256Signer, SigningHelperError>
    signer(HelperTimeLimits limits = {5s, 5s}, std::string purpose = "lantrove_host") const {
        return InstalledProtectedP256Signer::create(helper_, digest_, std::move(purpose), "macos",
                                                    scope, limits);
    }

    // Counts newlines, one per start. If the script never ran there is no file, the stream yields
    // no characters and the result is 0.
    std::size_t start_count() const {
        std::ifstream in(starts_);
        return static_cast<std::size_t>(
            std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
    }

    testing::TempDir dir_;
    fs::path bin_, helper_, answer_, starts_;
    std::string digest_;
    crypto::P256PrivateKey key_;
    crypto::P256PublicKey public_key_{};
    std::string key_text_;
};

TEST_F(HelperClient, ConstructionChecksTheValuesAndTheFile) {
    const std::string good = install(print_answer());
    const std::string invalid = "protected presence helper installation is invalid";
    const std::string permissions = "protected presence helper permissions are invalid";
    // The defaults describe a valid installation, so each call below shows only the value it
    // spoils. The limits are left to the client's own defaults.
    auto create = [&](fs::path path, std::string digest, std::string purpose = "lantrove_host",
                      std::string platform = "macos", std::string key_scope = scope) {
        auto s = InstalledProtectedP256Signer::create(std::move(path), std::move(digest),
                                                      std::move(purpose), std::move(platform),
                                                      std::move(key_scope));
        return s ? std::string("ok") : std::string(message(s.error()));
    };
    // Same digest value in capitals. It must be refused as malformed, not compared without regard
    // to case.
    std::string upper = good;
    std::ranges::transform(upper, upper.begin(), [](char c) { return std::toupper(c); });
    fs::create_symlink(helper_, bin_ / "link");

    // The two accepted platforms come first, which proves that the later refusals come from the
    // changed argument and not from the setup.
    EXPECT_EQ(create(helper_, good), "ok");
    EXPECT_EQ(create(helper_, good, "lantrove_host", "linux"), "ok");
    // A relative path and a symbolic link are refused as invalid, even though the link leads to
    // the correct file.
    EXPECT_EQ(create("bin/helper", good), invalid);
    EXPECT_EQ(create(bin_ / "link", good), invalid);
    EXPECT_EQ(create(helper_, upper), invalid);
    EXPECT_EQ(create(helper_, good, "other"), invalid);
    EXPECT_EQ(create(helper_, good, "lantrove_host", "android"), invalid);
    EXPECT_EQ(create(helper_, good, "lantrove_host", "macos", scope + "a"), invalid);
    // An absolute path with nothing behind it is a different outcome from a malformed one: the
    // helper is unavailable, not invalid.
    EXPECT_EQ(create(bin_ / "missing", good), "protected presence helper is unavailable");
    // This digest has the right length and characters, so it passes the form check and fails only
    // on comparison with the file.
    EXPECT_EQ(create(helper_, std::string(64, '0')),
              "protected presence helper digest is substituted");
    EXPECT_EQ(create(dir_.path() / "no-folder" / "helper", good),
              "protected presence helper is unavailable");

    // Write access for the group is enough to refuse the file. With 0755 others may read and run
    // it but not change it, and that is accepted.
    fs::permissions(helper_, fs::perms(0775));
    EXPECT_EQ(create(helper_, good), permissions);
    fs::permissions(helper_, fs::perms(0755));
    EXPECT_EQ(create(helper_, good), "ok");
    // A folder others may write to lets them swap the file between check and start.
    fs::permissions(bin_, fs::perms(0777));
    EXPECT_EQ(create(helper_, good), permissions);
    fs::permissions(bin_, fs::perms(0700));
    // Only root can give a file away, so the ownership checks are skipped for an ordinary user.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(helper_.c_str(), 65534, 65534), 0);
        EXPECT_EQ(create(helper_, good), permissions);
        // The folder now belongs to someone else while the file goes back to root, so the refusal
        // below can only come from the folder's owner.
        ASSERT_EQ(::chown(bin_.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(helper_.c_str(), 0, 0), 0);
        EXPECT_EQ(create(helper_, good), permissions);
    }
    // Creating a signer inspects the file but does not run it, not even in the accepted cases.
    EXPECT_EQ(start_count(), 0u);
}

// A check at creation alone would miss a file replaced afterwards. The same signer succeeds once
// and must then refuse the altered file.
TEST_F(HelperClient, EveryRunChecksTheFileAgain) {
    install(print_answer());
    answer(ready());
    auto s = signer();
    ASSERT_TRUE(s);
    EXPECT_EQ(text_of(s->descriptor()), "ok");
    // A trailing comment leaves the script's behaviour as it was, so only the digest can reveal
    // the change.
    std::ofstream(helper_, std::ios::app) << "# changed\n";
    EXPECT_EQ(text_of(s->descriptor()), "protected presence helper digest is substituted");
    // The single start is the first call. The second was refused before the script ran.
    EXPECT_EQ(start_count(), 1u);
}

TEST_F(HelperClient, ArgumentsAreTheTwelveInOrder) {
    const fs::path args = dir_.path() / "args";
    // The script prints each argument on a line of its own, which makes order, count and splitting
    // visible in one comparison. It still prints the answer, since the signing call has to succeed
    // before the file is read.
    install("printf '%s\\n' \"$@\" > '" + args.string() + "'\n" + print_answer());
    answer(signed_answer());
    auto s = signer();
    ASSERT_TRUE(s);
    ASSERT_EQ(text_of(s->sign_sha256_digest("host_sign", "psi_123456789", digest)), "ok");
    std::string expected;
    // Six names, each followed by its value. The list is deduced from string literals alone, so
    // the scope, a std::string, is appended after the loop.
    for (std::string_view line :
         {"--contract", "corvanthel.desktop.protected-p256-helper-request.v2", "--purpose",
          "lantrove_host", "--operation", "host_sign", "--challenge-ref", "psi_123456789",
          "--sha256", "0102030405060708000000000000000000000000000000000000000000000000",
          "--key-scope"}) {
        expected += std::string(line) + "\n";
    }
    expected += scope + "\n";
    EXPECT_EQ(*read_whole_file(args), expected);
}

TEST_F(HelperClient, OutputStageOutcomes) {
    std::string answer_text = *write_helper_response(ready());
    // Pads the answer with spaces to exactly the limit. Trailing whitespace is allowed in an
    // answer, so this still succeeds, and the second case adds a single space to go one byte over.
    answer_text.resize(helper_output_limit, ' ');
    answer(answer_text);
    struct Case {
        std::string body;
        std::string expected;
        std::chrono::milliseconds limit = 5s;
    };
    // The exit status counts for more than the output: a complete answer followed by exit 3 is
    // still a rejection, and so is exit 0 with no output. Status 126 alone is read as a cancelled
    // prompt.
    const std::vector<Case> cases = {
        {print_answer(), "ok"},
        {print_answer() + "printf ' '\n", "protected presence helper output exceeded limit"},
        {"exit 0\n", "protected presence helper rejected the operation"},
        {"echo protected_custody_request_failed >&2\nexit 1\n",
         "protected presence helper rejected the operation"},
        {print_answer() + "exit 3\n", "protected presence helper rejected the operation"},
        {"kill -9 $$\n", "protected presence helper rejected the operation"},
        {"exit 126\n", "protected_presence_cancelled"},
        {"sleep 3\n", "protected presence helper timed out", 200ms},
        // The helper is gone but a child of its own still holds the output open.
        {print_answer() + "sleep 3 &\nexit 0\n", "protected presence helper timed out", 300ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // Each body changes the script and therefore its digest, so the signer has to be created
        // anew inside the loop.
        install(c.body);
        auto s = signer({c.limit, c.limit});
        ASSERT_TRUE(s);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(text_of(s->descriptor()), c.expected);
        // Shows that the client does not wait for the sleeping process. With a limit of 200 ms the
        // call must end within 2.2 s, and with 300 ms within 2.3 s, both shorter than the script's
        // 3 s sleep.
        EXPECT_LT(std::chrono::steady_clock::now() - started, c.limit + 2s);
    }
}

// Why the helper refused (a presence prompt with no agent to ask, say) is only
// on its error stream; it must reach our log, each line marked as the helper's.
TEST_F(HelperClient, TheHelpersErrorStreamReachesTheLog) {
    // Writes two separate lines to the error stream, so the test can see that the mark is put on
    // both and not just at the front of the text.
    install("echo 'Corvanthel presence prompt: /usr/bin/pkcheck ended with status 1: Could not "
            "connect' >&2\necho protected_custody_request_failed >&2\nexit 1\n");
    auto s = signer();
    ASSERT_TRUE(s);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(text_of(s->descriptor()), "protected presence helper rejected the operation");
    const std::string logged = ::testing::internal::GetCapturedStderr();
    // The search includes the mark and the closing newline, so a line that arrives cut short or
    // joined to the next one fails.
    EXPECT_NE(logged.find("Corvanthel protected presence helper: Corvanthel presence prompt: "
                          "/usr/bin/pkcheck ended with status 1: Could not connect\n"),
              std::string::npos)
        << logged;
    EXPECT_NE(
        logged.find("Corvanthel protected presence helper: protected_custody_request_failed\n"),
        std::string::npos)
        << logged;
}

// Status 126 from the helper means cancelled, and it is also what a shell reports for a file it
// cannot execute. A failed start must not be mistaken for the user's refusal.
TEST_F(HelperClient, AFailedStartIsUnavailableNeverCancelled) {
    answer(ready());
    // Without an execute bit the file still passes the checks at creation, so the failure appears
    // only when it is to be started.
    install(print_answer(), fs::perms(0600));
    auto s = signer();
    ASSERT_TRUE(s);
    EXPECT_EQ(text_of(s->descriptor()), "protected presence helper is unavailable");

    // The interpreter is missing: the start fails inside the kernel.
    const std::string script = "#!/nonexistent/interpreter\n";
    // Written by hand because install would put its own /bin/sh line first. The digest must be
    // renewed too, or the client would report a substituted file before trying to start it.
    std::ofstream(helper_, std::ios::binary | std::ios::trunc) << script;
    fs::permissions(helper_, fs::perms(0700));
    digest_ = sha256_hex(script);
    s = signer();
    ASSERT_TRUE(s);
    EXPECT_EQ(text_of(s->descriptor()), "protected presence helper is unavailable");
}

TEST_F(HelperClient, DescriptorAnswersAreChecked) {
    install(print_answer());
    // One signer serves all the cases, since only the answer file changes and the script's digest
    // stays the same.
    auto s = signer();
    ASSERT_TRUE(s);
    // Builds an answer from the valid one with a single change, so the expected error can be
    // traced to that change.
    auto with = [&](auto change) {
        HelperResponse r = ready();
        change(r);
        return *write_helper_response(r);
    };
    // A failure answer must carry neither key nor mechanisms. The same "unavailable" state with
    // these fields left in is reported as an invalid failure response.
    auto empty_key = [](HelperResponse& r) {
        r.public_key.clear();
        r.custody_mechanism.clear();
        r.user_presence_mechanism.clear();
    };
    const std::string valid = *write_helper_response(ready());
    // The key's Base64 text without its prefix, used below to build one key with a prefix in
    // capitals and one with the prefix doubled.
    const std::string bytes = key_text_.substr(public_key_prefix.size());
    // The cases follow the stages of checking: JSON shape, then contract, purpose and scope, then
    // the failure state, then the descriptor and its policy. An unknown field, a repeated "state",
    // text after the object and a value that is not an object all fail at the first stage.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {valid, "ok"},
        {valid + " \n\t", "ok"},
        {with([](HelperResponse& r) {
             // A second custody mechanism accepted for macOS. The Windows one further down is
             // refused because the signer was created for "macos".
             r.custody_mechanism = "macos_secure_enclave_p256_non_exportable";
         }),
         "ok"},
        // A missing signature reads as empty.
        {valid.substr(0, valid.find(",\"signature\"")) + "}", "ok"},
        {valid.substr(0, valid.size() - 1) + ",\"extra\":\"\"}",
         "protected presence helper response is invalid"},
        {"{\"state\":\"ready\"," + valid.substr(1),
         "protected presence helper response is invalid"},
        {valid + "x", "protected presence helper response is invalid"},
        {"[]", "protected presence helper response is invalid"},
        {with([](HelperResponse& r) { r.purpose = "account_service_presence"; }),
         "protected presence helper response scope is invalid"},
        {with([](HelperResponse& r) { r.key_scope = std::string(64, 'b'); }),
         "protected presence helper response scope is invalid"},
        {with([](HelperResponse& r) { r.contract += "x"; }),
         "protected presence helper response scope is invalid"},
        {with([&](HelperResponse& r) {
             r.state = "cancelled";
             empty_key(r);
         }),
         "protected_presence_cancelled"},
        {with([&](HelperResponse& r) {
             r.state = "locked";
             empty_key(r);
         }),
         "protected_presence_locked"},
        {with([&](HelperResponse& r) {
             r.state = "unavailable";
             empty_key(r);
         }),
         "protected_presence_unavailable"},
        {with([](HelperResponse& r) { r.state = "unavailable"; }),
         "protected presence helper failure response is invalid"},
        // The scope is checked before the failure state.
        {with([&](HelperResponse& r) {
             r.state = "cancelled";
             r.key_scope = std::string(64, 'b');
         }),
         "protected presence helper response scope is invalid"},
        {*write_helper_response(signed_answer()),
         "protected presence helper returned an invalid descriptor"},
        {with([](HelperResponse& r) { r.signature = "AAAA"; }),
         "protected presence helper returned an invalid descriptor"},
        {with([](HelperResponse& r) { r.custody_mechanism = "windows_tpm2_p256_non_exportable"; }),
         "protected presence helper policy is invalid"},
        {with([](HelperResponse& r) { r.user_presence_mechanism = "linux_polkit_pam_one_use"; }),
         "protected presence helper policy is invalid"},
        {with([&](HelperResponse& r) { r.public_key = key_text_.substr(0, key_text_.size() - 1); }),
         "protected presence helper policy is invalid"},
        {with([&](HelperResponse& r) { r.public_key = "P256:X963:" + bytes; }),
         "protected presence helper policy is invalid"},
        {with([&](HelperResponse& r) { r.public_key = "p256:x963:p256:x963:" + bytes; }),
         "protected presence helper policy is invalid"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        answer(text);
        EXPECT_EQ(text_of(s->descriptor()), expected);
        // Initialization judges answers by the same rules as the descriptor request, so both calls
        // must give the same result for each text.
        EXPECT_EQ(text_of(s->initialize_after_user_approval()), expected);
    }
}

TEST_F(HelperClient, PublicKeyTextMustBeACanonicalPoint) {
    // Has the length and the 04 marker of an uncompressed point, but encodes x = 0 and y = 1,
    // which do not satisfy the P-256 equation. Only a check of the curve itself can refuse it.
    std::array<std::uint8_t, 65> off_curve{};
    off_curve[0] = 0x04;
    off_curve[64] = 1;
    // The marker and the 32 bytes of x, with the marker then set to 02: the compressed form, which
    // is a legal encoding elsewhere but not accepted here.
    std::vector<std::uint8_t> compressed(public_key_.begin(), public_key_.begin() + 33);
    compressed[0] = 0x02;
    const std::string prefix(public_key_prefix);
    EXPECT_TRUE(decode_public_key(key_text_));
    // The remaining texts lack the prefix, have nothing after it, or swap the first Base64
    // character for "-", which leaves the length unchanged.
    for (const std::string& text :
         {prefix + encoding::base64_encode(off_curve), prefix + encoding::base64_encode(compressed),
          key_text_.substr(prefix.size()), prefix,
          // A URL-safe character where the standard alphabet is required.
          prefix + "-" + key_text_.substr(prefix.size() + 1)}) {
        SCOPED_TRACE(text);
        auto key = decode_public_key(text);
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error(), SigningHelperError::PublicKeyInvalid);
    }
}

TEST_F(HelperClient, SigningAnswersAreVerified) {
    install(print_answer());
    auto s = signer();
    ASSERT_TRUE(s);
    // Keeps the state, scope and key valid and replaces just the signature text, so a refusal
    // concerns the signature alone.
    auto with_signature = [&](std::string signature) {
        HelperResponse r = signed_answer();
        r.signature = std::move(signature);
        return r;
    };
    const HelperResponse good = signed_answer();
    // A valid signature in the other Base64 forms.
    std::vector<std::uint8_t> raw = *encoding::base64_decode(
        good.signature, encoding::Base64Alphabet::UrlSafe, encoding::Padding::Unpadded);
    // A signature by this key over the right digest is well formed and fails only when it is
    // verified against the public key in the answer.
    auto other_key = *crypto::p256_generate();
    HelperResponse ready_state = good;
    // The signature stays valid, but the state does not say "signed". That alone must stop the
    // client from using it.
    ready_state.state = "ready";
    const std::vector<std::pair<HelperResponse, std::string>> cases = {
        {good, "ok"},
        {ready_state, "protected presence helper did not authorize signing"},
        {with_signature(encoding::base64_encode(raw)),
         "protected presence helper signature is invalid"},
        {with_signature(encoding::base64_encode(raw, encoding::Base64Alphabet::UrlSafe)),
         "protected presence helper signature is invalid"},
        {with_signature(""), "protected presence helper signature is invalid"},
        {with_signature(encoding::base64_encode(*crypto::p256_sign_digest(other_key, digest),
                                                encoding::Base64Alphabet::UrlSafe,
                                                encoding::Padding::Unpadded)),
         "protected presence helper signature is invalid"},
        {with_signature(good.signature.substr(0, 84)),
         "protected presence helper signature is invalid"},
    };
    // Includes a signature cut to 84 characters. As a multiple of four this is still well-formed
    // Base64, but it decodes to just 63 bytes.
    for (const auto& [response, expected] : cases) {
        SCOPED_TRACE(response.signature);
        answer(response);
        EXPECT_EQ(text_of(s->sign_sha256_digest("host_sign", "psi_123456789", digest)), expected);
    }
    // The standard alphabet proper: a signature that needs "+" or "/" there.
    for (int attempt = 0; attempt < 64; ++attempt) {
        std::array<std::uint8_t, 32> d{};
        d[0] = static_cast<std::uint8_t>(attempt);
        auto sig = *crypto::p256_sign_digest(key_, d);
        std::string standard = encoding::base64_encode(sig, encoding::Base64Alphabet::Standard,
                                                       encoding::Padding::Unpadded);
        if (standard.find_first_of("+/") == std::string::npos) {
            continue;
        }
        answer(with_signature(standard));
        // Passes the digest that was really signed, so the alphabet is the only thing wrong with
        // the answer.
        EXPECT_EQ(text_of(s->sign_sha256_digest("host_sign", "psi_123456789", d)),
                  "protected presence helper signature is invalid");
        break;
    }
}

TEST_F(HelperClient, SigningScopeIsCheckedBeforeTheHelperStarts) {
    install(print_answer());
    answer(signed_answer());
    auto host = signer();
    // Shares the script and answer with the host signer but has the other purpose, for which the
    // permitted operation and reference prefix differ.
    auto presence = signer({5s, 5s}, "account_service_presence");
    ASSERT_TRUE(host && presence);
    const std::string refused = "protected presence helper scope is invalid";
    // The purpose, operation and reference prefix have to agree. Here the operation fits the host
    // signer and the prefix does not; in the next call neither fits.
    EXPECT_EQ(text_of(host->sign_sha256_digest("host_sign", "pnhc_123456789", digest)), refused);
    EXPECT_EQ(text_of(host->sign_sha256_digest("assert", "pnhc_123456789", digest)), refused);
    EXPECT_EQ(text_of(host->sign_sha256_digest("describe", "describe", digest)), refused);
    // Twelve characters are one too few, since "psi_123456789" with thirteen is accepted
    // elsewhere. The next reference has thirteen and is refused for its dot.
    EXPECT_EQ(text_of(host->sign_sha256_digest("host_sign", "psi_12345678", digest)), refused);
    EXPECT_EQ(text_of(host->sign_sha256_digest("host_sign", "psi_1234567.9", digest)), refused);
    // 4 + 125 = 129 characters, one more than the longest accepted reference, which is tried below
    // with 4 + 124 = 128.
    EXPECT_EQ(
        text_of(host->sign_sha256_digest("host_sign", "psi_" + std::string(125, 'a'), digest)),
        refused);
    EXPECT_EQ(text_of(presence->sign_sha256_digest("host_sign", "psi_123456789", digest)), refused);
    EXPECT_EQ(start_count(), 0u);
    // The longest reference reaches the helper, whose answer names the other purpose.
    EXPECT_EQ(
        text_of(host->sign_sha256_digest("host_sign", "psi_" + std::string(124, 'a'), digest)),
        "ok");
    // Operation and prefix fit this signer, so the helper does start. The fixed answer names
    // "lantrove_host", and the refusal now comes from checking the response.
    EXPECT_EQ(text_of(presence->sign_sha256_digest("assert", "pnhc_123456789", digest)),
              "protected presence helper response scope is invalid");
    // One start for each of the last two calls; the refused ones above added none.
    EXPECT_EQ(start_count(), 2u);
}

} // namespace
} // namespace corvanthel::host_presence
