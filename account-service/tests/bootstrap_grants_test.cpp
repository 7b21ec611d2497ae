/*
 * Exercises the flow in which an app instance gets a bootstrap grant with the help of an instance
 * already enrolled on the account. The target begins a request, the source lists it and either
 * rejects it or records the actor's grant, and the target then collects that grant; the states of
 * request and delivery move along together. The tests open the service or its session on a
 * prepared snapshot, take one step and compare the result, the working snapshot, the last audit
 * event and in places the file on disk. Methods such as begin_bootstrap take the current time as
 * text, so a test moves the clock by passing another one.
 */
#include "corvanthel/account_service/bootstrap/bootstrap_grants.hpp"

#include "corvanthel/account_service/accounts/device_account_service.hpp"
#include "corvanthel/account_service/values/service_values.hpp"
#include "service_fixture.hpp"
#include "vault_fixtures.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace corvanthel::account_service {
namespace {

using namespace testing;
using Kind = VaultError::Kind;

const char* const now = "2026-01-01T10:01:00Z";
// The callers differ in just the parts that decide a case. source is the instance base() enrolls,
// target is the same application and signer under a new instance id, sibling is a second
// application allowed to begin, and account_service is one that is turned away as unauthorized.
const VerifiedCaller source{"macos", desktop_app, "inst-src", "TEAM.signer"};
const VerifiedCaller target{"macos", desktop_app, "inst-new", "TEAM.signer"};
const VerifiedCaller sibling{"macos", sibling_app, "inst-sib", "TEAM.signer"};
const VerifiedCaller account_service{"macos", "com.tessiverde.desktop.accountservice", "inst-svc",
                                     "TEAM.signer"};
// The last six digits are capitals on purpose: begin_bootstrap accepts them and stores the
// challenge in lower case.
const std::string challenge = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ABCDEF";

// One selected, aligned account "da-1" whose only enrolled host is "inst-src".
VaultSnapshot base() {
    VaultSnapshot s;
    s.schema_version = vault_schema_version;
    // The snapshot starts at revision 1 with one audit event of that revision, so the first commit
    // in a test shows up as revision 2 in both.
    s.revision = 1;
    s.audit = {{1, "account_selected", "dav_x", desktop_app, "2026-01-01T00:00:00Z"}};
    DeviceAccountRecord a = account("da-1", "inst-src");
    a.selected = a.default_account = true;
    s.accounts.emplace("da-1", a);
    return s;
}

AppInstance app(const std::string& id, const char* product, const char* status = "active") {
    return {id, product, status, "2026-01-01T00:00:00Z"};
}
EnrollmentHost host(const std::string& enrollment, const std::string& instance,
                    const char* state = "active") {
    return {enrollment, instance, state, "2026-01-01T00:00:00Z"};
}

// Takes the fixture's request and makes it a pending one with its own times. By default it is
// created at 10:01 and expires at 10:05, so it has four minutes left at now.
LocalBootstrapRequest pending_request(const std::string& id, const std::string& created = now,
                                      const std::string& expires = "2026-01-01T10:05:00Z") {
    LocalBootstrapRequest r = request(id, "da-1");
    r.state = "pending";
    r.created_at = created;
    r.expires_at = expires;
    return r;
}

// "2026-01-01T10:mm:ssZ" for up to an hour after 10:00.
std::string seconds_after_ten(int seconds) {
    // Builds two digits by division, so it holds for values from 0 to 99. For example 149 seconds
    // give minute 2 and second 29, hence "2026-01-01T10:02:29Z".
    auto two = [](int n) { return std::string{char('0' + n / 10), char('0' + n % 10)}; };
    return "2026-01-01T10:" + two(seconds / 60) + ":" + two(seconds % 60) + "Z";
}

class BootstrapTest : public ServiceFixture {
  protected:
    // The number picks the key: p256_key_text(4) is used where a test needs a different one.
    const std::string key = p256_key_text(3);

    // The default expiry lies exactly 300 s after now, the longest window that is accepted.
    std::expected<LocalBootstrapRequest, VaultError>
    begin(const VerifiedCaller& caller, const std::string& expires = "2026-01-01T10:06:00Z",
          std::vector<std::string> families = {"home"}, const std::string& start = now) {
        return service_->begin_bootstrap("da-1", key, challenge, std::move(families), caller, start,
                                         expires);
    }

    // Goes up by one with every commit, so an unchanged value proves that a call stored nothing.
    std::uint64_t revision() const { return service_->working_snapshot().revision; }
    // Needs at least one event in the list; base() supplies the first.
    const AuditEvent& last_event() const { return service_->working_snapshot().audit.back(); }
};

TEST(BootstrapDispositionWords, EachStateHasItsWord) {
    using State = BootstrapDisposition::State;
    EXPECT_EQ(state_word(State::DeviceNativeStartAvailable), "device_native_start_available");
    EXPECT_EQ(state_word(State::AccountChoiceRequired), "account_choice_required");
    EXPECT_EQ(state_word(State::ReauthenticationRequired), "reauthentication_required");
    EXPECT_EQ(state_word(State::Ready), "ready");
}

TEST_F(BootstrapTest, BeginStoresAPendingRequestNamingTheSource) {
    open_with(base());
    // The two times are given in forms that have to be normalised. 12:01:00.900+02:00 is stored as
    // 10:01:00Z, and the expiry 10:05:59.999Z as 10:05:59Z: fractions are cut off, not rounded.
    auto begun =
        service_->begin_bootstrap("da-1", key, challenge, {"home"}, target,
                                  "2026-01-01T12:01:00.900+02:00", "2026-01-01T10:05:59.999Z");
    ASSERT_TRUE(begun) << begun.error().message();
    const LocalBootstrapRequest& r = *begun;
    // An identifier is the five characters "dlbr_" plus 24 from the URL-safe base64 alphabet, 29
    // in all. The search below starts at offset 5 to skip the prefix.
    ASSERT_EQ(r.request_id.size(), 29u);
    EXPECT_TRUE(r.request_id.starts_with("dlbr_"));
    EXPECT_EQ(r.request_id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                             "0123456789-_",
                                             5),
              std::string::npos);
    // The caller passed neither the source nor the enrollment: the service chose "inst-src" and
    // "enr-da-1" from the account's hosts. The target fields are copied from the verified caller,
    // not from anything it claims in the call.
    EXPECT_EQ(r, (LocalBootstrapRequest{
                     std::string(local_bootstrap_request_contract),
                     r.request_id,
                     "da-1",
                     "enr-da-1",
                     "inst-src",
                     "corvanthel",
                     "macos",
                     desktop_app,
                     "inst-new",
                     "TEAM.signer",
                     key,
                     "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
                     {"home"},
                     "pending",
                     "2026-01-01T10:01:00Z",
                     "2026-01-01T10:05:59Z"}));
    EXPECT_EQ(service_->working_snapshot().bootstrap_requests.at(r.request_id), r);
    // Unlike the stored request, the audit event keeps the time text just as the caller passed it,
    // with its fraction and offset.
    EXPECT_EQ(last_event(), (AuditEvent{2, "bootstrap_requested", stable_audit_ref("da-1"),
                                        desktop_app, "2026-01-01T12:01:00.900+02:00"}));
    EXPECT_EQ(on_disk(), service_->working_snapshot());

