/*
 * Captures stdout and stderr to pin down what commands print: JSON envelopes with sorted keys,
 * plain text on stdout and warnings on stderr. The last test checks the version text with and
 * without a label.
 */
#include "kestrom-lr/commands/output.h"

#include <gtest/gtest.h>

#include <string>

#include "common/json.h"
#include "common/warning.h"
#include "kestrom-lr/version.h"

namespace kestrom::lr::commands {
namespace {

TEST(OutputTest, SuccessEnvelopeEscapesTheTransitionArrow) {
  ::testing::internal::CaptureStdout();
  auto result = PrintSuccess(SortedObject(
      {{"transition", Json("PLANNING -> EXECUTING")}, {"milestone_id", Json("m&<1>")}}));
  // Taking the capture first restores stdout before an assertion can leave the test.
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(out,
            "{\n"
            "  \"data\": {\n"
            "    \"milestone_id\": \"m\\u0026\\u003c1\\u003e\",\n"
            "    \"transition\": \"PLANNING -\\u003e EXECUTING\"\n"
            "  },\n"
            "  \"success\": true\n"
            "}\n");
}

TEST(OutputTest, ErrorEnvelopeKeysAreSortedAndDetailsOptional) {
  ::testing::internal::CaptureStdout();
  auto with_details =
      PrintError("GATE_BLOCKED", "Cannot transition VERIFYING -> SUMMARIZING: gate check failed",
                 SortedObject({{"failed_rules", Json::array()}}));
  // Both envelopes land in one capture, one after the other. Without details the key is absent,
  // not null or empty.
  auto without = PrintError("INVALID_VERIFY_TYPE", "bad");
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(with_details.has_value());
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(
      out,
      "{\n"
      "  \"error\": {\n"
      "    \"code\": \"GATE_BLOCKED\",\n"
      "    \"details\": {\n"
      "      \"failed_rules\": []\n"
      "    },\n"
      "    \"message\": \"Cannot transition VERIFYING -\\u003e SUMMARIZING: gate check failed\"\n"
      "  },\n"
      "  \"success\": false\n"
      "}\n"
      "{\n"
      "  \"error\": {\n"
      "    \"code\": \"INVALID_VERIFY_TYPE\",\n"
      "    \"message\": \"bad\"\n"
      "  },\n"
      "  \"success\": false\n"
      "}\n");
}

TEST(OutputTest, WarningsGoToStderr) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Both streams are captured, so a warning that leaked into stdout would break the first
  // comparison.
  WriteWarning("git checkpoint skipped");
  Out("plain text\n");
  std::fflush(stdout);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "plain text\n");
  EXPECT_EQ(err, "Warning: git checkpoint skipped\n");
}

TEST(VersionTest, LabelIsAppendedInParentheses) {
  // An empty label adds no parentheses.
  EXPECT_EQ(VersionText(""), "2.4.2");
  EXPECT_EQ(VersionText("nightly 42"), "2.4.2 (nightly 42)");
}

}  // namespace
}  // namespace kestrom::lr::commands
