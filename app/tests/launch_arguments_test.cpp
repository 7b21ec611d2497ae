/*
 * Checks how the arguments of one launch become an exit status with a line on stderr, or pending
 * records. The first tests run the built executable through run_shell and compare its whole
 * output. Later ones call route_launch_arguments in this process and build a PendingState from the
 * result, which is the path a link or file takes into its record. The prefixes at the top tell
 * which step refused, so an expected line also shows which check came first. The remaining tests
 * cover the context thread, the desktop entry and the automation flag.
 */
#include "shell/launch_arguments.hpp"

#include <pthread.h>

#include <fstream>

#include <gtest/gtest.h>

#include "corvanthel/installation_integrity/manual_update.hpp"
#include "integrity_fixture.hpp"
#include "scratch_environment.hpp"
#include "shell/deep_links.hpp"
#include "shell/pending_state.hpp"
#include "shell/startup.hpp"
#include "shell_executable.hpp"

namespace corvanthel::app {
namespace {

namespace fs = std::filesystem;
using corvanthel::testing::TempDir;

// Together with status 101 this line means the arguments were accepted and the launch went on
// until it needed a display. The rows that expect it count on the child process finding none.
const std::string started = "Corvanthel desktop runtime failed: no display is available";
// A launch with a link of the scheme that no step takes says so first.
const std::string unknown_started =
    "Corvanthel was given a link it does not open; nothing was done.\n" + started;
const std::string manual_invalid = "Corvanthel manual update verification failed: Corvanthel "
                                   "manual update verification arguments are invalid.";
// Each activation step puts its own prefix before the reason, so two steps that refuse for similar
// reasons can still be told apart.
const std::string web_prefix = "Corvanthel native web sign-in activation failed: ";
const std::string web_invalid = web_prefix + "Native web sign-in request is invalid.";
const std::string broker_prefix = "Corvanthel Lantrove activation failed: ";
const std::string direct_prefix = "Corvanthel direct navigation failed: ";
const std::string file_prefix = "Corvanthel private object activation failed: ";

// The tail follows the slash directly, so web("//x") gives three slashes in a row after
// web-signin.
std::string web(const std::string& tail) {
    return "corvanthel://web-signin/" + tail;
}
// Gives an identifier of exactly the asked length, prefix included: id_of(28) is "nws_" and 24
// letters. The length must be at least 4, as the subtraction is unsigned and would wrap round
// below that.
std::string id_of(std::size_t length) {
    return "nws_" + std::string(length - 4, 'A');
}

// The stream is a temporary, so the content is flushed and the file closed before the permissions
// change. If the file could not be created, fs::permissions throws and the test fails here rather
// than later with a misleading message.
std::string write_file(const fs::path& path, const std::string& content, fs::perms perms) {
    std::ofstream(path) << content;
    fs::permissions(path, perms);
    return path.string();
}

// Gives each test its own scratch folder with a runtime folder inside it. scratch_ must stay
// declared before runtime_, whose initialiser reads its path.
class LaunchArguments : public ::testing::Test {
  protected:
    TempDir scratch_;
    fs::path runtime_ = scratch_.path() / "run";
    void SetUp() override { fs::create_directory(runtime_); }
    // Makes a file that passes the carrier checks: an absolute path, the right suffix, some
    // content, and access for the owner alone. The content must not be empty by default, as an
    // empty carrier is refused.
    std::string carrier(const std::string& name, const std::string& content = "sealed") {
        return write_file(scratch_.path() / name, content,
                          fs::perms::owner_read | fs::perms::owner_write);
    }
};

TEST_F(LaunchArguments, ExecutableAnswersEachLaunchWithItsStatusAndLine) {
    const std::string good_carrier = carrier("a.corvanthel-private-object");
    const std::string second_carrier = carrier("b.corvanthel-private-object");
    // The byte 0xff cannot occur in UTF-8. Such an argument is passed over altogether: its row
    // expects a normal start, with neither the sign-in refusal that other bad tails get nor the
    // line about an unknown link.
    const std::string invalid_utf8_link = web(id_of(28)) + "\xff";
    // Rows come in groups, one for each step, and sit on both sides of a limit where there is one.
    // A sign-in identifier of 27 characters is refused and one of 28 accepted, 128 is accepted and
    // 129 refused. The manual update flag must come first, once, with four paths after it, so
    // three or five paths fail, and so does a flag in second place. A name that is only the
    // carrier suffix is no candidate and starts normally.
    const struct {
        std::vector<std::string> arguments;
        int status;
        std::string line;
    } cases[] = {
        {{}, 101, started},
        {{"--verify-manual-update", "a", "b", "c"}, 2, manual_invalid},
        {{"--verify-manual-update", "a", "b", "c", "d", "e"}, 2, manual_invalid},
        {{"x", "--verify-manual-update", "a", "b", "c"}, 2, manual_invalid},
        {{"--verify-manual-update", "--verify-manual-update", "b", "c", "d"}, 2, manual_invalid},
        {{"--verify-manual-update", "a", "b", "c", "d", "corvanthel://recovery"},
         2,
         manual_invalid},
        {{web(id_of(28))}, 101, started},
        {{web(id_of(27))}, 2, web_invalid},
        {{web(id_of(128))}, 101, started},
        {{web(id_of(129))}, 2, web_invalid},
        {{web("//" + id_of(28))}, 101, started},
        {{web(id_of(28) + "/")}, 2, web_invalid},
        {{web(id_of(28) + "?")}, 2, web_invalid},
        {{web(id_of(28) + "#x")}, 2, web_invalid},
        // Without the exact prefix a link is no candidate, so these start normally
        // (and say the link is not one the application opens).
        {{"corvanthel://web-signin:7/" + id_of(28)}, 101, unknown_started},
        {{"corvanthel://me@web-signin/" + id_of(28)}, 101, unknown_started},
        {{web("nws_" + std::string(23, 'A') + "%")}, 2, web_invalid},
        {{web(id_of(28)), web("bad")},
         2,
         web_prefix + "Several native web sign-in requests were supplied."},
        {{"corvanthel://web-signin"}, 101, unknown_started},
        {{invalid_utf8_link}, 101, started},
        {{"corvanthel://lantrove/requests/req-1"}, 101, started},
        {{"corvanthel://lantrove/requests/req-1", "x"},
         2,
         broker_prefix + "Corvanthel broker activation arguments are invalid."},
        {{"corvanthel://lantrove/requests/a", "corvanthel://lantrove/requests/b"},
         2,
         broker_prefix + "Corvanthel broker activation arguments are invalid."},
        {{"corvanthel://lantrove/requests/ab"},
         2,
         broker_prefix + "Corvanthel broker activation is invalid."},
        {{"corvanthel://backup"}, 101, started},
        {{"corvanthel://lantrove/"}, 101, unknown_started},
        {{"corvanthel://Recovery"}, 101, unknown_started},
        {{"corvanthel://recovery", "corvanthel://recovery"},
         2,
         direct_prefix + "Several direct Corvanthel destinations were supplied."},
        {{"corvanthel://recovery", "corvanthel://lantrove"},
         2,
         direct_prefix + "Several direct Corvanthel destinations were supplied."},
        {{"a.corvanthel-private-object"},
         2,
         file_prefix + "private-object carrier path is invalid"},
        {{good_carrier, second_carrier},
         2,
         file_prefix + "Several private-object carriers were supplied."},
        {{carrier("empty.corvanthel-private-object", "")},
         2,
         file_prefix + "private-object carrier file is invalid"},
        {{(scratch_.path() / "gone.corvanthel-private-object").string()},
         2,
         file_prefix + "private-object carrier is unavailable"},
        {{".corvanthel-private-object"}, 101, started},
        // The first refusal hides every later one.
        {{web("bad"), "corvanthel://recovery", "corvanthel://recovery"}, 2, web_invalid},
        {{web(id_of(28)), "corvanthel://recovery", good_carrier}, 101, started},
    };
    // The rows share one runtime folder and run one after another, each in a process of its own.
    for (const auto& c : cases) {
        const auto result = testing::run_shell(c.arguments, runtime_);
        const std::string label = ::testing::PrintToString(c.arguments);
        // A process ended by a signal has no exit status to compare, so the test stops here in
        // that case.
        ASSERT_TRUE(result.exited) << label;
        EXPECT_EQ(result.exit_status, c.status) << label;
        // The whole of stderr is compared, so an extra warning from the executable fails the row
        // as surely as a wrong line does.
        EXPECT_EQ(result.stderr_text, c.line + "\n") << label;
        EXPECT_EQ(result.stdout_text, "") << label;
    }
}

TEST_F(LaunchArguments, ManualUpdateModePrintsTheReceiptAndNothingElse) {
    const auto hex = corvanthel::testing::sha256_hex_of;
    // The name and content must agree with the manifest below: the same file name, and "package
    // bytes" is 13 bytes long, the value of artifactBytes. Changing either one here means changing
    // the manifest too.
    const std::string artifact =
        write_file(scratch_.path() / "Corvanthel-0.2.0.zip", "package bytes", fs::perms::owner_all);
    const std::string executable =
        write_file(scratch_.path() / "installed", "installed executable", fs::perms::owner_all);
    const std::string manifest = write_file(
        scratch_.path() / "manifest.json",
        R"({"contract":"corvanthel.desktop.manual-product-update.v1","protocolVersion":1,)"
        R"("releaseVersion":"0.2.0","releaseSequence":131072,)"
        R"("productId":"com.tessiverde.desktop.corvanthel","productName":"Corvanthel",)"
        R"("platform":"macos","osVersion":"14.0","architecture":"arm64",)"
        R"("artifactKind":"app_archive","artifactFileName":"Corvanthel-0.2.0.zip",)"
        R"("artifactBytes":13,"artifactSha256":")" +
            hex("package bytes") + "\"}",
        fs::perms::owner_all);
    // The record describes the installed product: its digest is that of the executable written
    // above, and its release sequence 65536 is lower than the manifest's 131072.
    const std::string record = write_file(
        scratch_.path() / "installed.json",
        R"({"contract":"corvanthel.desktop.product-installation.v1","protocolVersion":1,)"
        R"("installationIdentity":"install-1","productId":"com.tessiverde.desktop.corvanthel",)"
        R"("releaseSequence":65536,"executableSha256":")" +
            hex("installed executable") + "\"}",
        fs::perms::owner_all);