    // Two requests never share an identifier.
    auto other = service_->begin_bootstrap("da-1", key, challenge, {"palavorin"}, sibling, now,
                                           "2026-01-01T10:06:00Z");
    // A different instance gets a request of its own while the first is still open.
    ASSERT_TRUE(other) << other.error().message();
    EXPECT_NE(other->request_id, r.request_id);
    // The product follows from the calling application: the desktop gave "corvanthel" above, the
    // sibling gives "palavorin".
    EXPECT_EQ(other->target_product_id, "palavorin");
}

TEST_F(BootstrapTest, RepeatedBeginReturnsTheOpenRequestWithoutACommit) {
    open_with(base());
    auto first = begin(target);
    ASSERT_TRUE(first);
    const auto after_first = revision();

    // Challenge and expiry are not compared.
    auto again = service_->begin_bootstrap("da-1", key, std::string(64, 'b'), {"home"}, target,
                                           "2026-01-01T10:02:00Z", "2026-01-01T10:03:00Z");
    // The answer is the first request unchanged, with its old challenge and expiry, so a caller
    // that repeats the call must use what it gets back and not what it sent.
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(revision(), after_first);

    // The key is compared, however. Another key under the same instance is refused while the first
    // request is open, and does not replace it.
    auto other_key = service_->begin_bootstrap("da-1", p256_key_text(4), challenge, {"home"},
                                               target, now, "2026-01-01T10:06:00Z");
    ASSERT_FALSE(other_key);
    EXPECT_EQ(other_key.error().kind(), Kind::GrantUnavailable);

    // Once the first has lapsed, a new request is opened.
    auto later = service_->begin_bootstrap("da-1", p256_key_text(4), challenge, {"home"}, target,
                                           "2026-01-01T10:06:00Z", "2026-01-01T10:07:00Z");
    ASSERT_TRUE(later) << later.error().message();
    EXPECT_NE(later->request_id, first->request_id);
    // The later call is made at 10:06:00, the very instant the first request expires, and that
    // already counts as lapsed. The commit of the new request also drops the old one from the
    // snapshot.
    EXPECT_FALSE(service_->working_snapshot().bootstrap_requests.contains(first->request_id));
}

TEST_F(BootstrapTest, BeginRefusals) {
    struct Case {
        const char* name;
        std::function<void(VaultSnapshot&)> arrange;
        VerifiedCaller caller;
        std::vector<std::string> families;
        std::string key;
        std::string challenge;
        std::string start;
        std::string expires;
        // Holds the whole error and not just its kind, because the window inside one second is
        // refused as an invalid record with a text of its own.
        VaultError error;
    };
    const auto none = [](VaultSnapshot&) {};
    const std::string good_key = p256_key_text(3);
    const std::string expires = "2026-01-01T10:06:00Z";
    const VaultError grant(Kind::GrantUnavailable);
    const VaultError unavailable(Kind::AccountUnavailable);
    const VaultError unauthorized(Kind::Unauthorized);
    // Each row differs from an acceptable call in one respect. The window is measured with
    // fractions, so 300.5 s is too long even though the stored expiry would lose the half second.
    // The short key has 10 characters of prefix and 21 of body, which makes 31.
    const std::vector<Case> cases = {
        {"expiry 300.5 s after now",
         none,
         target,
         {"home"},
         good_key,
         challenge,
         now,
         "2026-01-01T10:06:00.5Z",
         grant},
        {"expiry at now", none, target, {"home"}, good_key, challenge, now, now, grant},
        {"now not a time", none, target, {"home"}, good_key, challenge, "today", expires, grant},
        {"key of 31 bytes",
         none,
         target,
         {"home"},
         "p256:x963:" + std::string(21, 'A'),
         challenge,
         now,
         expires,
         grant},
        {"challenge of 63 digits",
         none,
         target,
         {"home"},
         good_key,
         challenge.substr(1),
         now,
         expires,
         grant},
        {"desktop asking for two families",
         none,
         target,
         {"home", "palavorin"},
         good_key,
         challenge,
         now,
         expires,
         grant},
        {"sibling asking for home",
         none,
         sibling,
         {"home"},
         good_key,
         challenge,
         now,
         expires,
         grant},
        {"third trusted application",
         none,
         account_service,
         {"home"},
         good_key,
         challenge,
         now,
         expires,
         unauthorized},
        {"account not selected",
         [](VaultSnapshot& s) {
             s.accounts.at("da-1").selected = s.accounts.at("da-1").default_account = false;
         },
         target,
         {"home"},
         good_key,
         challenge,
         now,
         expires,
         unavailable},
        {"account not aligned",
         [](VaultSnapshot& s) { s.accounts.at("da-1").alignment_state = "unavailable"; },
         target,
         {"home"},
         good_key,
         challenge,
         now,
         expires,
         unavailable},
        {"caller listed as revoked",
         [](VaultSnapshot& s) {
             // A caller the account does not list may begin, as target does in base(); one that is
             // listed has to be active there.
             s.accounts.at("da-1").app_instances.push_back(app("inst-new", desktop_app, "revoked"));
         },
         target,
         {"home"},
         good_key,
         challenge,
         now,
         expires,
         unavailable},
        {"caller listed as another application",
         [](VaultSnapshot& s) {
             // The instance id matches but is listed under another application, so the entry does
             // not fit the caller.
             s.accounts.at("da-1").app_instances.push_back(app("inst-new", sibling_app));
         },
         target,
         {"home"},
         good_key,
         challenge,
         now,
         expires,
         unavailable},
        {"only host is the caller itself",
         none,
         source,
         {"home"},
         good_key,
         challenge,
         now,
         expires,
         unavailable},
        {"only host is not active",
         [](VaultSnapshot& s) { s.accounts.at("da-1").enrollment_hosts[0].state = "revoked"; },
         target,
         {"home"},
         good_key,
         challenge,
         now,
         expires,
         unavailable},
        {"host's instance not active",
         [](VaultSnapshot& s) { s.accounts.at("da-1").app_instances[0].status = "revoked"; },
         target,
         {"home"},
         good_key,
         challenge,
         now,
         expires,
         unavailable},
        // Whole seconds leave nothing of a window inside one second.
        {"window inside one second",
         none,
         target,
         {"home"},
         good_key,
         challenge,
         "2026-01-01T10:01:00.2Z",
         "2026-01-01T10:01:00.9Z",
         VaultError::invalid_record("local bootstrap request")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service_.reset();
        VaultSnapshot s = base();
        c.arrange(s);
        open_with(s);
        auto begun = service_->begin_bootstrap("da-1", c.key, c.challenge, c.families, c.caller,
                                               c.start, c.expires);
        ASSERT_FALSE(begun);
        EXPECT_EQ(begun.error(), c.error);
        // The snapshot still equals the one opened, so a refused call commits neither a request
        // nor an audit event.
        EXPECT_EQ(service_->working_snapshot(), s);
    }
    service_.reset();
    open_with(base());
    auto missing = service_->begin_bootstrap("da-9", key, challenge, {"home"}, target, now,
                                             "2026-01-01T10:06:00Z");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), Kind::AccountUnavailable);
    // The counterpart to the 300.5 s row: it shows that the limit itself is still inside the
    // allowed window.
    ASSERT_TRUE(begin(target, "2026-01-01T10:06:00Z")) << "exactly 300 s is allowed";
}

