/*
 * Checks, mostly through tables of cases, how JSON text becomes typed records and raw values and
 * how these are written back. Record types name their fields once in a fields template, and decode
 * and encode both go through that list, so one declaration fixes the keys, the output order and
 * the paths in error messages. Small helpers build expected records from a zero Config or turn any
 * type into a one-field record. The unnamed namespace is closed midway so that a Codec
 * specialization can stand in qva::json itself.
 */
#include "base/json.h"

#include <cmath>
#include <functional>
#include <limits>
#include <ostream>

#include <gtest/gtest.h>

namespace qva::json {
namespace {

// Serves as list element, optional and plain member of Config, so nested paths such as
// peers[1].port can be tested. Its default members are the zero value that an empty object {} must
// decode to.
struct Peer {
  std::string Name;
  std::int32_t Port = 0;

  // The visitor gets each key with a reference to its member, which lets one list serve reading
  // and writing. The order of the calls is the order of the keys in the output.
  template <class V>
  void fields(V& v) {
    v("name", Name);
    v("port", Port);
  }
  bool operator==(const Peer&) const = default;
};

// Fields deliberately not in alphabetical order, to see declaration order kept.
struct Config {
  std::string Gateway;
  std::int64_t ServerPort = 0;
  bool AskPermission = false;
  double Scale = 0;
  // Narrow on purpose for the range cases: 255 fits, 256 and -1 do not. It must also be written as
  // a number, not as a character.
  std::uint8_t Level = 0;
  std::vector<std::string> Urls;
  std::vector<Peer> Peers;
  std::map<std::string, std::int32_t> Limits;
  // An optional keeps "absent or null" apart from "present but zero": {} gives an engaged Peer
  // with an empty name and port 0, null gives nullopt.
  std::optional<Peer> Backup;
  std::optional<std::int64_t> Timeout;
  // Holds JSON of any shape untouched; its default is null.
  Value Extra;
  Peer Primary;