    // The order of the four paths matters: manifest, artifact, installation record, installed
    // executable.
    auto result = testing::run_shell(
        {"--verify-manual-update", manifest, artifact, record, executable}, runtime_);
    EXPECT_EQ(result.exit_status, 0) << result.stderr_text;
    EXPECT_EQ(result.stderr_text, "");
    // The receipt takes its release sequence from the manifest, not from the installed record, and
    // carries both digests. It is compared as text, so the order of its fields and the single
    // closing newline count as well.
    EXPECT_EQ(result.stdout_text,
              R"({"contract":"corvanthel.desktop.manual-product-update-receipt.v1",)"
              R"("protocolVersion":1,"productId":"com.tessiverde.desktop.corvanthel",)"
              R"("releaseSequence":131072,"artifactSha256":")" +
                  hex("package bytes") + R"(","executableSha256":")" + hex("installed executable") +
                  R"(","state":"verified_for_explicit_install"})" + "\n");
    // The mode never starts the application, so it claims no runtime folder.
    EXPECT_FALSE(fs::exists(runtime_ / "corvanthel"));

    // Links and carrier names are plain paths here.
    result = testing::run_shell(
        {"--verify-manual-update", "corvanthel://recovery", artifact, record, executable},
        runtime_);
    EXPECT_EQ(result.exit_status, 2);
    // The reason comes from the manifest reader itself, called here with the same string. The test
    // therefore fixes the prefix and the passing on of the reason, and leaves the reader free to
    // change its wording.
    EXPECT_EQ(result.stderr_text,
              "Corvanthel manual update verification failed: " +
                  manual_update::read_manual_update_manifest("corvanthel://recovery").error() +
                  "\n");
}