TEST_F(BootstrapTest, SourcePrefersDesktopHostsThenTheSmallerInstance) {
    VaultSnapshot s = base();
    // A reference into s, so the edits below, including those after the first open, change the
    // snapshot that is opened next.
    DeviceAccountRecord& a = s.accounts.at("da-1");
    a.app_instances = {app("z-main", desktop_app), app("a-sib", sibling_app),
                       app("m-main", desktop_app), app("b-gone", desktop_app, "revoked")};
    // "a-sib" has the smallest id but belongs to the sibling, and "b-gone" is a desktop host whose
    // instance is revoked. That leaves "z-main" and "m-main", of which the smaller id wins,
    // regardless of the order in this list.
    a.enrollment_hosts = {host("enr-a", "a-sib"), host("enr-z", "z-main"), host("enr-m", "m-main"),
                          host("enr-b", "b-gone")};
    open_with(s);
    auto begun = begin(target);
    ASSERT_TRUE(begun) << begun.error().message();
    EXPECT_EQ(begun->source_app_instance_id, "m-main");
    EXPECT_EQ(begun->enrollment_id, "enr-m");

    // The sibling host is still a source when it is the only one.
    service_.reset();
    // Only the hosts are replaced; the instances stay as they are. The one desktop host left is
    // revoked, so the choice falls back to the sibling.
    a.enrollment_hosts = {host("enr-a", "a-sib"), host("enr-b", "b-gone")};
    open_with(s);
    begun = begin(target);
    ASSERT_TRUE(begun) << begun.error().message();
    EXPECT_EQ(begun->source_app_instance_id, "a-sib");
}

TEST_F(BootstrapTest, BeginCountsUnexpiredRequestsOfEveryAccount) {
    // The limit is 256 unexpired requests including the new one: with 255 stored it still fits,
    // with 256 it does not.
    for (int stored : {255, 256}) {
        SCOPED_TRACE(stored);
        service_.reset();
        VaultSnapshot s = base();
        s.accounts.emplace("da-2", account("da-2"));
        for (int i = 0; i < stored; ++i) {
            // The requests alternate between two accounts, and two out of three are already
            // rejected. All of them count, so a request takes up room until it expires and not
            // just while it is pending.
            LocalBootstrapRequest r = request("req-" + std::to_string(i), i % 2 ? "da-1" : "da-2");
            // The enrollment has to be the one of the account the request was assigned to,
            // "enr-da-1" or "enr-da-2".
            r.enrollment_id = "enr-" + r.device_account_id;
            r.state = i % 3 ? "rejected" : "pending";
            s.bootstrap_requests.emplace(r.request_id, r);
        }
        open_with(s);
        auto begun = begin(target);
        EXPECT_EQ(begun.has_value(), stored == 255);
        if (!begun) {
            EXPECT_EQ(begun.error().kind(), Kind::GrantUnavailable);
        }
    }
}

TEST_F(BootstrapTest, FailedCommitStoresNoRequest) {
    open_with(base());
    const VaultSnapshot before = service_->working_snapshot();
    // From here on the commit itself fails. The caller gets the store's error, and neither memory
    // nor disk shows the request.
    store_->fail_saves = true;
    auto begun = begin(target);
    ASSERT_FALSE(begun);
    EXPECT_EQ(begun.error().kind(), Kind::CredentialUnavailable);
    EXPECT_EQ(service_->working_snapshot(), before);
    EXPECT_EQ(on_disk(), before);
}

TEST_F(BootstrapTest, PendingListIsTheSourcesOwnOldestHundred) {
    VaultSnapshot s = base();
    for (int i = 0; i < 150; ++i) {
        // Created from 10:00:00 on, one second apart, in scrambled order.
        const std::string id = "req-" + std::to_string(i);
        // 37 and 150 have no common factor, so each second from 0 to 149 is used exactly once
        // while the ids run in another order: req-1 is created at 37 s, req-2 at 74 s and req-5 at
        // 35 s. A list in id order would fail the check below.
        s.bootstrap_requests.emplace(
            id, pending_request(id, seconds_after_ten((i * 37) % 150), "2026-01-01T10:09:00Z"));
    }
    // Created at 09:59, before all the others, so it would head the list if requests that are no
    // longer pending were included. The next one is just as early but has another source.
    LocalBootstrapRequest issued = pending_request("req-issued", "2026-01-01T09:59:00Z");
    issued.state = "issued";
    s.bootstrap_requests.emplace(issued.request_id, issued);
    LocalBootstrapRequest foreign = pending_request("req-foreign", "2026-01-01T09:59:00Z");
    foreign.source_app_instance_id = "inst-other";
    foreign.enrollment_id = "enr-other";
    // The other source is made an active host of the account, so its request is left out for
    // belonging to someone else and not because it was revoked.
    s.accounts.at("da-1").app_instances.push_back(app("inst-other", sibling_app));
    s.accounts.at("da-1").enrollment_hosts.push_back(host("enr-other", "inst-other"));
    s.bootstrap_requests.emplace(foreign.request_id, foreign);
    open_with(s);

    auto listed = service_->pending_bootstraps(source, now);
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), 100u);
    // Oldest first means the seconds 0 to 99 in order. The remaining 50 pending requests are cut
    // off without an error. Those from 61 s on were created after now and are listed all the same.
    for (std::size_t i = 0; i < listed->size(); ++i) {
        EXPECT_EQ((*listed)[i].created_at, seconds_after_ten(static_cast<int>(i)));
        EXPECT_EQ((*listed)[i].state, "pending");
    }
    // Nothing changed, so nothing was committed.
    EXPECT_EQ(service_->working_snapshot(), s);
    EXPECT_EQ(on_disk(), s);

    // The same snapshot seen by the other source shows only its own request.
    auto theirs = service_->pending_bootstraps(
        VerifiedCaller{"macos", sibling_app, "inst-other", "TEAM.signer"}, now);
    ASSERT_TRUE(theirs);
    ASSERT_EQ(theirs->size(), 1u);
    EXPECT_EQ(theirs->front().request_id, "req-foreign");
}

