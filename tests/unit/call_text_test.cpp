// Reading the bridge's call texts: any shape of text gets an answer, none
// reaches a command unread, and nothing the caller sends sets our stack depth.
#include "lib/call_text.h"

#include <gtest/gtest.h>

#include <future>
#include <iostream>
#include <map>
#include <random>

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

std::vector<std::string> keys_of(const UnreadableMembers& members) {
  std::vector<std::string> keys;
  for (const auto& [key, message] : members) keys.push_back(key);
  return keys;
}

TEST(CallText, NestingIsBoundedWhereverItIs) {
  const std::size_t million = 1'000'000;
  // The arguments take one level, as when they are read on their own; the
  // call around them takes none. 63 more fit in an argument.
  auto call = read_call_text(R"({"name":"x","args":{"k":)" + nested(63, "0") + "}}");
  ASSERT_TRUE(call);
  EXPECT_EQ(std::get<Json>(call->body)["k"].dump(), nested(63, "0"));
  EXPECT_TRUE(call->unreadable.empty());

  // Deeper inside a member of the arguments: the call is read, and the member
  // is noted for the argument that reads it (if any does).
  for (const std::string& text :
       {R"({"name":"check_dir_exists","args":{"k":)" + nested(64) + "}}",
        R"({"name":"check_dir_exists","args":{"path":"/","k":)" + nested(million) + "}}",
        R"({"args":{"k":{"a":)" + nested(million, "{}") + R"(}},"name":"check_dir_exists"})"}) {
    call = read_call_text(text);
    ASSERT_TRUE(call) << call.error();
    EXPECT_EQ(call->name, "check_dir_exists");
    EXPECT_EQ(call->unreadable, (UnreadableMembers{{"k", "nested deeper than 64 levels"}}));
  }
  call = read_call_text(R"({"name":"x","args":{"b":)" + nested(99) + R"(,"a":)" + nested(99) +
                        R"(,"c":[)" + nested(99) + "," + nested(99) + "]}}");
  ASSERT_TRUE(call);
  EXPECT_EQ(keys_of(call->unreadable), (std::vector<std::string>{"a", "b", "c"}));
  // In an element of an arguments array, no argument reads it.
  call = read_call_text(R"({"name":"x","args":[)" + nested(million) + "]}");
  ASSERT_TRUE(call);
  EXPECT_TRUE(call->unreadable.empty());

  const std::string deep_call = "The call's JSON is nested deeper than 64 levels";
  EXPECT_EQ(error_of(nested(million)), deep_call);
  EXPECT_EQ(error_of(R"({"name":"x","other":)" + nested(million) + "}"), deep_call);
  EXPECT_EQ(error_of(R"({"name":"x","bytes":)" + nested(million) + "}"), deep_call);
}

// A number too large for a double fails only the argument that holds it, as
// a value nested too deep does; anywhere else it is a member nobody reads.
TEST(CallText, ANumberTooLargeForADoubleCountsOnlyInItsMember) {
  struct Case {
    std::string text;
    std::string name;
    UnreadableMembers unreadable;
  } cases[] = {
      {R"({"name":"save_setting","args":{"setting":{"dpi":1e999}}})",
       "save_setting",
       {{"setting", "number overflow parsing '1e999'"}}},
      // Whatever the order of the call's members; the first fault of a member
      // is the one it reports.
      {R"({"args":{"offset":-1e400,"limit":[1e999,)" + nested(70) + R"(]},"name":"g"})",
       "g",
       {{"offset", "number overflow parsing '-1e400'"},
        {"limit", "number overflow parsing '1e999'"}}},
      // Neither an element of an arguments array, nor the arguments as a
      // whole, nor a member of the call is read by an argument.
      {R"({"name":"x","args":[1e999]})", "x", {}},
      {R"({"name":"x","args":1E+999})", "x", {}},
      {R"({"name":"x","n":1e999,"m":[-1e999]})", "x", {}},
      // Not too large: tiny numbers, huge ones inside strings and keys, and an
      // integer beyond 64 bits that a double still holds.
      {R"({"name":"x","args":{"a":1e-999,"b":"1e999","1e999":123456789012345678901234567890}})",
       "x",
       {}},
  };
  for (const auto& c : cases) {
    auto call = read_call_text(c.text);
    ASSERT_TRUE(call) << c.text << ": " << call.error();
    EXPECT_EQ(call->name, c.name);
    EXPECT_EQ(call->unreadable, c.unreadable) << c.text;
  }
  // The rest of the text reads as if the number were not there: a fault after
  // it is reported where it is.
  EXPECT_EQ(error_of(R"({"name":"x","args":{"a":1e999,}})"),
            "The call's JSON is not valid: parse error at line 1, column 31: syntax error while "
            "parsing object key - unexpected '}'; expected string literal");
}