TEST_F(LaunchArguments, OneLaunchMaySeedThreeRecords) {
    const std::string file = carrier("a.corvanthel-private-object");
    // route_launch_arguments takes the full list, with the program's own path as the first entry,
    // unlike the argument lists given to run_shell.
    const std::vector<std::string> arguments{"/opt/corvanthel-desktop-corvanthel", web(id_of(28)),
                                             "corvanthel://backup", file};
    auto routed = route_launch_arguments(arguments);
    ASSERT_TRUE(routed);
    PendingState state(*routed);
    // Returns a copy of what the record holds, since a lambda with a plain auto result returns by
    // value. The outer value() throws if the record could not be read, which fails the test.
    auto read = [](auto& record) { return record.with([](auto& v) { return v; }).value(); };
    EXPECT_EQ(read(state.web_signin), id_of(28));
    // The link says backup, yet the destination stored is "Recovery": the record holds the name of
    // the destination, not the text of the link.
    EXPECT_EQ(read(state.direct_navigation), "Recovery");
    // The stored path is the canonical one, so the expected side must be resolved too, or a
    // scratch folder reached through a symbolic link would make them differ.
    EXPECT_EQ(read(state.private_object_file), fs::canonical(file));
    EXPECT_EQ(read(state.broker_activation), std::nullopt);

    // The executable's own entry is scanned too.
    const std::vector<std::string> link_first{"corvanthel://lantrove/requests/req-1", "x"};
    // Two entries in all are accepted here, while the table refuses the same two strings when they
    // follow the program's path and make three. The broker rule counts the whole list.
    routed = route_launch_arguments(link_first);
    ASSERT_TRUE(routed);
    EXPECT_EQ(routed->broker_activation->request_id(), "req-1");
}