TEST_F(BootstrapTest, PendingListExpiresAndRevokesThenCommitsOnce) {
    VaultSnapshot s = base();
    s.bootstrap_requests.emplace("req-live", pending_request("req-live"));
    // Expires exactly at now, which is already too late.
    s.bootstrap_requests.emplace("req-lapsed", pending_request("req-lapsed", "2026-01-01T10:00:00Z",
                                                               "2026-01-01T10:01:00Z"));
    // A request whose source has since left the account is revoked.
    s.accounts.emplace("da-2", account("da-2", "inst-src"));
    // The request belongs to da-2, where inst-src is about to be revoked. The same instance stays
    // active in da-1, so whether a source is still entitled is decided account by account.
    LocalBootstrapRequest orphan = pending_request("req-orphan");
    orphan.device_account_id = "da-2";
    orphan.enrollment_id = "enr-da-2";
    s.bootstrap_requests.emplace("req-orphan", orphan);
    s.accounts.at("da-2").app_instances[0].status = "revoked";
    open_with(s);

    auto listed = service_->pending_bootstraps(source, now);
    ASSERT_TRUE(listed) << listed.error().message();
    // The caller still gets its request on da-1, although its standing in da-2 is gone.
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().request_id, "req-live");
    const VaultSnapshot& w = service_->working_snapshot();
    // The lapsed request is marked, then compacted away by the commit.
    EXPECT_FALSE(w.bootstrap_requests.contains("req-lapsed"));
    EXPECT_EQ(w.bootstrap_requests.at("req-orphan").state, "revoked");
    // One request expired and another was revoked, but both changes go into a single commit.
    EXPECT_EQ(w.revision, s.revision + 1);
    // The event refers to a fixed text and not to an account id, as one commit can cover several
    // accounts, here da-1 and da-2.
    EXPECT_EQ(last_event(), (AuditEvent{2, "bootstrap_requests_reconciled",
                                        stable_audit_ref("device-account"), desktop_app, now}));
    EXPECT_EQ(on_disk(), w);

    // A second listing finds nothing to change.
    ASSERT_TRUE(service_->pending_bootstraps(source, now));
    // The revoked request is still stored but needs no further change, so the second call commits
    // nothing.
    EXPECT_EQ(service_->working_snapshot().revision, s.revision + 1);

    EXPECT_EQ(service_->pending_bootstraps(source, "later").error().kind(), Kind::GrantUnavailable);
}

TEST_F(BootstrapTest, RejectByTheSource) {
    VaultSnapshot s = base();
    s.bootstrap_requests.emplace("req-1", pending_request("req-1"));
    open_with(s);
    ASSERT_TRUE(service_->reject_bootstrap("req-1", source, now));
    EXPECT_EQ(service_->working_snapshot().bootstrap_requests.at("req-1").state, "rejected");
    EXPECT_EQ(last_event(),
              (AuditEvent{2, "bootstrap_rejected", stable_audit_ref("da-1"), desktop_app, now}));
    EXPECT_EQ(on_disk(), service_->working_snapshot());

    // Only a pending request can be rejected. A second attempt gets Unauthorized, the same answer
    // as for a request the caller has no say over.
    auto again = service_->reject_bootstrap("req-1", source, now);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), Kind::Unauthorized);
}

TEST_F(BootstrapTest, RejectRefusals) {
    struct Case {
        const char* name;
        std::function<void(VaultSnapshot&)> arrange;
        VerifiedCaller caller;
        std::string request_id;
        std::string at;
        Kind kind;
    };
    const auto none = [](VaultSnapshot&) {};
    // The instance that the fixture's request names as its target. It takes part in the request
    // but may not reject it.
    const VerifiedCaller request_target{"macos", sibling_app, "inst-target", "TEAM.signer"};
    // Only an unknown request and an unreadable time give GrantUnavailable. Once the request is
    // found, the other rows give Unauthorized, including the one whose time is the expiry instant
    // 10:05:00.
    const std::vector<Case> cases = {
        {"by the request's target", none, request_target, "req-1", now, Kind::Unauthorized},
        {"unknown request", none, source, "req-9", now, Kind::GrantUnavailable},
        {"now not a time", none, source, "req-1", "soon", Kind::GrantUnavailable},
        {"request expired at now", none, source, "req-1", "2026-01-01T10:05:00Z",
         Kind::Unauthorized},
        {"request already issued",
         [](VaultSnapshot& s) { s.bootstrap_requests.at("req-1").state = "issued"; }, source,
         "req-1", now, Kind::Unauthorized},
        {"source no longer an active host",
         [](VaultSnapshot& s) { s.accounts.at("da-1").enrollment_hosts[0].state = "revoked"; },
         source, "req-1", now, Kind::Unauthorized},
        {"source listed as another application",
         [](VaultSnapshot& s) { s.accounts.at("da-1").app_instances[0].product_id = sibling_app; },
         source, "req-1", now, Kind::Unauthorized},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service_.reset();
        VaultSnapshot s = base();
        s.bootstrap_requests.emplace("req-1", pending_request("req-1"));
        c.arrange(s);
        open_with(s);
        auto rejected = service_->reject_bootstrap(c.request_id, c.caller, c.at);
        ASSERT_FALSE(rejected);
        EXPECT_EQ(rejected.error().kind(), c.kind);
        // The expired request is not even marked as such here: a refused rejection leaves the
        // snapshot untouched, unlike a listing, which tidies up.
        EXPECT_EQ(service_->working_snapshot(), s);
    }
}