// Only what the grammar reads as one number is taken out, and the text reads
// on as with an ordinary number of the same length: the same error, at the
// same line and column.
TEST(CallText, ATextWithAHugeNumberFailsAsWithAnOrdinaryOne) {
  const std::pair<std::string, std::string> cases[] = {
      // A leading zero ends the number: the rest is a second one.
      {R"({"offset":0,"limit":10,"x":01e999})", R"({"offset":0,"limit":10,"x":010000})"},
      {R"({"x":1.e999})", R"({"x":1.e000})"},
      {R"({"x":-.5e999})", R"({"x":-.5e000})"},
      {R"({"x":-01e999})", R"({"x":-010000})"},
      // After its exponent no number goes on.
      {R"({"x":1e999e1})", R"({"x":1e000e1})"},
      {R"({"x":1e999.5})", R"({"x":1e000.5})"},
      {R"({"a" 1e999})", R"({"a" 10000})"},
      {"{\"a\":\n  -1E+999 1}", "{\"a\":\n  -1E+000 1}"},
      {R"({"a":1e999,"b":1e999x})", R"({"a":1e999,"b":10000x})"},
  };
  for (const auto& [huge, ordinary] : cases) {
    const std::string error = error_of(R"({"name":"x","args":)" + huge + "}");
    EXPECT_EQ(error, error_of(R"({"name":"x","args":)" + ordinary + "}")) << huge;
    EXPECT_TRUE(error.starts_with("The call's JSON is not valid: parse error at line ")) << error;
  }
  EXPECT_EQ(error_of(R"({"name":"x","args":{"a" 1e999}})"),
            "The call's JSON is not valid: parse error at line 1, column 29: syntax error while "
            "parsing object separator - unexpected number literal; expected ':'");
}

