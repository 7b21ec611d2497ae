/*
 * Exercises the frame codec, the request check and the message handler in memory, with no socket
 * or process. Expected frames are built by hand from le32 and frame, so reader and writer are each
 * held against independent bytes and not against each other. The handler tests share a fixture
 * that keeps a replay window and a list of launched links, so the order of messages within a test
 * matters: a launch that succeeds changes the answer to later ones. Errors are compared by their
 * text, so rewording a message breaks these tests.
 */
#include "corvanthel/broker_helper/broker_protocol.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace corvanthel::broker_helper {
namespace {

// Shifts the lowest byte out first whatever the machine's own byte order: 16385 is 0x4001 and
// gives 01 40 00 00.
std::string le32(std::uint32_t n) {
    std::string out;
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    }
    return out;
}

// The prefix counts the body alone, not its own four bytes: a body of 5 bytes makes a frame of 9.
std::string frame(const std::string& body) {
    return le32(static_cast<std::uint32_t>(body.size())) + body;
}

// Reads from fixed bytes; an early end is a failed read, as a closed socket is.
ReadExact reader_of(const std::string& bytes) {
    // The lambda is not mutable, so its position lives behind a pointer; copies of the reader
    // advance the same position, and the body is read from where the prefix ended.
    auto offset = std::make_shared<std::size_t>(0);
    return [bytes, offset](std::span<char> out) {
        // A short read fails whole: nothing is copied and the offset stays. The subtraction cannot
        // wrap, because the offset never passes the end.
        if (bytes.size() - *offset < out.size()) {
            return false;
        }
        std::copy_n(bytes.data() + *offset, out.size(), out.data());
        *offset += out.size();
        return true;
    };
}

// The extra text lands after the last member, so it must bring its own leading comma. Nothing is
// escaped, so the identifiers must not need JSON escapes.
std::string request_json(const std::string& delivery, const std::string& request,
                         const std::string& extra = "") {
    return R"({"contract":"corvanthel.desktop.lantrove-broker-helper.v1","protocolVersion":1,)"
           R"("operation":"activate_broker_request","deliveryId":")" +
           delivery + R"(","requestId":")" + request + "\"" + extra + "}";
}

TEST(BrokerFrameReading, LengthPrefixBodyAndJsonAreCheckedInOrder) {
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::string> error; // nothing: the frame is read
    };
    // Two quotes around 16382 letters make 16384 bytes, the longest body accepted and still valid
    // JSON.
    const std::string largest = "\"" + std::string(16382, 'a') + "\"";
    // Explicit lengths keep the zero bytes, at which a plain literal would end. The big-endian
    // prefix 00 00 00 05 reads as 0x05000000, or 83886080, far past the bound. The body of 16385
    // bytes is sent in full, so its refusal cannot come from missing bytes.
    const std::vector<Case> cases = {
        {"nothing sent", "", "broker helper frame length is unavailable"},
        {"closed after two bytes", std::string("\x05\x00", 2),
         "broker helper frame length is unavailable"},
        {"zero length", le32(0), "broker helper frame size is invalid"},
        {"one past the bound", le32(16385) + std::string(16385, ' '),
         "broker helper frame size is invalid"},
        {"length taken big-endian", std::string("\x00\x00\x00\x05", 4) + "12345",
         "broker helper frame size is invalid"},
        {"100 announced, 50 sent", le32(100) + std::string(50, ' '),
         "broker helper frame is incomplete"},
        {"not JSON", frame("{nope"), "broker helper frame is invalid"},
        {"something after the value", frame("1 2"), "broker helper frame is invalid"},
        {"repeated member", frame(R"({"a":1,"a":2})"), "broker helper frame is invalid"},
        {"the largest body", frame(largest), std::nullopt},
        {"white space around a number", frame(" 7\n"), std::nullopt},
    };
    for (const Case& c : cases) {
        auto value = read_broker_helper_request(reader_of(c.bytes));
        if (c.error) {
            ASSERT_FALSE(value) << c.name;
            EXPECT_EQ(value.error(), *c.error) << c.name;
        } else {
            EXPECT_TRUE(value) << c.name << ": " << value.error();
        }
    }
}

