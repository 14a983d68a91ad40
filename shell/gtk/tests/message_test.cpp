// Decoding of channel messages, with a standalone JavaScriptCore context (no
// display, no web view).
#include "message.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pelto::shell::gtk {
namespace {

class MessageTest : public ::testing::Test {
 protected:
  // One context for the whole run, never released: tearing a JavaScriptCore VM
  // down inside a sanitizer build trips UBSan's vptr check on the library's own
  // (uninstrumented) shared pointers.
  static void SetUpTestSuite() {
    if (!context_) context_ = jsc_context_new();
  }

  std::optional<DecodedMessage> decode(const char* expression) {
    JSCValue* value = jsc_context_evaluate(context_, expression, -1);
    auto decoded = decode_message(value);
    g_object_unref(value);
    return decoded;
  }

  static inline JSCContext* context_ = nullptr;
};

TEST_F(MessageTest, ArgsCarryJsonText) {
  auto m = decode(R"(({key: 'k1', cmd: 'plugin:app|version', args: '{"a":[1,2],"b":"\u00e9"}'}))");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->key, "k1");
  EXPECT_EQ(m->command, "plugin:app|version");
  const auto& json = std::get<nlohmann::json>(m->payload);
  EXPECT_EQ(json, nlohmann::json::parse(R"({"a":[1,2],"b":"é"})"));
}

TEST_F(MessageTest, ArgsThatAreNotJsonBecomeNull) {
  for (const char* args : {"'{'", "''", "'undefined'"}) {
    auto m = decode((std::string("({key: 'k', cmd: 'c', args: ") + args + "})").c_str());
    ASSERT_TRUE(m) << args;
    EXPECT_TRUE(std::get<nlohmann::json>(m->payload).is_null()) << args;
  }
}

TEST_F(MessageTest, RawCarriesBase64Bytes) {
  auto m = decode("({key: 'k', cmd: 'c', raw: 'AP8KQQ=='})");
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(m->payload), (std::vector<std::uint8_t>{0, 255, 10, 65}));
  auto empty = decode("({key: 'k', cmd: 'c', raw: ''})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(std::get<std::vector<std::uint8_t>>(empty->payload).empty());
}

TEST_F(MessageTest, OtherShapesAreRefused) {
  const char* cases[] = {
      "'just text'",
      "42",
      "null",
      "[1, 2]",
      "({cmd: 'c', args: '{}'})",                         // no key
      "({key: 'k', args: '{}'})",                         // no command
      "({key: 7, cmd: 'c', args: '{}'})",                 // key not a string
      "({key: 'k', cmd: {}, args: '{}'})",                // command not a string
      "({key: 'k', cmd: 'c'})",                           // neither args nor raw
      "({key: 'k', cmd: 'c', args: '{}', raw: 'AA=='})",  // both
      "({key: 'k', cmd: 'c', args: {a: 1}})",             // args not a text
      "({key: 'k', cmd: 'c', raw: 'not base64!'})",
      "({key: 'k', cmd: 'c', raw: 'AAA'})",  // bad length
      "({key: 'k', cmd: 'c', raw: [1, 2]})",
  };
  for (const char* expression : cases) EXPECT_FALSE(decode(expression)) << expression;
}

TEST(Envelopes, AreJsonThePageApiParses) {
  auto no_answer = nlohmann::json::parse(no_answer_envelope());
  EXPECT_EQ(no_answer, (nlohmann::json{{"ok", false}, {"value", "command ended without an answer"}}));
  auto malformed = nlohmann::json::parse(malformed_message_envelope());
  EXPECT_EQ(malformed["ok"], false);
  EXPECT_TRUE(malformed["value"].is_string());
}

}  // namespace
}  // namespace pelto::shell::gtk