// A member read again replaces the earlier value, and the earlier value's
// faults go with it.
TEST(CallText, ALaterDuplicateDecidesWhetherAMemberIsUnreadable) {
  const std::string deep = nested(70);
  const std::string overflow = "number overflow parsing '1e999'";
  struct Case {
    std::string args;
    UnreadableMembers unreadable;
  } cases[] = {
      {R"({"limit":1e999,"limit":5})", {}},
      {R"({"limit":5,"limit":1e999})", {{"limit", overflow}}},
      {R"({"limit":1e999,"limit":-1e999})", {{"limit", "number overflow parsing '-1e999'"}}},
      {R"({"s":{"dpi":1e999,"dpi":1}})", {}},
      {R"({"s":{"dpi":1e999},"s":{"dpi":1}})", {}},
      {R"({"s":[1e999],"s":[1]})", {}},
      {R"({"s":{"dpi":1e999,"x":1,"dpi":2,"y":)" + deep + "}}", {{"s", too_deep_message()}}},
      {R"({"s":)" + deep + R"(,"s":1})", {}},
      {R"({"s":1,"s":)" + deep + "}", {{"s", too_deep_message()}}},
      // Elements of an array are never replaced.
      {R"({"s":[{"k":1e999},{"k":1}]})", {{"s", overflow}}},
  };
  for (const auto& c : cases) {
    auto call = read_call_text(R"({"name":"x","args":)" + c.args + "}");
    ASSERT_TRUE(call) << c.args << ": " << call.error();
    EXPECT_EQ(call->unreadable, c.unreadable) << c.args;
  }
  auto call = read_call_text(R"({"name":"x","args":{"limit":1e999,"limit":5}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(std::get<Json>(call->body), Json::parse(R"({"limit":5})"));

  // The same for the call's own members.
  call = read_call_text(R"({"name":"x","args":{"k":1e999},"args":{"k":1}})");
  ASSERT_TRUE(call);
  EXPECT_TRUE(call->unreadable.empty());
  call = read_call_text(R"({"name":"x","other":)" + nested(1'000'000) + R"(,"other":1})");
  ASSERT_TRUE(call) << call.error();
}

// The text is read to its end: a NUL byte is no end of it.
TEST(CallText, ANulByteIsReadLikeAnyOtherByte) {
  using namespace std::string_literals;
  const std::string call = R"({"name":"get_platform_info","args":{"offset":0,"limit":1}})";
  for (const std::string& text :
       {call + '\0' + "garbage", call + '\0', R"({"name":"x","args":{"a":)" + "\0"s + "1}}",
        "\0"s + call, R"({"name":"x","args":{"a":1e999)" + "\0"s + "}}"}) {
    const std::string error = error_of(text);
    EXPECT_TRUE(error.starts_with("The call's JSON is not valid: parse error at line 1, column "))
        << error;
  }
  EXPECT_EQ(error_of(call + '\0' + "garbage"),
            "The call's JSON is not valid: parse error at line 1, column 59: syntax error while "
            "parsing value - invalid literal");
  // Inside a string the reader names it.
  EXPECT_NE(error_of(R"({"name":"x","args":{"path":"/tmp)" + "\0"s + R"("}})")
                .find("control character U+0000 (NUL) must be escaped"),
            std::string::npos);
}

// What a call text gets from the program: the reader's refusal, or the
// command's answer through the dispatcher.
std::string answer_to(const std::string& text) {
  auto call = read_call_text(text);
  if (!call) return call.error();
  std::promise<Outcome> answer;
  auto future = answer.get_future();
  dispatch(Call{std::move(call->name), std::move(call->body),
                [&](Outcome o) { answer.set_value(std::move(o)); }, nullptr,
                http_server::make_app_state_slot(), std::move(call->unreadable)});
  Outcome outcome = future.get();
  return outcome ? dump_json(*outcome) : outcome.error();
}

// A number is only what the grammar reads as one: a huge number right after
// another number is a second value where none may stand, not part of the
// first.
TEST(CallText, AHugeNumberAfterAnotherNumberIsNoPartOfIt) {
  const std::string invalid = "The call's JSON is not valid: parse error at line 1, column ";
  const std::string path_arg = "invalid args `path` for command `check_dir_exists`: ";
  struct Case {
    std::string text;
    std::string answer;
  } cases[] = {
      {R"({"name":"check_dir_exists","args":{"path":15-1e999}})",
       invalid + "50: syntax error while parsing object - unexpected number literal; expected "
                 "'}'"},
      {R"({"name":"check_dir_exists","args":{"path":1.5-1e999,"path":"/"}})",
       invalid + "51: syntax error while parsing object - unexpected number literal; expected "
                 "'}'"},
      {R"({"name":"check_dir_exists","args":{"path":0-1e999}})",
       invalid + "49: syntax error while parsing object - unexpected number literal; expected "
                 "'}'"},
      {R"({"name":"check_dir_exists","args":{"path":1e85-2E+400}})",
       invalid + "53: syntax error while parsing object - unexpected number literal; expected "
                 "'}'"},
      {R"({"name":"check_dir_exists","args":{"path":"/"},"n":[15-1e999]})",
       invalid + "60: syntax error while parsing array - unexpected number literal; expected "
                 "']'"},
      // Where a value may stand, a huge number is one, read as before.
      {R"({"name":"check_dir_exists","args":{"path":15,"x":-1e999}})",
       path_arg + "invalid type: integer `15`, expected a string"},
      {R"({"name":"check_dir_exists","args":{"path":-1e999,"x":15}})",
       path_arg + "number overflow parsing '-1e999'"},
      {R"({"name":"check_dir_exists","args":{"path":"/","x":[15,-1e999,1e85,-2E+400]}})", "true"},
      {R"({"name":"check_dir_exists","args":{"path":[-1e999, 2, {"a": 1e999}]}})",
       path_arg + "number overflow parsing '-1e999'"},
      {R"({"name":"check_dir_exists","args":[-1e999, 2, {"a": 1e999}]})",
       path_arg + "command check_dir_exists missing required key path"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_to(c.text), c.answer) << c.text;

  const std::pair<std::string, std::string> plain[] = {
      {"[15-1e999]",
       "parse error at line 1, column 9: syntax error while parsing array - unexpected number "
       "literal; expected ']'"},
      {"1e85-2E+400",
       "parse error at line 1, column 11: syntax error while parsing value - unexpected number "
       "literal; expected end of input"},
      {"[1e999 -1e999]",
       "parse error at line 1, column 13: syntax error while parsing array - unexpected number "
       "literal; expected ']'"},
  };
  for (const auto& [text, message] : plain) {
    auto parsed = parse_bounded_json(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().message, message) << text;
  }

  auto parsed = parse_bounded_json(R"([-1e999, 2, {"a": 1e999}])");
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->value, Json::parse(R"([0.0, 2, {"a": 0.0}])"));
  ASSERT_EQ(parsed->unreadable.size(), 2u);
  EXPECT_EQ(parsed->unreadable[0].path, (std::vector<std::string>{""}));
  EXPECT_EQ(parsed->unreadable[0].message, "number overflow parsing '-1e999'");
  EXPECT_EQ(parsed->unreadable[1].path, (std::vector<std::string>{"", "a"}));
  EXPECT_EQ(parsed->unreadable[1].message, "number overflow parsing '1e999'");
}

// The JSON reader with numbers held as long double, which takes numbers up
// to about 1e4932: the reference that decides which texts are JSON. Texts
// with a number beyond even that are left out.
using WideJson = nlohmann::basic_json<std::map, std::vector, std::string, bool, std::int64_t,
                                      std::uint64_t, long double>;

struct WideVerdict {
  bool json = false;
  bool beyond_reference = false;  // a number too large even for the reference
};

WideVerdict reference_verdict(const std::string& text) {
  struct Acceptor : nlohmann::detail::json_sax_acceptor<WideJson> {
    bool overflow = false;
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
      overflow = e.id == 406;
      return false;
    }
  } acceptor;
  // A NUL byte is no JSON, where the reference would take it for the end.
  if (text.find('\0') != std::string::npos) return {};
  const bool json = WideJson::sax_parse(text, &acceptor);
  return {json, acceptor.overflow};
}