TEST_F(BootstrapTest, DispositionNamesTheOpenPath) {
    using D = BootstrapDisposition;
    struct Case {
        const char* name;
        std::function<void(VaultSnapshot&)> arrange;
        VerifiedCaller caller;
        std::string preferred;
        D expected;
    };
    // Two possible sources besides the caller: one of each application.
    const auto both_sources = [](VaultSnapshot& s) {
        // Adds an active sibling host beside inst-src, so that the preferred application has two
        // sources to decide between.
        DeviceAccountRecord& a = s.accounts.at("da-1");
        a.app_instances.push_back(app("inst-sib-src", sibling_app));
        a.enrollment_hosts.push_back(host("enr-sib", "inst-sib-src"));
    };
    // The rows go from fewest accounts to a usable one. Nothing at all means a native start, more
    // than one candidate without a selection needs a choice, a single account that cannot be used
    // asks for reauthentication by its id, and otherwise the answer names account and source.
    // Accounts still waiting in the migration journal count as candidates, so one stored and one
    // legacy account already call for a choice.
    const std::vector<Case> cases = {
        {"no account", [](VaultSnapshot& s) { s.accounts.clear(); }, target, "",
         D::device_native_start_available()},
        {"no account, one legacy account awaiting sync",
         [](VaultSnapshot& s) {
             s.accounts.clear();
             add_migration(s, {"legacy-1"});
         },
         target, "", D::reauthentication_required("legacy-1")},
        {"one account and one legacy account", [](VaultSnapshot& s) { add_migration(s, {"l-1"}); },
         target, "", D::account_choice_required()},
        {"two accounts, none selected",
         [](VaultSnapshot& s) {
             s.accounts.at("da-1").selected = s.accounts.at("da-1").default_account = false;
             s.accounts.emplace("da-2", account("da-2"));
         },
         target, "", D::account_choice_required()},
        {"selected account not aligned",
         [](VaultSnapshot& s) {
             s.accounts.at("da-1").alignment_state = "reconciliation_required";
         },
         target, "", D::reauthentication_required("da-1")},
        {"caller's instance revoked in the account",
         [](VaultSnapshot& s) {
             s.accounts.at("da-1").app_instances.push_back(app("inst-new", desktop_app, "revoked"));
         },
         target, "", D::reauthentication_required("da-1")},
        {"caller is the only host", [](VaultSnapshot&) {}, source, "",
         D::reauthentication_required("da-1")},
        {"host without an active enrollment",
         [](VaultSnapshot& s) { s.accounts.at("da-1").enrollment_hosts[0].state = "rotated"; },
         target, "", D::reauthentication_required("da-1")},
        {"ready", [](VaultSnapshot&) {}, target, "", D::ready("da-1", "inst-src")},
        {"sibling preferred", both_sources, target, sibling_app, D::ready("da-1", "inst-sib-src")},
        {"desktop preferred", both_sources, target, desktop_app, D::ready("da-1", "inst-src")},
        {"no preference: application ids in byte order", both_sources, target, "",
         D::ready("da-1", "inst-src")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service_.reset();
        VaultSnapshot s = base();
        c.arrange(s);
        open_with(s);
        auto disposition = service_->bootstrap_disposition(c.caller, c.preferred);
        ASSERT_TRUE(disposition) << disposition.error().message();
        EXPECT_EQ(*disposition, c.expected);
        // The disposition is only an answer: asking for it commits nothing, whatever the outcome.
        EXPECT_EQ(service_->working_snapshot(), s);
    }
}

TEST_F(BootstrapTest, CompactionLapsesAtTheExpiryInstant) {
    VaultSnapshot s = base();
    // Stores a request and its grant with separate expiry times, so that either can lapse without
    // the other.
    const auto add = [&](const std::string& id, const std::string& request_expires,
                         const std::string& delivery_expires) {
        LocalBootstrapRequest r = request("req-" + id, "da-1");
        r.expires_at = request_expires;
        BootstrapDelivery d = delivery("grant-" + id, r);
        d.expires_at = delivery_expires;
        s.bootstrap_requests.emplace(r.request_id, r);
        s.deliveries.emplace(d.grant_id, d);
    };
    add("at-now", now, "2026-01-01T10:05:00Z");
    // The request outlives now by one microsecond and is kept, so fractions count in the
    // comparison. Its grant expires at now and goes alone: a lapsed grant does not take its
    // request with it.
    add("just-after", "2026-01-01T10:01:00.000001Z", now);
    add("later", "2026-01-01T10:05:00Z", "2026-01-01T10:05:00Z");
    // Opens the session without going through a service method, because compact_history is called
    // on it directly and nothing else should change the snapshot.
    open_session_with(s);

    ASSERT_TRUE(session_->compact_history(now));
    const VaultSnapshot& w = session_->working();
    EXPECT_FALSE(w.bootstrap_requests.contains("req-at-now"));
    // Its grant goes with it although the grant itself has not lapsed.
    EXPECT_FALSE(w.deliveries.contains("grant-at-now"));
    EXPECT_TRUE(w.bootstrap_requests.contains("req-just-after"));
    EXPECT_FALSE(w.deliveries.contains("grant-just-after"));
    EXPECT_TRUE(w.bootstrap_requests.contains("req-later"));
    EXPECT_TRUE(w.deliveries.contains("grant-later"));

    EXPECT_EQ(session_->compact_history("not a time").error(),
              VaultError::invalid_record("history timestamp"));
}

TEST_F(BootstrapTest, CompactionKeepsTheLatest256CompletionsByText) {
    VaultSnapshot s = base();
    // Stores a completion whose map key equals its receipt id, with the given completion time as
    // text.
    const auto complete = [&](const std::string& id, const std::string& at) {
        s.lifecycle_completions.emplace(id,
                                        LifecycleCompletion{id, "device_account_removal", "da-0",
                                                            "enr-0", desktop_app, "inst-src", at});
    };
    // These two share the same time text, so between them the id decides: "r-a" is dropped and
    // "r-b" is kept.
    complete("r-a", "2026-01-01T09:00:00Z");
    complete("r-b", "2026-01-01T09:00:00Z");
    // The earliest instant of all, but not the smallest text.
    complete("r-offset", "2026-01-01T10:00:00+02:00");
    // Together with the three above this makes 256, the most that are kept.
    for (int i = 0; i < 253; ++i) {
        complete("r-" + std::to_string(i), "2026-01-01T09:30:00Z");
    }
    open_with(s);

    // The removal records a 257th completion; the commit drops the first by text.
    ASSERT_TRUE(service_->remove_account(
        receipt("da-1", "2026-01-01T10:00:00Z", "2026-01-01T10:05:00Z"), source, now));
    const auto& kept = service_->working_snapshot().lifecycle_completions;
    EXPECT_EQ(kept.size(), 256u);
    EXPECT_FALSE(kept.contains("r-a"));
    EXPECT_TRUE(kept.contains("r-b"));
    EXPECT_TRUE(kept.contains("r-offset"));
    // The completion just recorded, dated 10:01, is the newest and must survive the compaction of
    // its own commit.
    EXPECT_TRUE(kept.contains("rcpt-1"));
}

// ---- grant delivery ----------------------------------------------------------

const VerifiedCaller request_target{"macos", sibling_app, "inst-target", "TEAM.signer"};

// The grant as the actor issues it for the request, with one member the service does not read.
json::Value issued_grant(const LocalBootstrapRequest& r, const std::string& grant_id,
                         const std::string& issued, const std::string& expires) {
    // The values that do not come from the request, such as "reg-da-1", "as_space", revision 7 and
    // "family-1", must match the fixture's account. RecordRefusals changes them one by one and
    // expects a refusal each time, so a change to the account fixture has to be repeated here.
    return {{"contract", app_bootstrap_grant_contract},
            {"grantId", grant_id},
            {"targetAppInstanceId", r.target_app_instance_id},
            {"targetPublicKey", r.target_public_key},
            {"actorRegistrationId", "reg-da-1"},
            {"accountSpaceId", "as_space"},
            {"accountSpaceRevision", 7},
            {"deviceId", "family-1"},
            {"challengeHash", r.challenge_hash},
            {"audience", "corvanthel-rt-vidudovu"},
            {"scope", "app_bootstrap"},
            {"state", "issued"},
            {"targetApplicationIdentity",
             {{"platform", r.target_platform},
              {"applicationId", r.target_application_id},
              {"signerIdentity", r.target_signer_identity}}},
            {"runtimeFamilies", r.runtime_families},
            {"issuedAt", issued},
            {"expiresAt", expires},
            {"actorNote", {{"kept", true}}}};
}

// A pending request "req-1" opened at 10:01 for two runtime families.
LocalBootstrapRequest open_request() {
    LocalBootstrapRequest r = pending_request("req-1");
    // Two families, so that a grant naming them in another order can be told apart from a matching
    // one.
    r.runtime_families = {"evm", "sol"};
    return r;
}

BootstrapDelivery grant_for(const LocalBootstrapRequest& r,
                            const std::string& grant_id = "grant-1") {
    // The grant runs from 10:01 to 10:04, inside the request's 10:01 to 10:05. The times are set
    // on the delivery before the grant is built from them, because the two must agree.
    BootstrapDelivery d = delivery(grant_id, r);
    d.issued_at = "2026-01-01T10:01:00Z";
    d.expires_at = "2026-01-01T10:04:00Z";
    d.actor_grant = issued_grant(r, grant_id, d.issued_at, d.expires_at);
    return d;
}

TEST_F(BootstrapTest, RecordStoresTheGrantAsIssuedAndIssuesTheRequest) {
    VaultSnapshot s = base();
    const LocalBootstrapRequest r = open_request();
    s.bootstrap_requests.emplace(r.request_id, r);
    open_with(s);
    const BootstrapDelivery d = grant_for(r);
    ASSERT_TRUE(service_->record_bootstrap_delivery(d, source));
    const VaultSnapshot& w = service_->working_snapshot();
    // The comparison covers the whole grant, so the member actorNote, which the service does not
    // read, must have been stored as well.
    EXPECT_EQ(w.deliveries.at("grant-1"), d);
    EXPECT_EQ(w.bootstrap_requests.at("req-1").state, "issued");
    // The call takes no time argument, so the audit event is dated with the grant's time of issue.
    EXPECT_EQ(last_event(), (AuditEvent{2, "bootstrap_delivery_recorded", stable_audit_ref("da-1"),
                                        desktop_app, d.issued_at}));
    EXPECT_EQ(on_disk(), w);

    // The same grant cannot be recorded twice.
    auto again = service_->record_bootstrap_delivery(d, source);
    // The request is no longer pending and the grant id is taken, so the second call is refused,
    // and the revision below stays at 2.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), Kind::GrantUnavailable);
    EXPECT_EQ(service_->working_snapshot().revision, 2u);
}

TEST_F(BootstrapTest, RecordRefusals) {
    struct Case {
        const char* name;
        std::function<void(BootstrapDelivery&)> change;
        Kind kind;
        // This and the caller have defaults, so most rows only name the change to the delivery and
        // the expected kind.
        std::function<void(VaultSnapshot&)> arrange = [](VaultSnapshot&) {};
        VerifiedCaller caller = source;
    };
    const auto grant_member = [](const char* name, json::Value value) {
        // Changes a member of the actor's grant only and leaves the delivery's own fields alone,
        // so the two contradict each other. Name and value are captured by copy, as the function
        // returned here outlives this call.
        return [name, value](BootstrapDelivery& d) { d.actor_grant[name] = value; };
    };
    const auto unchanged = [](BootstrapDelivery&) {};
    const Kind grant = Kind::GrantUnavailable;
    // Types and spelling count as well as values. A revision of 7.0 or "7" is refused where 7
    // passes, a challenge in capitals is refused, and so is an issue time of 11:01:00+01:00
    // although it is the same instant as the grant's 10:01:00Z.
    const std::vector<Case> cases = {
        {"invalid delivery", [](auto& d) { d.audience_signer_identity = "-bad"; }, grant},
        {"secret in the grant", grant_member("seed", "words"), grant},
        {"unknown request", [](auto& d) { d.local_request_id = "req-9"; }, grant},
        {"unknown account", [](auto& d) { d.device_account_id = "da-9"; },
         Kind::AccountUnavailable},
        {"account no longer allows the request", unchanged, grant,
         [](VaultSnapshot& s) { s.accounts.at("da-1").enrollment_hosts[0].state = "revoked"; }},
        {"grant not an object", [](auto& d) { d.actor_grant = json::Value::array({1, 2}); }, grant},
        {"no target identity", [](auto& d) { d.actor_grant.erase("targetApplicationIdentity"); },
         grant},
        {"other contract", grant_member("contract", "corvanthel.device-account.grant.v1"), grant},
        {"grant names another grant id", grant_member("grantId", "grant-2"), grant},
        {"reference names another grant",
         [](auto& d) { d.actor_grant_ref = "actor:device-account-bootstrap:grant-2"; }, grant},
        {"target instance", grant_member("targetAppInstanceId", "inst-other"), grant},
        {"public key", grant_member("targetPublicKey", "p256:x963:" + std::string(23, 'k')), grant},
        {"registration", grant_member("actorRegistrationId", "reg-da-2"), grant},
        {"account space", grant_member("accountSpaceId", "as_other"), grant},
        {"revision as 7.0", grant_member("accountSpaceRevision", 7.0), grant},
        {"revision as text", grant_member("accountSpaceRevision", "7"), grant},
        {"older revision", grant_member("accountSpaceRevision", 6), grant},
        {"device", grant_member("deviceId", "family-2"), grant},
        {"challenge in capitals", grant_member("challengeHash", std::string(64, 'A')), grant},
        {"audience", grant_member("audience", "corvanthel-rt-other"), grant},
        {"scope", grant_member("scope", "full"), grant},
        {"grant already delivered", grant_member("state", "delivered"), grant},
        {"platform",
         [](auto& d) { d.actor_grant["targetApplicationIdentity"]["platform"] = "linux"; }, grant},
        {"signer identity missing",
         [](auto& d) { d.actor_grant["targetApplicationIdentity"].erase("signerIdentity"); },
         grant},
        {"families in another order",
         grant_member("runtimeFamilies", json::Value::array({"sol", "evm"})), grant},
        {"families as one text", grant_member("runtimeFamilies", "evm,sol"), grant},
        {"issue time in another offset", [](auto& d) { d.issued_at = "2026-01-01T11:01:00+01:00"; },
         grant},
        {"issued before the request",
         [](auto& d) {
             // One second before the request was created. Delivery and grant are changed together,
             // so that they still agree and the early issue is the only thing wrong.
             d.issued_at = "2026-01-01T10:00:59Z";
             d.actor_grant["issuedAt"] = d.issued_at;
         },
         grant},
        {"expires after the request",
         [](auto& d) {
             // One second after the request's own expiry of 10:05:00, again changed in both
             // places.
             d.expires_at = "2026-01-01T10:05:01Z";
             d.actor_grant["expiresAt"] = d.expires_at;
         },
         grant},
        {"recorded as delivered",
         [](auto& d) {
             // A delivery time is set along with the state to make it a complete delivered record.
             // It is refused because only an issued grant can be recorded.
             d.state = "delivered";
             d.delivered_at = "2026-01-01T10:02:00Z";
         },
         grant},
        {"request already rejected", unchanged, grant,
         [](VaultSnapshot& s) { s.bootstrap_requests.at("req-1").state = "rejected"; }},
        {"caller is not the request's source", unchanged, grant,
         [](VaultSnapshot& s) {
             // The caller becomes an active host of the account in its own right. What remains
             // wrong is that the request names a different source, and that is answered with
             // GrantUnavailable, not Unauthorized.
             s.accounts.at("da-1").app_instances.push_back(app("inst-src-2", desktop_app));
             s.accounts.at("da-1").enrollment_hosts.push_back(host("enr-2", "inst-src-2"));
         },
         VerifiedCaller{"macos", desktop_app, "inst-src-2", "TEAM.signer"}},
        {"source listed as another application", unchanged, Kind::Unauthorized,
         [](VaultSnapshot& s) { s.accounts.at("da-1").app_instances[0].product_id = sibling_app; }},
        {"audience is another instance", [](auto& d) { d.audience_app_instance_id = "inst-other"; },
         Kind::Unauthorized},
        {"audience signed by another identity",
         [](auto& d) { d.audience_signer_identity = "OTHER.signer"; }, Kind::Unauthorized},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service_.reset();
        VaultSnapshot s = base();
        s.bootstrap_requests.emplace("req-1", open_request());
        c.arrange(s);
        open_with(s);
        // The delivery is built from a fresh request and not from the arranged snapshot, so what a
        // row changes in the vault does not carry over into the grant.
        BootstrapDelivery d = grant_for(open_request());
        c.change(d);
        auto recorded = service_->record_bootstrap_delivery(d, c.caller);
        ASSERT_FALSE(recorded);
        EXPECT_EQ(recorded.error().kind(), c.kind);
        EXPECT_EQ(service_->working_snapshot(), s);
    }
}

TEST_F(BootstrapTest, RecordCountsUnexpiredDeliveries) {
    for (int stored : {255, 256}) {
        SCOPED_TRACE(stored);
        service_.reset();
        VaultSnapshot s = base();
        // All the stored deliveries answer this one request. The limit is on the number of
        // deliveries, however few requests they belong to.
        const LocalBootstrapRequest answered = request("req-0", "da-1");
        s.bootstrap_requests.emplace("req-0", answered);
        s.bootstrap_requests.emplace("req-1", open_request());
        for (int i = 0; i < stored; ++i) {
            const std::string id = "stored-" + std::to_string(i);
            s.deliveries.emplace(id, delivery(id, answered));
        }
        open_with(s);
        auto recorded = service_->record_bootstrap_delivery(grant_for(open_request()), source);
        // The new delivery is the 256th in the first round and still fits; in the second it would
        // be the 257th.
        EXPECT_EQ(recorded.has_value(), stored == 255);
        if (!recorded) {
            EXPECT_EQ(recorded.error().kind(), Kind::GrantUnavailable);
        }
    }
}

TEST_F(BootstrapTest, FailedCommitRecordsNothing) {
    VaultSnapshot s = base();
    s.bootstrap_requests.emplace("req-1", open_request());
    open_with(s);
    // The delivery and the request's change to issued belong to one commit, so when it fails
    // neither of them may be visible.
    store_->fail_saves = true;
    auto recorded = service_->record_bootstrap_delivery(grant_for(open_request()), source);
    ASSERT_FALSE(recorded);
    EXPECT_EQ(recorded.error().kind(), Kind::CredentialUnavailable);
    EXPECT_EQ(service_->working_snapshot(), s);
    EXPECT_EQ(on_disk(), s);
}

// Request "req-1" (10:00 to 10:05) and its issued grant "grant-1" for request_target.
VaultSnapshot with_issued_grant() {
    VaultSnapshot s = base();
    const LocalBootstrapRequest r = request("req-1", "da-1");
    s.bootstrap_requests.emplace("req-1", r);
    s.deliveries.emplace("grant-1", delivery("grant-1", r));
    return s;
}

TEST_F(BootstrapTest, DeliveryHandsTheGrantOverOnce) {
    open_with(with_issued_grant());
    auto delivered = service_->deliver_bootstrap("grant-1", request_target, now);
    ASSERT_TRUE(delivered) << delivered.error().message();
    EXPECT_EQ(delivered->state, "delivered");
    // The moment of handing over is the time passed by the caller, and the audit event carries the
    // same one.
    EXPECT_EQ(delivered->delivered_at, now);
    const VaultSnapshot& w = service_->working_snapshot();
    EXPECT_EQ(w.deliveries.at("grant-1"), *delivered);
    // The request follows its grant into the delivered state within the same commit.
    EXPECT_EQ(w.bootstrap_requests.at("req-1").state, "delivered");
    EXPECT_EQ(last_event(),
              (AuditEvent{2, "bootstrap_delivered", stable_audit_ref("da-1"), sibling_app, now}));
    EXPECT_EQ(on_disk(), w);

    // Asked again, the target gets the same delivery; nothing is committed or re-stamped.
    auto again = service_->deliver_bootstrap("grant-1", request_target, "2026-01-01T10:02:00Z");
    // A target that lost the first answer can ask again. The delivery time stays at 10:01 although
    // this call is made at 10:02, and the revision does not move.
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *delivered);
    EXPECT_EQ(service_->working_snapshot().revision, 2u);

    // Nobody else gets it, delivered or not.
    VerifiedCaller other = request_target;
    // Application and signer still match; the instance id alone is enough to be turned away.
    other.app_instance_id = "inst-other";
    EXPECT_EQ(service_->deliver_bootstrap("grant-1", other, now).error().kind(),
              Kind::Unauthorized);
}