  template <class V>
  void fields(V& v) {
    // The spelling given here is the one used in output and in error paths, even when the input
    // wrote the key in another case.
    v("gateway", Gateway);
    v("serverPort", ServerPort);
    v("askPermission", AskPermission);
    v("scale", Scale);
    v("level", Level);
    v("urls", Urls);
    v("peers", Peers);
    v("limits", Limits);
    v("backup", Backup);
    v("timeout", Timeout);
    v("extra", Extra);
    v("primary", Primary);
  }
  bool operator==(const Config&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print a Config in a failed
// comparison, which then reads as JSON and not as raw bytes.
void PrintTo(const Config& c, std::ostream* os) { *os << encode(c); }

// Uses EXPECT_TRUE because the ASSERT macros return without a value and so only compile in void
// functions. On bad text the failure is recorded and the caller goes on with a null Value.
Value parsed(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

// Starts from a default Config, so a row states only the fields that differ and every other field
// is required to stay zero.
Config configWith(const std::function<void(Config&)>& change) {
  Config c;
  change(c);
  return c;
}

// Each row compares the whole record, so a value that lands in the wrong field fails as surely as
// one that is missing. The rows on folded keys fix the precedence: an exact key beats one that
// differs in case wherever it stands, and among equals the last one wins.
TEST(JsonDecode, ReadsRecordsByTheRules) {
  const struct {
    const char* what;
    const char* in;
    std::function<void(Config&)> want;
  } cases[] = {
      {"empty object reads as zero", "{}", [](Config&) {}},
      {"null reads as zero", "null", [](Config&) {}},
      {"exact keys, every kind of field",
       R"({"gateway":"g.example","serverPort":443,"askPermission":true,"scale":1.5,"level":255,
           "urls":["a","b"],"peers":[{"name":"p","port":1},{}],"limits":{"x":-1,"y":2},
           "backup":{"name":"b"},"timeout":30,"extra":{"z":1,"a":[true,null,1.0]},"primary":{"port":7}})",
       [](Config& c) {
         c.Gateway = "g.example";
         c.ServerPort = 443;
         c.AskPermission = true;
         c.Scale = 1.5;
         c.Level = 255;
         c.Urls = {"a", "b"};
         // The second element comes from {} in the list and must be a zero Peer, not be skipped.
         c.Peers = {{"p", 1}, {}};
         c.Limits = {{"x", -1}, {"y", 2}};
         c.Backup = Peer{"b", 0};
         c.Timeout = 30;
         c.Extra = parsed(R"({"z":1,"a":[true,null,1.0]})");
         c.Primary.Port = 7;
       }},
      {"keys in any case", R"({"GATEWAY":"g","ServerPort":1,"PRIMARY":{"NaMe":"n"}})",
       [](Config& c) {
         c.Gateway = "g";
         c.ServerPort = 1;
         // Case is ignored inside nested records too: "NaMe" under "PRIMARY" reaches Name.
         c.Primary.Name = "n";
       }},
      {"exact key wins when it comes last", R"({"Gateway":"folded","gateway":"exact"})",
       [](Config& c) { c.Gateway = "exact"; }},
      {"exact key wins when it comes first", R"({"gateway":"exact","Gateway":"folded"})",
       [](Config& c) { c.Gateway = "exact"; }},
      {"last of several folded keys wins", R"({"GATEWAY":"first","GateWay":"last"})",
       [](Config& c) { c.Gateway = "last"; }},
      {"last duplicate key wins", R"({"serverPort":1,"serverPort":2})", [](Config& c) { c.ServerPort = 2; }},
      {"unknown keys ignored whatever their type", R"({"other":{"x":[1,"2"]},"gateway_":1,"gateway":"g"})",
       [](Config& c) { c.Gateway = std::string("g"); }},
      {"null fields stay zero", R"({"gateway":null,"urls":null,"primary":null,"backup":null,"extra":null})",
       [](Config&) {}},
      {"optional present with zero value", R"({"timeout":0,"backup":{}})",
       [](Config& c) {
         // An engaged zero differs from nullopt under operator==, so this row fails if 0 or {} is
         // read as absent.
         c.Timeout = 0;
         c.Backup = Peer{};
       }},
      {"integer into double", R"({"scale":3})", [](Config& c) { c.Scale = 3; }},
      {"large doubles", R"({"scale":-1.7976931348623157e308})",
       [](Config& c) { c.Scale = -std::numeric_limits<double>::max(); }},
      {"int64 extremes", R"({"serverPort":-9223372036854775808,"timeout":9223372036854775807})",
       [](Config& c) {
         // Both ends of the range must arrive exactly; a detour through double would lose digits,
         // as it holds only 53 bits of precision.
         c.ServerPort = std::numeric_limits<std::int64_t>::min();
         c.Timeout = std::numeric_limits<std::int64_t>::max();
       }},
      {"negative zero into integer", R"({"serverPort":-0})", [](Config&) {}},
      {"raw value of any kind", R"({"extra":"text"})", [](Config& c) { c.Extra = "text"; }},
      {"empty containers", R"({"urls":[],"limits":{}})", [](Config&) {}},
  };
  for (const auto& c : cases) {
    const auto got = decode<Config>(c.in);
    // A failure here ends the test, since the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().message();
    EXPECT_EQ(*got, configWith(c.want)) << c.what;
  }
}

TEST(JsonDecode, RawValueKeepsMemberOrder) {
  const auto got = decode<Config>(R"({"extra":{"z":1,"a":2,"m":{"y":[],"b":0}}})");
  ASSERT_TRUE(got.has_value());
  // Compared as text because the order is the point: sorted keys would come out as a, m, z and the
  // inner b before y.
  EXPECT_EQ(dump(got->Extra), R"({"z":1,"a":2,"m":{"y":[],"b":0}})");
}

// Messages give the JSON type found, the path and the declared type. The number itself is quoted
// only when a number meets an integer field it cannot fill. It is quoted as parsed, not as typed:
// 1e2 shows as 100.0 and is refused although whole, because it was read as floating point.
// 9223372036854775808 keeps its digits since it still fits in uint64, while -9223372036854775809
// fits no 64-bit integer and shows as -9.223372036854776e+18.
TEST(JsonDecode, WrongTypeAnywhereFailsTheWholeRead) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"gateway":1})", "json: cannot unmarshal number into field gateway of type string"},
      {R"({"gateway":true})", "json: cannot unmarshal bool into field gateway of type string"},
      {R"({"gateway":{}})", "json: cannot unmarshal object into field gateway of type string"},
      {R"({"gateway":[]})", "json: cannot unmarshal array into field gateway of type string"},
      {R"({"serverPort":"443"})", "json: cannot unmarshal string into field serverPort of type int64"},
      {R"({"serverPort":1.5})", "json: cannot unmarshal number 1.5 into field serverPort of type int64"},
      {R"({"serverPort":1.0})", "json: cannot unmarshal number 1.0 into field serverPort of type int64"},
      {R"({"serverPort":1e2})", "json: cannot unmarshal number 100.0 into field serverPort of type int64"},
      {R"({"serverPort":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field serverPort of type int64"},
      {R"({"serverPort":-9223372036854775809})",
       "json: cannot unmarshal number -9.223372036854776e+18 into field serverPort of type int64"},
      {R"({"serverPort":18446744073709551616})",
       "json: cannot unmarshal number 1.8446744073709552e+19 into field serverPort of type int64"},
      {R"({"level":256})", "json: cannot unmarshal number 256 into field level of type uint8"},
      {R"({"level":-1})", "json: cannot unmarshal number -1 into field level of type uint8"},
      {R"({"askPermission":"true"})", "json: cannot unmarshal string into field askPermission of type bool"},
      {R"({"askPermission":1})", "json: cannot unmarshal number into field askPermission of type bool"},
      {R"({"scale":"1.5"})", "json: cannot unmarshal string into field scale of type double"},
      {R"({"urls":"a"})", "json: cannot unmarshal string into field urls of type array"},
      {R"({"urls":{"0":"a"}})", "json: cannot unmarshal object into field urls of type array"},
      {R"({"urls":["a",1]})", "json: cannot unmarshal number into field urls[1] of type string"},
      {R"({"peers":[1]})", "json: cannot unmarshal number into field peers[0] of type object"},
      {R"({"peers":[{"name":"a"},{"port":"x"}]})",
       "json: cannot unmarshal string into field peers[1].port of type int32"},
      {R"({"peers":[{"port":2147483648}]})",
       "json: cannot unmarshal number 2147483648 into field peers[0].port of type int32"},
      {R"({"limits":[]})", "json: cannot unmarshal array into field limits of type map"},
      {R"({"limits":{"a":1,"b":"x"}})", "json: cannot unmarshal string into field limits.b of type int32"},
      {R"({"backup":5})", "json: cannot unmarshal number into field backup of type object"},
      {R"({"backup":{"port":true}})", "json: cannot unmarshal bool into field backup.port of type int32"},
      {R"({"timeout":"5"})", "json: cannot unmarshal string into field timeout of type int64"},
      {R"({"primary":"x"})", "json: cannot unmarshal string into field primary of type object"},
      {R"({"primary":{"name":["x"]}})", "json: cannot unmarshal array into field primary.name of type string"},
      // The path names the field as declared, whatever the case of the key.
      {R"({"SERVERPORT":"x"})", "json: cannot unmarshal string into field serverPort of type int64"},
      // Good fields before and after do not save the message.
      {R"({"gateway":"g","serverPort":false,"urls":["u"]})",
       "json: cannot unmarshal bool into field serverPort of type int64"},
      {"[]", "json: cannot unmarshal array into value of type object"},
      {"42", "json: cannot unmarshal number into value of type object"},
      {R"("x")", "json: cannot unmarshal string into value of type object"},
  };
  for (const auto& c : cases) {
    const auto got = decode<Config>(c.in);
    // The error may be read only once the result is known to have failed, hence the ASSERT.
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.want) << c.in;
  }
}