TEST(BrokerFrameWriting, LittleEndianLengthThenCompactFieldsInOrder) {
    std::string written;
    auto ok = write_broker_helper_response(
        [&](std::string_view bytes) {
            // Appending accepts the frame in one piece or several; only the joined bytes are
            // compared.
            written += bytes;
            return true;
        },
        {std::string(broker_helper_contract), 1, "delivery_12345678", "req_123",
         std::string(foreground_activation_requested)});
    ASSERT_TRUE(ok);
    const std::string body =
        R"({"contract":"corvanthel.desktop.lantrove-broker-helper.v1","protocolVersion":1,)"
        R"("deliveryId":"delivery_12345678","requestId":"req_123",)"
        R"("state":"foreground_activation_requested"})";
    EXPECT_EQ(written, frame(body));

    auto failed = write_broker_helper_response(
        [](std::string_view) { return false; },
        {std::string(broker_helper_contract), 1, "delivery_12345678", "req_123", "x"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "broker helper frame write failed");
}

TEST(BrokerRequestCheck, DeliveryAndRequestIdentifiers) {
    struct Case {
        std::string delivery, request;
        bool valid;
    };
    // The prefix "delivery_" has 9 characters, so 119 more give 128, the longest accepted, and 120
    // give 129. "delivery_1234567." has 17 characters, so it is the full stop that fails, not the
    // length. A request id may hold an underscore inside but not in front; a slash or question
    // mark would change the structure of the link it ends up in.
    const std::vector<Case> cases = {
        {"delivery_1234567", "req_123", false}, // 16 characters
        {"delivery_12345678", "req_123", true}, // 17 characters
        {"delivery_" + std::string(119, 'x'), "req_123", true},
        {"delivery_" + std::string(120, 'x'), "req_123", false},
        {"Delivery_12345678", "req_123", false},
        {"delivery_1234567.", "req_123", false},
        {"delivery_12345678", "ab", false},
        {"delivery_12345678", "req/123", false},
        {"delivery_12345678", "req?123", false},
        {"delivery_12345678", "_req", false},
        {"delivery_12345678", "r:e.q-1_2", true},
    };
    for (const Case& c : cases) {
        BrokerHelperRequest request{std::string(broker_helper_contract), 1,
                                    std::string(activate_broker_request_operation), c.delivery,
                                    c.request};
        auto activation = request.validate();
        EXPECT_EQ(activation.has_value(), c.valid) << c.delivery << " " << c.request;
        if (activation) {
            EXPECT_EQ(activation->request_id(), c.request);
        } else {
            // A bad delivery id and a bad request id give the same text, so the error does not
            // tell which one failed.
            EXPECT_EQ(activation.error().to_string(),
                      "activation must contain one opaque broker request id and no other data");
        }
    }

    BrokerHelperRequest good{std::string(broker_helper_contract), 1,
                             std::string(activate_broker_request_operation), "delivery_12345678",
                             "req_123"};
    // Each change spoils one field of a fresh copy, so the refusal can only come from that field.
    // Lambdas without captures convert to plain function pointers, which lets them share one
    // vector.
    for (auto change : std::vector<void (*)(BrokerHelperRequest&)>{
             [](BrokerHelperRequest& r) { r.contract += "x"; },
             [](BrokerHelperRequest& r) { r.protocol_version = 2; },
             [](BrokerHelperRequest& r) { r.operation = "activate"; }}) {
        BrokerHelperRequest bad = good;
        change(bad);
        EXPECT_FALSE(bad.validate());
    }
}

class BrokerHandling : public ::testing::Test {
  protected:
    std::expected<BrokerHelperResponse, DesktopCoreError> handle(const std::string& body) {
        auto value = json::parse(body);
        // ASSERT needs a function returning void, so this check does not stop the call; bodies
        // passed here must parse, since the value is dereferenced next.
        EXPECT_TRUE(value) << body;
        return handle_broker_helper_message(
            *value, window,
            [this](const BrokerActivation& activation) -> std::expected<void, std::string> {
                // Fails before the link is recorded, so the list holds successful launches only.
                if (launch_fails) {
                    return std::unexpected("spawn failed");
                }
                launched.push_back(broker_activation_link(activation));
                return {};
            });
    }

    BrokerActivationReplayWindow window;
    std::vector<std::string> launched;
    bool launch_fails = false;
};

TEST_F(BrokerHandling, LaunchesOnceAndAnswersRepeatsAsAlreadyDelivered) {
    auto first = handle(request_json("delivery_12345678", "req_123"));
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(*first,
              (BrokerHelperResponse{std::string(broker_helper_contract), 1, "delivery_12345678",
                                    "req_123", std::string(foreground_activation_requested)}));
    // The link carries the request id alone; the delivery id stays out of it.
    EXPECT_EQ(launched, std::vector<std::string>{"corvanthel://lantrove/requests/req_123"});

    // The same delivery, or the same request under another delivery, starts nothing.
    for (auto [delivery, request] :
         {std::pair{"delivery_12345678", "req_456"}, std::pair{"delivery_87654321", "req_123"}}) {
        auto again = handle(request_json(delivery, request));
        ASSERT_TRUE(again);
        EXPECT_EQ(again->state, already_delivered);
        // The answer names the ids of the repeat, not those of the first message:
        // delivery_87654321 comes back although req_123 was launched under delivery_12345678.
        EXPECT_EQ(again->delivery_id, delivery);
        EXPECT_EQ(again->request_id, request);
    }
    EXPECT_EQ(launched.size(), 1U);
}

TEST_F(BrokerHandling, RefusalsCarryTheirDisplayTexts) {
    struct Case {
        std::string body, text;
    };
    // The array holds the right five values in order but without names, so it guards against a
    // decoder that fills the record by position. A password member and a plain extra member are
    // both unknown, yet the first must be reported as secret-bearing. "delivery_1" has the right
    // shape and fails only at the identifier check.
    const std::vector<Case> cases = {
        {request_json("delivery_12345678", "req_123", R"(,"password":"x")"),
         "secret-bearing data is forbidden at the desktop broker boundary"},
        {"5", "actor-hub returned an invalid public contract: "},
        {request_json("delivery_12345678", "req_123", R"(,"extra":1)"),
         "actor-hub returned an invalid public contract: "},
        {R"(["corvanthel.desktop.lantrove-broker-helper.v1",1,"activate_broker_request",)"
         R"("delivery_12345678","req_123"])",
         "actor-hub returned an invalid public contract: "},
        {request_json("delivery_1", "req_123"),
         "activation must contain one opaque broker request id and no other data"},
    };
    for (const Case& c : cases) {
        auto handled = handle(c.body);
        ASSERT_FALSE(handled) << c.body;
        // Compares the beginning only, because the contract error goes on with details after its
        // colon.
        EXPECT_TRUE(handled.error().to_string().starts_with(c.text)) << handled.error().to_string();
    }
    EXPECT_TRUE(launched.empty());
}

TEST_F(BrokerHandling, FailedLaunchIsNotRememberedSoARetryLaunches) {
    launch_fails = true;
    auto failed = handle(request_json("delivery_12345678", "req_123"));
    ASSERT_FALSE(failed);
    // The launcher's own "spawn failed" does not show in the text; a fixed wording takes its
    // place.
    EXPECT_EQ(failed.error().to_string(),
              "desktop account service request failed: Corvanthel foreground activation failed");
    launch_fails = false;
    // Sends the same ids again: had the failed attempt entered the window, the answer would be
    // already_delivered and nothing would launch.
    auto retried = handle(request_json("delivery_12345678", "req_123"));
    ASSERT_TRUE(retried);
    EXPECT_EQ(retried->state, foreground_activation_requested);
    EXPECT_EQ(launched.size(), 1U);
}

} // namespace
} // namespace corvanthel::broker_helper