TEST_F(BootstrapTest, DeliveryRefusals) {
    struct Case {
        const char* name;
        std::string grant_id;
        VerifiedCaller caller;
        std::string at;
        Kind kind;
        std::function<void(VaultSnapshot&)> arrange = [](VaultSnapshot&) {};
    };
    // Copies the entitled caller and replaces the one field the member pointer names, so each
    // identity row fails on that field alone.
    const auto with = [](std::string VerifiedCaller::* member, const char* value) {
        VerifiedCaller c = request_target;
        c.*member = value;
        return c;
    };
    // The grant runs from 10:00:00 to 10:05:00. One second before its issue is too early and the
    // expiry instant is already too late. A caller that does not match gets Unauthorized; an
    // unknown, revoked or untimely grant gives GrantUnavailable.
    const std::vector<Case> cases = {
        {"unknown grant", "grant-9", request_target, now, Kind::GrantUnavailable},
        {"now not a time", "grant-1", request_target, "now", Kind::GrantUnavailable},
        {"revoked", "grant-1", request_target, now, Kind::GrantUnavailable,
         [](VaultSnapshot& s) { s.deliveries.at("grant-1").state = "revoked"; }},
        {"other application", "grant-1", with(&VerifiedCaller::application_id, desktop_app), now,
         Kind::Unauthorized},
        {"other instance", "grant-1", with(&VerifiedCaller::app_instance_id, "inst-other"), now,
         Kind::Unauthorized},
        {"other signer", "grant-1", with(&VerifiedCaller::signer_identity, "OTHER.signer"), now,
         Kind::Unauthorized},
        {"before its issue", "grant-1", request_target, "2026-01-01T09:59:59Z",
         Kind::GrantUnavailable},
        {"at its expiry", "grant-1", request_target, "2026-01-01T10:05:00Z",
         Kind::GrantUnavailable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service_.reset();
        VaultSnapshot s = with_issued_grant();
        c.arrange(s);
        open_with(s);
        auto delivered = service_->deliver_bootstrap(c.grant_id, c.caller, c.at);
        ASSERT_FALSE(delivered);
        EXPECT_EQ(delivered.error().kind(), c.kind);
        EXPECT_EQ(service_->working_snapshot(), s);
    }
}

TEST_F(BootstrapTest, ReadyDeliveryNeedsExactlyOneCandidate) {
    VaultSnapshot s = with_issued_grant();
    const LocalBootstrapRequest r2 = request("req-2", "da-1");
    BootstrapDelivery second = delivery("grant-2", r2);
    // Two minutes shorter than the first grant, so that at 10:03 just one of the two is left.
    second.expires_at = "2026-01-01T10:03:00Z";
    s.bootstrap_requests.emplace("req-2", r2);
    s.deliveries.emplace("grant-2", second);
    // A grant for another target does not count.
    LocalBootstrapRequest r3 = request("req-3", "da-1");
    // Differs from the caller in the instance id only. If it counted, there would still be two
    // candidates at 10:03 and the second call would fail as well.
    r3.target_app_instance_id = "inst-elsewhere";
    s.bootstrap_requests.emplace("req-3", r3);
    s.deliveries.emplace("grant-3", delivery("grant-3", r3));
    open_with(s);

    // The caller names no grant here. With two that fit, the service refuses instead of choosing
    // one, and hands over neither.
    auto both = service_->deliver_ready_bootstrap(request_target, now);
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().kind(), Kind::GrantUnavailable);
    EXPECT_EQ(service_->working_snapshot(), s);

    // Once the second has lapsed, the first is the one ready.
    auto one = service_->deliver_ready_bootstrap(request_target, "2026-01-01T10:03:00Z");
    ASSERT_TRUE(one) << one.error().message();
    EXPECT_EQ(one->grant_id, "grant-1");
    // Finding the single candidate leads to an ordinary delivery, stamped with the time of this
    // call and with the same audit event as deliver_bootstrap.
    EXPECT_EQ(one->delivered_at, "2026-01-01T10:03:00Z");
    EXPECT_EQ(last_event().event, "bootstrap_delivered");

    // No candidate at all gives the same kind of error as too many.
    VerifiedCaller nobody = request_target;
    nobody.app_instance_id = "inst-none";
    EXPECT_EQ(service_->deliver_ready_bootstrap(nobody, "2026-01-01T10:03:00Z").error().kind(),
              Kind::GrantUnavailable);
    EXPECT_EQ(service_->deliver_ready_bootstrap(request_target, "later").error().kind(),
              Kind::GrantUnavailable);
}

} // namespace
} // namespace corvanthel::account_service