// Wraps a T as the single field "v", so that any type can be tested in field position, where error
// messages carry a path. The braces zero scalars that would otherwise start out indeterminate.
template <class T>
struct Box {
  T v{};
  template <class V>
  void fields(V& f) {
    f("v", v);
  }
};

// The value read, written back as JSON, or the error.
template <class T>
std::string readBack(std::string_view text) {
  // Success and failure both end as a string, so one expected column covers the two outcomes. A
  // value that decodes but changes on the way, such as a wrapped integer, shows up in the
  // re-encoded text.
  const auto got = decode<Box<T>>(text);
  return got ? encode(*got) : got.error().message();
}

// Rows sit on a limit or just past it: int8 takes -128 and refuses 128. Type names in messages
// follow width and sign, not the C++ spelling, so unsigned char reads as uint8 and long long as
// int64. The std::vector<bool> rows matter because its elements are proxies that cannot be bound
// to a bool reference.
TEST(JsonDecode, IntegerRangesPerType) {
  const struct {
    // Each instantiation of readBack has the same signature, so a plain function pointer picks the
    // type for the row.
    std::string (*read)(std::string_view);
    const char* in;
    const char* want;
  } cases[] = {
      {readBack<std::int8_t>, R"({"v":-128})", R"({"v":-128})"},
      {readBack<std::int8_t>, R"({"v":128})", "json: cannot unmarshal number 128 into field v of type int8"},
      {readBack<std::int16_t>, R"({"v":-32769})", "json: cannot unmarshal number -32769 into field v of type int16"},
      {readBack<std::int16_t>, R"({"v":32767})", R"({"v":32767})"},
      {readBack<std::int32_t>, R"({"v":-2147483648})", R"({"v":-2147483648})"},
      {readBack<std::uint16_t>, R"({"v":65536})", "json: cannot unmarshal number 65536 into field v of type uint16"},
      {readBack<std::uint32_t>, R"({"v":4294967295})", R"({"v":4294967295})"},
      {readBack<std::uint32_t>, R"({"v":-1})", "json: cannot unmarshal number -1 into field v of type uint32"},
      {readBack<std::uint64_t>, R"({"v":18446744073709551615})", R"({"v":18446744073709551615})"},
      {readBack<std::uint64_t>, R"({"v":-1})", "json: cannot unmarshal number -1 into field v of type uint64"},
      {readBack<unsigned char>, R"({"v":"a"})", "json: cannot unmarshal string into field v of type uint8"},
      {readBack<long long>, R"({"v":2.5})", "json: cannot unmarshal number 2.5 into field v of type int64"},
      {readBack<std::vector<bool>>, R"({"v":[true,false]})", R"({"v":[true,false]})"},
      {readBack<std::vector<bool>>, R"({"v":[true,0]})", "json: cannot unmarshal number into field v[1] of type bool"},
      {readBack<std::vector<std::vector<int>>>, R"({"v":[[1],[2,"3"]]})",
       "json: cannot unmarshal string into field v[1][1] of type int32"},
      {readBack<std::map<std::string, std::vector<Peer>>>, R"({"v":{"k":[{"port":"1"}]}})",
       "json: cannot unmarshal string into field v.k[0].port of type int32"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.in), c.want) << c.in;
}