// A link of the scheme that no step takes is kept for the page to say so.
TEST_F(LaunchArguments, ALinkNoStepTakesIsKeptForThePage) {
    const struct {
        std::vector<std::string> arguments;
        bool unknown;
    } cases[] = {
        {{"exe", "corvanthel://nowhere/else"}, true},
        {{"exe", "corvanthel://recovery", "corvanthel://recovery/"}, true},
        {{"exe", "corvanthel://recovery"}, false},
        {{"exe", "corvanthel://lantrove/requests/req-1"}, false},
        {{"exe", web(id_of(28))}, false},
        {{"exe", "https://nowhere.test/else", "corvanthel:/nowhere"}, false},
    };
    for (const auto& c : cases) {
        auto routed = route_launch_arguments(c.arguments);
        ASSERT_TRUE(routed) << ::testing::PrintToString(c.arguments);
        PendingState state(*routed);
        EXPECT_EQ(claim_unknown_link(state.unknown_link).value(), c.unknown)
            << ::testing::PrintToString(c.arguments);
    }
}

TEST_F(LaunchArguments, ASymbolicLinkToACarrierIsRefused) {
    // The target would be accepted if named directly, so the refusal can only come from the link.
    const fs::path target = carrier("real.corvanthel-private-object");
    const fs::path link = scratch_.path() / "link.corvanthel-private-object";
    fs::create_symlink(target, link);
    const std::vector<std::string> arguments{"exe", link.string()};
    EXPECT_EQ(route_launch_arguments(arguments).error().line,
              file_prefix + "private-object carrier file is invalid");
}

// The callable has finished by the time the call returns, which is why the stack size can be read
// straight afterwards without a lock.
TEST(ContextThread, RunsOnAnEightMebibyteStackAndReportsAnAbnormalEnd) {
    std::size_t stack = 0;
    ASSERT_TRUE(run_on_context_thread([&] {
        pthread_attr_t attributes;
        // A failed ASSERT leaves only the lambda. The size then stays 0 and the comparison after
        // the call fails as well.
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
        ASSERT_EQ(pthread_attr_getstacksize(&attributes, &stack), 0);
        pthread_attr_destroy(&attributes);
    }));
    // At least, not exactly, because the system may give a thread more stack than was asked for.
    EXPECT_GE(stack, context_thread_stack_bytes);
    // An exception leaving a thread's function would end the whole process, so it has to be caught
    // on that thread and returned as an error. The caller gets a fixed sentence, and the
    // exception's own text is dropped.
    EXPECT_EQ(run_on_context_thread([] { throw std::runtime_error("no context"); }).error(),
              "Corvanthel generated application context failed during its creation");
}

// The desktop entry hands an opened link to the executable as its one argument,
// the shape the broker activation rule accepts; it starts it through env with
// LD_BIND_NOW set, which the application binds its libraries by.
TEST(SchemeHandler, DesktopEntryRegistersTheSchemeForTheExecutable) {
    std::ifstream entry(fs::path(CORVANTHEL_SOURCE_DIR) /
                        "app/corvanthel-desktop-corvanthel.desktop");
    std::vector<std::string> lines;
    for (std::string line; std::getline(entry, line);) {
        lines.push_back(line);
    }
    // A missing or unreadable file shows up here as no lines, and front() below needs at least
    // one.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "[Desktop Entry]");
    // Exactly one match is asked for, so a line given twice fails just as a missing one does.
    auto has = [&](const std::string& line) { return std::ranges::count(lines, line) == 1; };
    EXPECT_TRUE(has("Exec=env LD_BIND_NOW=1 corvanthel-desktop-corvanthel %u"));
    EXPECT_TRUE(has("MimeType=x-scheme-handler/corvanthel;"));
}

} // namespace
} // namespace corvanthel::app

namespace corvanthel::app {
namespace {

TEST(Automation, OnlyTheExactFlagAsksForItAndItRoutesNoActivation) {
    struct Case {
        std::vector<std::string> arguments;
        bool requested;
    };
    // The flag may stand after other arguments, but it must match as a whole and in case: a value
    // after it, a capital letter or a single dash makes it something else.
    const Case cases[] = {
        {{"corvanthel-desktop-corvanthel", "--automation"}, true},
        {{"corvanthel-desktop-corvanthel", "corvanthel://recovery", "--automation"}, true},
        {{"corvanthel-desktop-corvanthel"}, false},
        {{"corvanthel-desktop-corvanthel", "--automation=1"}, false},
        {{"corvanthel-desktop-corvanthel", "--Automation"}, false},
        {{"corvanthel-desktop-corvanthel", "-automation"}, false},
    };
    for (const Case& c : cases) {
        // The tests' build is made with the test option, so the flag counts here.
        EXPECT_EQ(automation_requested(c.arguments), c.requested) << c.arguments.back();
    }
    // The flag passes through routing without being refused and without filling any of the four
    // activation fields.
    auto routed = route_launch_arguments(std::vector<std::string>{"app", "--automation"});
    ASSERT_TRUE(routed);
    EXPECT_FALSE(routed->direct_destination || routed->web_signin_request_id ||
                 routed->broker_activation || routed->private_object_file);
}

} // namespace
} // namespace corvanthel::app