// Texts near the call texts' numbers, each changed in a few places.
class Mutator {
 public:
  std::string next() {
    static const std::string seeds[] = {
        R"([-1e999, 2, {"a": 1e999}])",
        R"({"path":15,"x":-1e999})",
        R"([15,-1e999,1e85,-2E+400,0,-0,0.5e-3])",
        R"({"offset":0,"limit":10,"x":1E+400})",
        R"({"a":[true,false,null],"b":"1e999","c":-0.25e999})",
        R"([1e308,2e308,-1.7976931348623157e308,123456789012345678901234567890])",
        R"("x\"-1e999")",
        "[" + std::string(310, '9') + ",-" + std::string(310, '1') + "]",
    };
    static const std::string pieces[] = {"-", "1e999", "-1e999", "15", "0", ".", "e",  "E+",
                                         ",", ":",     "[",      "]",  "{", "}", "\"", " "};
    static const std::string alphabet = std::string("-+.eE0123456789,:[]{}\" \t\nx\\") + '\0';
    std::string text = seeds[pick(std::size(seeds))];
    for (std::size_t edits = 1 + pick(3); edits > 0; --edits) {
      const std::size_t at = pick(text.size() + 1);
      switch (pick(4)) {
        case 0:
          text.insert(at, 1, alphabet[pick(alphabet.size())]);
          break;
        case 1:
          text.insert(at, pieces[pick(std::size(pieces))]);
          break;
        case 2:
          if (at < text.size()) text.erase(at, 1 + pick(2));
          break;
        default:
          if (at < text.size()) text[at] = alphabet[pick(alphabet.size())];
      }
    }
    return text;
  }

 private:
  std::size_t pick(std::size_t n) { return rng_() % n; }
  std::mt19937 rng_{20261216};
};