// Null means two things here: strings, lists and other plain fields keep their old value, while an
// optional is reset and a raw value becomes null. Fields whose keys are missing are left alone, as
// primary.name shows.
TEST(JsonDecodeInto, NullAndMissingKeepWhatIsThere) {
  Config c;
  c.Gateway = "kept";
  c.Urls = {"kept"};
  c.Backup = Peer{"dropped", 1};
  c.Extra = "dropped";
  c.Primary = {"kept", 2};
  c.Limits = {{"old", 1}};
  ASSERT_TRUE(decodeInto(parsed(R"({"gateway":null,"urls":null,"backup":null,"extra":null,"primary":{"port":3},
                                    "limits":{"new":2}})"),
                         c)
                  .has_value());
  EXPECT_EQ(c.Gateway, "kept");
  EXPECT_EQ(c.Urls, std::vector<std::string>{"kept"});
  EXPECT_EQ(c.Backup, std::nullopt);
  EXPECT_TRUE(c.Extra.is_null());
  EXPECT_EQ(c.Primary, (Peer{"kept", 3}));  // records are filled in, not replaced
  EXPECT_EQ(c.Limits, (std::map<std::string, std::int32_t>{{"new", 2}}));  // maps are replaced
}

// The good gateway comes before the bad serverPort, so code that wrote straight into the target
// would leave "after" behind.
TEST(JsonDecodeInto, FailureLeavesTheTargetAsItWas) {
  Config c;
  c.Gateway = "before";
  const auto r = decodeInto(parsed(R"({"gateway":"after","serverPort":"x"})"), c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(c, configWith([](Config& w) { w.Gateway = "before"; }));
}

// The compact column shows what parsing normalizes: blanks and a leading byte order mark vanish,
// the escaped surrogate pair becomes the single character U+1F600 in UTF-8, and 1e308 is written
// as 1e+308. The largest uint64 stays an integer with all its digits.
TEST(JsonParse, AcceptsAnyTopLevelValue) {
  const struct {
    std::string_view in;
    // The same words that decode errors use for the kind of value found.
    const char* type;
    const char* compact;
  } cases[] = {
      {"null", "null", "null"},
      {"true", "bool", "true"},
      {" -12 ", "number", "-12"},
      {"18446744073709551615", "number", "18446744073709551615"},
      {"-9223372036854775808", "number", "-9223372036854775808"},
      {"1e308", "number", "1e+308"},
      {R"("a\u00e9\ud83d\ude00")", "string", "\"a\u00e9\U0001F600\""},
      {"\t[ 1 ,\n2 ]\r\n", "array", "[1,2]"},
      {"{}", "object", "{}"},
      {"\xef\xbb\xbf{\"a\":1}", "object", R"({"a":1})"},
  };
  for (const auto& c : cases) {
    const auto v = parse(c.in);
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().message();
    EXPECT_EQ(typeName(*v), c.type) << c.in;
    EXPECT_EQ(dump(*v), c.compact) << c.in;
  }
}

TEST(JsonParse, RepeatedKeyKeepsFirstPlaceAndLastValue) {
  // Small and large objects take different paths to find a repeated key.
  for (int members : {3, 17, 40}) {
    // With three members the input is k0:0, k1:1, k2:2, then k1:"a", k2:"z", k1:"b", and the
    // expected text is k0:0, k1:"b", k2:"z". Repeats replace the value in place and never move or
    // add a member.
    std::string in = "{", want = "{";
    for (int i = 0; i < members; ++i) {
      in += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
      // k1 is repeated twice and ends as "b"; the last member is repeated once and ends as "z".
      // The two stay distinct because the smallest count is 3.
      const std::string last = i == 1 ? "\"b\"" : i == members - 1 ? "\"z\"" : std::to_string(i);
      want += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + last;
    }
    in += ",\"k1\":\"a\",\"k" + std::to_string(members - 1) + "\":\"z\",\"k1\":\"b\"}";
    want += "}";
    const auto v = parse(in);
    ASSERT_TRUE(v.has_value()) << in;
    EXPECT_EQ(dump(*v), want) << members;
  }
}

TEST(JsonParse, RejectsMalformedText) {
  // Exactly maxDepth nested arrays must still be accepted; the last row below adds one more pair
  // of brackets and must fail.
  const std::string deepest = std::string(maxDepth, '[') + std::string(maxDepth, ']');
  const auto deep = parse(deepest);
  ASSERT_TRUE(deep.has_value());
  EXPECT_EQ(dump(*deep), deepest);  // copying and writing recurse as deep as reading allows
  // One array fewer than maxDepth, because the enclosing object takes a level of its own.
  const std::string inRecord = "{\"v\":" + std::string(maxDepth - 1, '[') + std::string(maxDepth - 1, ']') + "}";
  EXPECT_EQ(readBack<Value>(inRecord), inRecord);

  const struct {
    // A std::string with an explicit length where needed, since some rows hold a NUL byte at which
    // a C string would end.
    std::string in;
    const char* want;  // the whole message, or empty to check only that there is one without the library tag
  } cases[] = {
      {"", "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
           "expected '[', '{', or a literal"},
      {"{", "parse error at line 1, column 2: syntax error while parsing object key - unexpected end of input; "
            "expected string literal"},
      {R"({"a":1,})", "parse error at line 1, column 8: syntax error while parsing object key - unexpected '}'; "
                      "expected string literal"},
      {"[1,2", ""},
      {R"({"a":1} x)", ""},
      {"{'a':1}", ""},
      {R"({"a":01})", ""},
      {"[NaN]", ""},
      {"[Infinity]", ""},
      {"[1e400]", "number overflow parsing '1e400'"},
      {"\"a\xff\"", ""},
      {"\"\xc3\"", ""},
      {"\"\xed\xa0\x80\"", ""},
      {R"("\ud800")", ""},
      {"\"a\nb\"", ""},
      {"// comment\n1", ""},
      {std::string("[1]\0", 4), "parse error at line 1, column 4: syntax error - unexpected NUL byte after the value"},
      {std::string("{}\n \0{}", 6),
       "parse error at line 2, column 2: syntax error - unexpected NUL byte after the value"},
      {std::string("\"a\0\"", 4), ""},
      {"tru", ""},
      {"\xff", ""},
      {"[" + deepest + "]", "nesting deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    const auto v = parse(c.in);
    ASSERT_FALSE(v.has_value()) << c.in;
    const std::string message = v.error().message();
    // Looks at the first character only: an empty want selects the looser checks.
    if (*c.want) {
      EXPECT_EQ(message, c.want) << c.in;
    } else {
      EXPECT_FALSE(message.empty()) << c.in;
      // nlohmann/json starts its exception texts with this tag; it must not reach whoever reads
      // the message.
      EXPECT_FALSE(message.starts_with("[json.exception")) << c.in << ": " << message;
    }
    // Rows such as {"a":01} matter most here: the key is unknown to Config, yet being ignored does
    // not excuse malformed text beneath it.
    EXPECT_FALSE(decode<Config>(c.in).has_value()) << c.in;
  }
}

// Unset optionals are written as null and zero fields are kept, because Config declares no field
// with omitEmpty.
TEST(JsonEncode, RecordsInDeclarationOrderCompact) {
  Config c;
  c.Gateway = "g";
  c.ServerPort = 443;
  c.Urls = {"a"};
  c.Peers = {{"p", 1}};
  // Inserted as b, a but written as a, b: maps go out by key, unlike record fields.
  c.Limits = {{"b", 2}, {"a", 1}};
  c.Timeout = 5;
  // A raw 1.0 keeps its fraction in the output, whereas a double field holding a whole number is
  // written without one, like scale as 0.
  c.Extra = parsed(R"({"z":1.0,"a":null})");
  EXPECT_EQ(encode(c),
            R"({"gateway":"g","serverPort":443,"askPermission":false,"scale":0,"level":0,"urls":["a"],)"
            R"("peers":[{"name":"p","port":1}],"limits":{"a":1,"b":2},"backup":null,"timeout":5,)"
            R"("extra":{"z":1.0,"a":null},"primary":{"name":"","port":0}})");
}

TEST(JsonEncode, MapKeysInByteOrder) {
  const std::map<std::string, int> plain = {{"b", 1}, {"a", 2}, {"B", 3}, {"\u00e9", 4}, {"~", 5}, {"aa", 6}, {"", 7}};
  // Iterates from the highest key down, so equal output shows that the encoder does not rely on
  // the map's own order.
  const std::map<std::string, int, std::greater<>> reversed(plain.begin(), plain.end());
  const char* want = "{\"\":7,\"B\":3,\"a\":2,\"aa\":6,\"b\":1,\"~\":5,\"\u00e9\":4}";
  EXPECT_EQ(encode(plain), want);
  EXPECT_EQ(encode(reversed), want);
}

// Whole doubles are written as integers up to 2^53 (9007199254740992); 2^54 already takes the
// exponent form. Negative zero loses its sign, and NaN and infinity become null because JSON has
// no number for them. Invalid UTF-8 bytes are each replaced by U+FFFD, so the output stays valid
// text. DEL goes out as it is, while 0x01 is escaped.
TEST(JsonEncode, Scalars) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    // Already encoded when the table is built, since the rows start from values of different
    // types.
    std::string got;
    const char* want;
  } cases[] = {
      {encode(0.0), "0"},
      {encode(-0.0), "0"},
      {encode(1.0), "1"},
      {encode(-3.0), "-3"},
      {encode(9007199254740992.0), "9007199254740992"},
      {encode(-9007199254740992.0), "-9007199254740992"},
      {encode(18014398509481984.0), "1.8014398509481984e+16"},
      {encode(0.1), "0.1"},
      {encode(-2.5), "-2.5"},
      {encode(1.0 / 3), "0.3333333333333333"},
      {encode(1e300), "1e+300"},
      {encode(std::nan("")), "null"},
      {encode(inf), "null"},
      {encode(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {encode(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {encode(std::uint8_t{200}), "200"},
      {encode(true), "true"},
      {encode(std::string("plain \u00e9 \U0001F600")), "\"plain \u00e9 \U0001F600\""},
      {encode(std::string("q\"b\\n\n\t\x01\x7f")), R"("q\"b\\n\n\t\u0001)" "\x7f\""},
      {encode(std::string("a\xff" "b\xc3")), "\"a\uFFFDb\uFFFD\""},
      {encode(std::optional<int>()), "null"},
      {encode(std::optional<int>(0)), "0"},
      {encode(std::vector<int>()), "[]"},
      {encode(Value()), "null"},
      {dump(parsed("[1.0,1.5e3]")), "[1.0,1500.0]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Marks every kind of field omitEmpty, so that what counts as empty can be checked kind by kind.
struct Sparse {
  std::string S;
  bool B = false;
  std::int32_t I = 0;
  double D = 0;
  std::vector<int> V;
  std::map<std::string, int> M;
  std::optional<int> O;
  Value X;
  Peer R;

  template <class F>
  void fields(F& f) {
    f("s", S, omitEmpty);
    f("b", B, omitEmpty);
    f("i", I, omitEmpty);
    f("d", D, omitEmpty);
    f("v", V, omitEmpty);
    f("m", M, omitEmpty);
    f("o", O, omitEmpty);
    f("x", X, omitEmpty);
    f("r", R, omitEmpty);
  }
};

// The record field r shows up in every row: a record is written even when all its fields are zero.
// Empty means the zero value of the field's own kind, so a list holding 0, an optional holding 0,
// and a raw {} or false are all kept. Negative zero counts as zero and is left out.
TEST(JsonEncode, OmitEmptyLeavesOutZeroValues) {
  const struct {
    std::function<void(Sparse&)> change;
    const char* want;
  } cases[] = {
      {[](Sparse&) {}, R"({"r":{"name":"","port":0}})"},
      {[](Sparse& s) { s.S.push_back('x'); }, R"({"s":"x","r":{"name":"","port":0}})"},
      {[](Sparse& s) { s.B = true; }, R"({"b":true,"r":{"name":"","port":0}})"},
      {[](Sparse& s) { s.I = -1; }, R"({"i":-1,"r":{"name":"","port":0}})"},
      {[](Sparse& s) { s.D = 0.5; }, R"({"d":0.5,"r":{"name":"","port":0}})"},
      {[](Sparse& s) { s.D = -0.0; }, R"({"r":{"name":"","port":0}})"},
      {[](Sparse& s) { s.V = {0}; }, R"({"v":[0],"r":{"name":"","port":0}})"},
      {[](Sparse& s) { s.M = {{"k", 0}}; }, R"({"m":{"k":0},"r":{"name":"","port":0}})"},
      {[](Sparse& s) { s.O = 0; }, R"({"o":0,"r":{"name":"","port":0}})"},
      {[](Sparse& s) { s.X = Value::object(); }, R"({"x":{},"r":{"name":"","port":0}})"},
      {[](Sparse& s) { s.X = false; }, R"({"x":false,"r":{"name":"","port":0}})"},
  };
  for (const auto& c : cases) {
    Sparse s;
    c.change(s);
    EXPECT_EQ(encode(s), c.want);
  }
}

// Empty arrays and objects stay on one line as [] and {}, even inside an indented record, and
// there is no line feed at the end.
TEST(JsonEncode, IndentedLayout) {
  Config c;
  c.Gateway = "g";
  c.Urls = {"a", "b"};
  c.Peers = {{"p", 1}};
  c.Extra = Value::array();
  EXPECT_EQ(encodeIndented(c, 2),
            "{\n"
            "  \"gateway\": \"g\",\n"
            "  \"serverPort\": 0,\n"
            "  \"askPermission\": false,\n"
            "  \"scale\": 0,\n"
            "  \"level\": 0,\n"
            "  \"urls\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ],\n"
            "  \"peers\": [\n"
            "    {\n"
            "      \"name\": \"p\",\n"
            "      \"port\": 1\n"
            "    }\n"
            "  ],\n"
            "  \"limits\": {},\n"
            "  \"backup\": null,\n"
            "  \"timeout\": null,\n"
            "  \"extra\": [],\n"
            "  \"primary\": {\n"
            "    \"name\": \"\",\n"
            "    \"port\": 0\n"
            "  }\n"
            "}");
  EXPECT_EQ(encodeIndented(Peer{"p", 1}, 4), "{\n    \"name\": \"p\",\n    \"port\": 1\n}");
  EXPECT_EQ(encodeIndented(std::vector<int>{}, 2), "[]");
}

// The values are those most easily lost on the way: quotes and non-ASCII text, the lowest int64,
// 0.1, which needs enough digits to read back as the same double, an empty list element, and an
// optional holding 0 that must not return as nullopt.
TEST(JsonRoundTrip, EncodeThenDecodeGivesTheRecord) {
  Config c;
  c.Gateway = "gw \u00e9 \"quoted\"";
  c.ServerPort = std::numeric_limits<std::int64_t>::min();
  c.AskPermission = true;
  c.Scale = 0.1;
  c.Level = 255;
  c.Urls = {"", "u"};
  c.Peers = {{"a", 1}, {"b", -2}};
  c.Limits = {{"z", 1}, {"\u00e9", 2}};
  c.Backup = Peer{"b", 3};
  c.Timeout = 0;
  c.Extra = parsed(R"({"k":[1,"2",{"3":null}]})");
  c.Primary = {"p", 4};
  // The indent changes only the whitespace, so the decoded record must be equal for each of these.
  for (int indent : {-1, 0, 2}) {
    const auto back = decode<Config>(encodeIndented(c, indent));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, c) << indent;
  }
}

// A type of its own joins through its own Codec.
enum class Mode { off, on };

}  // namespace

// A specialization has to be declared in a namespace that encloses the primary template, which the
// unnamed one does not. It also has to come before the tests that first use Codec<Mode>, or the
// program would be ill-formed.
template <>
struct Codec<Mode> {
  // Ends up in the message as the expected type: "of type mode".
  static constexpr std::string_view name = "mode";
  static Result<void> read(const Value& in, Mode& out, Reader& r) {
    // get_ptr gives null when the value is not a string, so s is tested before it is dereferenced.
    // The match is exact and case-sensitive, unlike that of keys, and out is written only on a
    // match.
    const auto* s = in.get_ptr<const Value::string_t*>();
    if (s && *s == "off") out = Mode::off;
    else if (s && *s == "on") out = Mode::on;
    else return fail(r.mismatch(in, name, true));
    return {};
  }
  static Value write(Mode in) { return in == Mode::on ? "on" : "off"; }
};

namespace {

// The codec knows nothing of where it is used; the index in v[1] comes from the list around it.
// The message for "dim" quotes the string itself, which the plain type mismatches above do not.
TEST(JsonCodec, CustomTypesJoinTheRules) {
  EXPECT_EQ(readBack<Mode>(R"({"v":"on"})"), R"({"v":"on"})");
  EXPECT_EQ(readBack<std::vector<Mode>>(R"({"v":["off","on"]})"), R"({"v":["off","on"]})");
  EXPECT_EQ(readBack<std::vector<Mode>>(R"({"v":["on","dim"]})"),
            R"(json: cannot unmarshal string "dim" into field v[1] of type mode)");
}

// "KIND" matches both spellings only by folding, so the later one, "kind", wins. Looking in
// something that is not an object, here the number under "T", gives null and no error.
TEST(JsonMember, MatchesLikeFields) {
  const Value v = parsed(R"({"Kind":1,"kind":2,"T":3})");
  const struct {
    // Has to be a reference: the test compares addresses, and a copied Value would hold its
    // members elsewhere.
    const Value& in;
    const char* key;
    const Value* want;
  } cases[] = {
      {v, "kind", &v["kind"]},
      {v, "KIND", &v["kind"]},
      {v, "t", &v["T"]},
      {v, "type", nullptr},
      {v["T"], "t", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(member(c.in, c.key), c.want) << c.key;
}

}  // namespace
}  // namespace qva::json
