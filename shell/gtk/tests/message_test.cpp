// Decoding of the calls that the web process extension sends; plain GVariants,
// no display and no web view.
#include "message.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "web_extension/wire.hpp"

namespace pelto::shell::gtk {
namespace {

struct VariantDeleter {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

Variant invoke(const char* url, const char* command, guchar kind, const std::string& text,
               guint64 document = 7) {
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text.data(), text.size(), 1);
  return Variant(g_variant_ref_sink(g_variant_new("(tssy@ay)", document, url, command, kind, bytes)));
}

TEST(DecodeInvoke, GivesTheSendersDocumentAddressCommandAndArgumentText) {
  auto params = invoke("https://app.pelto.test/x", "tts_speak", 0, R"({"text":"hi"})", 0xfedcba9876543210);
  auto decoded = decode_invoke(params.get());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->document, 0xfedcba9876543210u);
  EXPECT_EQ(decoded->document_url, "https://app.pelto.test/x");
  EXPECT_EQ(decoded->command, "tts_speak");
  EXPECT_FALSE(decoded->arguments.bytes);
  EXPECT_EQ(decoded->arguments.text, R"({"text":"hi"})");

  auto bytes = decode_invoke(invoke("u", "c", 1, "AAEC").get());
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(bytes->arguments.bytes);
}

TEST(DecodeInvoke, TheTextIsAViewThatOutlivesTheMessage) {
  const std::string large(3 << 20, 'A');
  auto params = invoke("u", "pelto_update_chunk", 0, large);
  auto decoded = decode_invoke(params.get());
  ASSERT_TRUE(decoded);
  GVariant* child = g_variant_get_child_value(params.get(), 4);
  gsize n = 0;
  const void* inside = g_variant_get_fixed_array(child, &n, 1);
  g_variant_unref(child);
  params.reset();  // the message goes; the decoded call keeps what it views
  EXPECT_EQ(decoded->arguments.text.size(), large.size());
  EXPECT_EQ(static_cast<const void*>(decoded->arguments.text.data()), inside)
      << "the argument text was copied";
  EXPECT_EQ(decoded->arguments.text, large);
}

TEST(DecodeInvoke, RefusesEveryOtherShape) {
  EXPECT_FALSE(decode_invoke(nullptr));
  Variant wrong_type(g_variant_ref_sink(g_variant_new("(tssys)", guint64{1}, "u", "c", 0, "{}")));
  EXPECT_FALSE(decode_invoke(wrong_type.get()));
  // The form without a document id: nothing tells whose call it is.
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "{}", 2, 1);
  Variant no_document(g_variant_ref_sink(g_variant_new("(ssy@ay)", "u", "c", 0, bytes)));
  EXPECT_FALSE(decode_invoke(no_document.get()));
  Variant plain(g_variant_ref_sink(g_variant_new_string("tts_stop")));
  EXPECT_FALSE(decode_invoke(plain.get()));
  EXPECT_FALSE(decode_invoke(invoke("u", "c", 2, "{}").get()));
}

// The extension's refusals carry texts that hold a page's own command name: each
// must stay one valid JSON string that reads back as the text, whatever it holds.
TEST(RefusalText, IsAJsonStringOfExactlyTheText) {
  const std::string name = "a\"b\\c\n\t\x01\x1f\x7f \xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80 </script>";
  const std::string texts[] = {
      wire::kStaleDocumentText, wire::kMalformedText, wire::too_large_text(name, 9u << 20), name, "",
  };
  for (const auto& text : texts) {
    const std::string json = wire::json_string(text);
    const auto parsed = nlohmann::json::parse(json, nullptr, false);
    ASSERT_TRUE(parsed.is_string()) << json;
    EXPECT_EQ(parsed.get<std::string>(), text) << json;
    for (const char c : json)
      EXPECT_GE(static_cast<unsigned char>(c), 0x20u) << "a raw control byte in " << json;
  }
  // Bytes that are not UTF-8 are replaced, never thrown on nor passed on.
  const auto broken = nlohmann::json::parse(wire::json_string("x\xff\xC3y"), nullptr, false);
  ASSERT_TRUE(broken.is_string());
  EXPECT_EQ(broken.get<std::string>(), "x\xEF\xBF\xBD\xEF\xBF\xBDy");
}

// Made in serialised form by hand, a reply must be exactly what GVariant itself
// builds, in its bytes and as a reader (the web process) takes it apart.
TEST(ReplyParameters, AreTheTupleThatGVariantBuilds) {
  const std::string texts[] = {"",
                               "null",
                               R"("command ended without an answer")",
                               "[0,9,10,255]",
                               "\"\xD8\xAF\xD9\x88\"",
                               std::string(100000, '7')};
  for (const bool ok : {true, false}) {
    for (const auto& text : texts) {
      SCOPED_TRACE(text.substr(0, 40));
      Variant made(g_variant_ref_sink(reply_parameters(ok, text)));
      Variant built(g_variant_ref_sink(g_variant_new("(bs)", ok, text.c_str())));
      ASSERT_TRUE(g_variant_is_of_type(made.get(), G_VARIANT_TYPE(wire::kReplyType)));
      ASSERT_EQ(g_variant_get_size(made.get()), g_variant_get_size(built.get()));
      EXPECT_EQ(std::memcmp(g_variant_get_data(made.get()), g_variant_get_data(built.get()),
                            g_variant_get_size(built.get())),
                0);
      EXPECT_TRUE(g_variant_is_normal_form(made.get()));
      // As the web process reads it: from its bytes, untrusted.
      GBytes* bytes = g_variant_get_data_as_bytes(made.get());
      Variant read(
          g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE(wire::kReplyType), bytes, FALSE)));
      g_bytes_unref(bytes);
      gboolean read_ok = !ok;
      const char* read_text = nullptr;
      g_variant_get(read.get(), "(b&s)", &read_ok, &read_text);
      EXPECT_EQ(bool(read_ok), ok);
      EXPECT_EQ(read_text, text);
    }
  }
}

}  // namespace
}  // namespace pelto::shell::gtk