// How a reader's verdicts compare with the reference's, with the first few
// texts on which they differ.
struct FuzzFigures {
  std::size_t texts = 0;
  std::size_t invalid = 0;
  std::size_t invalid_accepted = 0;
  std::size_t refused_without_column = 0;
  std::size_t valid_refused = 0;
  std::size_t beyond_reference = 0;
  std::vector<std::string> examples;

  void differs(std::size_t& count, const std::string& text, const std::string& what) {
    ++count;
    if (examples.size() < 5) examples.push_back(dump_json(Json(text)) + ": " + what);
  }
};

std::ostream& operator<<(std::ostream& out, const FuzzFigures& f) {
  out << f.invalid_accepted << " of " << f.invalid << " invalid texts accepted, "
      << f.refused_without_column << " refused without a column, " << f.valid_refused << " of "
      << (f.texts - f.invalid) << " valid texts refused (" << f.beyond_reference
      << " left out: a number too large for the reference too)";
  for (const auto& example : f.examples) out << "\n  " << example;
  return out;
}

// Whether a text is read agrees with a reference reader for thousands of
// texts made by changing a few places of texts with numbers; a refusal names
// the column, and a text read holds what the JSON reader reads in it.
TEST(CallText, ReadsWhatAReferenceReaderReadsAndNothingElse) {
  Mutator mutator;
  FuzzFigures plain, in_argument;
  const std::string refusal = "parse error at line ";
  for (int i = 0; i < 40'000; ++i) {
    const std::string text = mutator.next();
    const WideVerdict verdict = reference_verdict(text);
    if (verdict.beyond_reference) {
      ++plain.beyond_reference;
      continue;
    }
    ++plain.texts;
    auto parsed = parse_bounded_json(text);
    if (!verdict.json) {
      ++plain.invalid;
      if (parsed)
        plain.differs(plain.invalid_accepted, text, "accepted");
      else if (!parsed.error().message.starts_with(refusal))
        plain.differs(plain.refused_without_column, text, parsed.error().message);
    } else if (!parsed) {
      plain.differs(plain.valid_refused, text, parsed.error().message);
    } else if (Json::accept(text)) {
      // No number too large for a double: the JSON reader's own value.
      EXPECT_EQ(parsed->value, Json::parse(text)) << text;
      EXPECT_TRUE(parsed->unreadable.empty()) << text;
    } else {
      EXPECT_FALSE(parsed->unreadable.empty()) << text;
    }
  }
  const std::string call_refusal = "The call's JSON is not valid: " + refusal;
  for (int i = 0; i < 10'000; ++i) {
    const std::string text =
        R"({"name":"check_dir_exists","args":{"path":)" + mutator.next() + "}}";
    const WideVerdict verdict = reference_verdict(text);
    if (verdict.beyond_reference) {
      ++in_argument.beyond_reference;
      continue;
    }
    ++in_argument.texts;
    auto call = read_call_text(text);
    if (!verdict.json) {
      ++in_argument.invalid;
      if (call)
        in_argument.differs(in_argument.invalid_accepted, text, "accepted");
      else if (!call.error().starts_with(call_refusal))
        in_argument.differs(in_argument.refused_without_column, text, call.error());
    } else if (!call) {
      in_argument.differs(in_argument.valid_refused, text, call.error());
    }
  }
  std::cout << "plain texts: " << plain << "\nin an argument: " << in_argument << "\n";
  for (const FuzzFigures* figures : {&plain, &in_argument}) {
    EXPECT_EQ(figures->invalid_accepted, 0u);
    EXPECT_EQ(figures->refused_without_column, 0u);
    EXPECT_EQ(figures->valid_refused, 0u);
    // Both kinds of text come up, or the comparison proves little.
    EXPECT_GT(figures->invalid, figures->texts / 5);
    EXPECT_GT(figures->texts - figures->invalid, figures->texts / 5);
  }
}

}  // namespace
}  // namespace velto
