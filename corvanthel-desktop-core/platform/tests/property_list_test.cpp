/*
 * Reads property lists given as XML or JSON text into JSON values, and checks which inputs are
 * refused and with which error. The same XML sample then goes through the command line tool, whose
 * output must match as exact text.
 */
#include "corvanthel/platform/property_list.hpp"

#include <gtest/gtest.h>

#include "corvanthel/foundation/process.hpp"

namespace corvanthel::platform {
namespace {

// The keys are deliberately left unsorted here; the tool's output further down has them in sorted
// order, so Label moves behind Count and KeepAlive.
const char* xml_text = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>Label</key>
	<string>com.example.agent</string>
	<key>ProgramArguments</key>
	<array>
		<string>/a b/c</string>
		<string>--flag</string>
	</array>
	<key>KeepAlive</key>
	<true/>
	<key>Count</key>
	<integer>-3</integer>
</dict>
</plist>
)";

// One function takes both formats, and the caller does not say which it is passing.
TEST(PropertyList, ReadsXmlAndJson) {
    auto xml = read_property_list(xml_text);
    ASSERT_TRUE(xml);
    EXPECT_EQ((*xml)["Label"], "com.example.agent");
    EXPECT_EQ((*xml)["ProgramArguments"][0], "/a b/c");
    EXPECT_EQ((*xml)["KeepAlive"], true);
    EXPECT_EQ((*xml)["Count"], -3);

    auto js = read_property_list(R"({"a":[1,"x"]})");
    ASSERT_TRUE(js);
    EXPECT_EQ((*js)["a"][1], "x");
}

// A repeated key is an error, not a case of the last value winning. A date is well formed but has
// no JSON counterpart, so it gets an error different from that of broken input.
TEST(PropertyList, Refusals) {
    EXPECT_EQ(read_property_list("{\"a\":1,\"a\":2}").error(), PropertyListError::Malformed);
    EXPECT_EQ(read_property_list("<plist><dict><key>a</key>").error(),
              PropertyListError::Malformed);
    EXPECT_EQ(read_property_list("bplist00garbage").error(), PropertyListError::Malformed);
    EXPECT_EQ(read_property_list("not a list").error(), PropertyListError::Malformed);
    EXPECT_EQ(read_property_list(
                  "<plist><dict><key>d</key><date>2020-01-01T00:00:00Z</date></dict></plist>")
                  .error(),
              PropertyListError::NotRepresentable);
    // JSON has no such numbers: written out they would turn into null.
    for (const char* real : {"nan", "inf", "-inf", "1e999"}) {
        // "1e999" is written as an ordinary number but lies beyond the largest double, about
        // 1.8e308, so it is refused like the infinities.
        auto read = read_property_list(std::string("<plist><array><real>") + real +
                                       "</real></array></plist>");
        ASSERT_FALSE(read) << real;
        EXPECT_EQ(read.error(), PropertyListError::NotRepresentable) << real;
    }
    // The byte 0xff occurs in no valid UTF-8 text.
    EXPECT_EQ(property_list_to_json("<plist><string>\xff</string></plist>").error(),
              PropertyListError::InvalidText);
    // The input has b before a and the output a before b: the JSON text comes out with sorted keys
    // whatever the order in the list.
    EXPECT_EQ(*property_list_to_json("<plist><dict><key>b</key><real>0.5</real><key>a</key>"
                                     "<integer>1</integer></dict></plist>"),
              R"({"a":1,"b":0.5})");
}

TEST(PropertyListTool, ConvertsFileAndStandardInput) {
    const std::string tool =
        std::string(CORVANTHEL_BINARY_DIR) + "/Corvanthel.app/Contents/MacOS/corvanthel-plutil";
    // The "-" after "-o" sends the result to standard output; the one after "--" names standard
    // input as the source.
    auto from_stdin = run_process({.program = tool,
                                   .args = {"-convert", "json", "-o", "-", "--", "-"},
                                   .stdin_data = std::string(xml_text),
                                   .stderr_mode = StreamMode::Discard});
    ASSERT_TRUE(from_stdin);
    EXPECT_TRUE(from_stdin->success());
    EXPECT_EQ(
        from_stdin->stdout_text,
        R"({"Count":-3,"KeepAlive":true,"Label":"com.example.agent","ProgramArguments":["/a b/c","--flag"]})");

    // An unclosed list has to show in the exit status, because the error text is discarded here.
    auto bad = run_process({.program = tool,
                            .args = {"-convert", "json", "-o", "-", "--", "-"},
                            .stdin_data = std::string("<plist>"),
                            .stderr_mode = StreamMode::Discard});
    ASSERT_TRUE(bad);
    EXPECT_FALSE(bad->success());

    // A file that cannot be opened must fail the tool as well, this time with the source given as
    // a path.
    auto missing = run_process({.program = tool,
                                .args = {"-convert", "json", "-o", "-", "/nonexistent"},
                                .stderr_mode = StreamMode::Discard});
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->success());
}

} // namespace
} // namespace corvanthel::platform
