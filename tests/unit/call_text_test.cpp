// Reading the bridge's call texts: any shape of text gets an answer, none
// reaches a command unread, and nothing the caller sends sets our stack depth.
#include "lib/call_text.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

std::string nested(std::size_t levels, const std::string& inner = "") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

std::string error_of(const std::string& text) {
  auto call = read_call_text(text);
  EXPECT_FALSE(call) << text.substr(0, 80);
  return call ? "" : call.error();
}

TEST(CallText, NameAndArgumentsOrBytes) {
  auto call = read_call_text(R"({"name":"check_dir_exists","args":{"path":"/tmp","x":[1]}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->name, "check_dir_exists");
  EXPECT_EQ(std::get<Json>(call->body), Json::parse(R"({"path":"/tmp","x":[1]})"));

  call = read_call_text(R"({"name":"get_platform_info"})");
  ASSERT_TRUE(call);
  EXPECT_EQ(std::get<Json>(call->body), Json::object());

  call = read_call_text(R"({"name":"check_dir_exists","bytes":[1,255,"x"]})");
  ASSERT_TRUE(call);
  EXPECT_EQ(std::get<RawBody>(call->body), (RawBody{1, 255, 0}));

  // A duplicate member: the later one counts, as in the JSON reader's own values.
  call = read_call_text(R"({"name":"a","name":"b"})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->name, "b");
}

TEST(CallText, TextThatIsNoCallIsAnsweredAsSuch) {
  EXPECT_EQ(error_of("[]"), "A call must name a command");
  EXPECT_EQ(error_of(R"({"args":{}})"), "A call must name a command");
  EXPECT_EQ(error_of(R"({"name":7})"), "A call must name a command");

  // Not JSON at all, a lone UTF-16 surrogate anywhere included: the answer
  // says so, with where and what but without the text read so far.
  const std::string surrogate = "The call's JSON is not valid: parse error at line 1, column ";
  for (const std::string text :
       {R"({"name":"check_dir_exists","args":{"path":"\ud800"}})",
        R"({"name":"\udc00x","args":{}})", R"({"name":"x","args":{"\ud83d":1}})"}) {
    const std::string error = error_of(text);
    EXPECT_TRUE(error.starts_with(surrogate)) << error;
    EXPECT_NE(error.find("surrogate U+"), std::string::npos) << error;
    EXPECT_EQ(error.find("last read"), std::string::npos) << error;
  }
  EXPECT_TRUE(error_of("").starts_with("The call's JSON is not valid: "));
  EXPECT_TRUE(error_of(R"({"name":"x",)").starts_with("The call's JSON is not valid: "));
  EXPECT_TRUE(error_of(nested(1'000'000).substr(1)).starts_with("The call's JSON is not valid: "));
}

TEST(CallText, NestingIsBoundedWhereverItIs) {
  const std::size_t million = 1'000'000;
  // The call and its arguments take two levels; 62 more fit in an argument.
  auto call = read_call_text(R"({"name":"x","args":{"k":)" + nested(62, "0") + "}}");
  ASSERT_TRUE(call);
  EXPECT_EQ(std::get<Json>(call->body)["k"].dump(), nested(62, "0"));

  // Deeper inside a member of the arguments: the call is read, and the member
  // is noted for the argument that reads it (if any does).
  for (const std::string& text :
       {R"({"name":"check_dir_exists","args":{"k":)" + nested(63) + "}}",
        R"({"name":"check_dir_exists","args":{"path":"/","k":)" + nested(million) + "}}",
        R"({"args":{"k":{"a":)" + nested(million, "{}") + R"(}},"name":"check_dir_exists"})"}) {
    call = read_call_text(text);
    ASSERT_TRUE(call) << call.error();
    EXPECT_EQ(call->name, "check_dir_exists");
    EXPECT_EQ(call->too_deep, std::vector<std::string>{"k"});
  }
  call = read_call_text(R"({"name":"x","args":{"b":)" + nested(99) + R"(,"a":)" + nested(99) +
                        R"(,"c":[)" + nested(99) + "," + nested(99) + "]}}");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->too_deep, (std::vector<std::string>{"a", "b", "c"}));
  // In an element of an arguments array, no argument reads it.
  call = read_call_text(R"({"name":"x","args":[)" + nested(million) + "]}");
  ASSERT_TRUE(call);
  EXPECT_TRUE(call->too_deep.empty());

  const std::string deep_call = "The call's JSON is nested deeper than 64 levels";
  EXPECT_EQ(error_of(nested(million)), deep_call);
  EXPECT_EQ(error_of(R"({"name":"x","other":)" + nested(million) + "}"), deep_call);
  EXPECT_EQ(error_of(R"({"name":"x","bytes":)" + nested(million) + "}"), deep_call);
}

TEST(CallText, ANumberTooLargeForADoubleNamesTheArgumentItIsIn) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"name":"save_setting","args":{"setting":{"dpi":1e999}}})",
       "invalid args `setting` for command `save_setting`: number overflow parsing '1e999'"},
      {R"({"name":"get_processing_logs","args":{"offset":-1e400,"limit":1}})",
       "invalid args `offset` for command `get_processing_logs`: number overflow parsing "
       "'-1e400'"},
      // Not yet known whose argument it is, or in no argument at all.
      {R"({"args":{"offset":1e999},"name":"get_processing_logs"})",
       "The call's JSON is not valid: number overflow parsing '1e999'"},
      {R"({"name":"x","args":[1e999]})", "The call's JSON is not valid: number overflow parsing '1e999'"},
      {R"({"name":"x","n":1e999})", "The call's JSON is not valid: number overflow parsing '1e999'"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

}  // namespace
}  // namespace velto
