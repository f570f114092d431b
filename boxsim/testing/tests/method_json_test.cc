// Tests of Method::Json, the stub or pattern that the test library sends
// the console: the conditions of fields and metadata as operator objects,
// Field merged with Match, and the faults that Json reports.  No emulator.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "absl/strings/match.h"
#include "common/users.pb.h"
#include "google/protobuf/any.pb.h"
#include "google/protobuf/struct.pb.h"
#include "google/rpc/error_details.pb.h"
#include "zozurid/boxsim/testing.h"

namespace zozurid::boxsim {
namespace {

namespace common = cloud::zozurid::apis::common;

// A pointer is no plain value (it would read as a bool); integers of any
// type are.
static_assert(!std::is_convertible_v<const google::protobuf::Message*, Condition>);
// Were a message pointer accepted, `.Field("user", &bob)` would compile and send a bool instead of
// bob's fields. A pointer to a concrete message is checked as well as one to the base class, since
// overloads can treat the two differently.
static_assert(!std::is_convertible_v<common::UserID*, Condition>);
// The integer types are checked one by one because `long long` and `int64_t` may be distinct types
// of the same width. With overloads for the fixed-width types alone, such an argument would be
// ambiguous and would not compile.
static_assert(std::is_convertible_v<unsigned, Condition>);
static_assert(std::is_convertible_v<long long, Condition>);

// Expected texts hold this name just as it stands. It has the shape of a full method name, and
// nothing here calls it.
constexpr char kM[] = "p.S/R";

// {"method":"p.S/R",REST}
std::string Want(const std::string& rest) {
  // The "method" key comes first and `rest` is spliced in unchecked, so `rest` must be one or more
  // complete members without the closing brace. An empty `rest` would leave a trailing comma and
  // match nothing.
  return std::string(R"({"method":"p.S/R",)") + rest + "}";
}

// One row of a table. The chain of calls under test is built in the row itself, and `what` names
// the row when it fails. ExpectJson takes `want` as the whole text, Faults as a substring of an
// error.
struct Case {
  const char* what;
  Method method;
  std::string want;  // Json(), or a part of its status's message
};

// Compares text with text, not parsed JSON, so the order of keys, the spacing and the spelling of
// numbers all count. A parse into doubles would hide a lost digit in a value such as
// 18446744073709551615.
void ExpectJson(const Case& c) {
  SCOPED_TRACE(c.what);
  absl::StatusOr<std::string> json = c.method.Json();
  // ASSERT returns from this helper alone, before `*json` is read from a failed result. The
  // caller's loop goes on to the next row.
  ASSERT_TRUE(json.ok()) << json.status();
  EXPECT_EQ(*json, c.want);
}

// {"$gt": 5}, a message that is an object of "$" keys.
google::protobuf::Struct DollarStruct() {
  // A Struct may have any string as a key, so it can hold an object that looks just like a
  // condition. Its numbers are doubles, yet 5 is expected back as 5, not 5.0.
  google::protobuf::Struct s;
  (*s.mutable_fields())["$gt"].set_number_value(5);
  return s;
}

// Every key of a stub, typed.
TEST(MethodJson, EveryStubKey) {
  // Error takes its details by pointer, so the message is declared ahead of the table and outlives
  // the loop. In the output it carries an "@type" and its five seconds read "5s".
  google::rpc::RetryInfo retry;
  retry.mutable_retry_delay()->set_seconds(5);
  // Members are expected in the order of the calls, and two Header calls share one object. Drawn
  // delays are milliseconds with three decimals: 8500 microseconds become 8.500 and one second
  // becomes 1000.000. A fixed message delay and the quota's period are whole numbers, 50 and 1000.
  const Case cases[] = {
      {"error with details",
       Method(kM).Error(absl::StatusCode::kUnavailable, "busy", {&retry}),
       Want(R"("error":{"code":"UNAVAILABLE","message":"busy","details":[)"
            R"({"@type":"type.googleapis.com/google.rpc.RetryInfo","retryDelay":"5s"}]})")},
      {"header and trailer", Method(kM).Header("x-a", "1").Header("x-b", "2").Trailer("x-c", "3"),
       Want(R"("header":{"x-a":"1","x-b":"2"},"trailer":{"x-c":"3"})")},
      {"drawn delays", Method(kM).DelayUniform(absl::Milliseconds(5), absl::Microseconds(8500)),
       Want(R"("delayMs":{"min":5.000,"max":8.500})")},
      {"log-normal", Method(kM).DelayLogNormal(absl::Milliseconds(20), 0.5, absl::Seconds(1)),
       Want(R"("delayMs":{"median":20.000,"sigma":0.5,"max":1000.000})")},
      {"faults of streams",
       Method(kM).Chance(0.25).BreakAfter(2).MessageDelay(absl::Milliseconds(50)).Hold(),
       Want(R"("chance":0.25,"breakAfter":2,"messageDelayMs":50,"hold":true)")},
      {"quota", Method(kM).Quota(2, absl::Seconds(1), Method::QuotaBy::kMethod),
       Want(R"("quota":{"calls":2,"perMs":1000,"by":"method"})")},
      {"scenario", Method(kM).Scenario("upload", "Started", "Queued"),
       Want(R"("scenario":"upload","state":"Started","newState":"Queued")")},
      {"scenario of any state", Method(kM).Scenario("upload"), Want(R"("scenario":"upload")")},
  };
  for (const Case& c : cases) ExpectJson(c);
}

// Each matcher is checked for the operator object that it turns into, alone and nested. HasSubstr
// and Contains both give $contains, the one on a text and the other on a list's element, which may
// itself be a condition.
TEST(MethodJson, Operators) {
  // The extremes guard against a detour through double: the least int64 and the greatest uint64
  // must keep every digit. 0.1 + 0.2 needs 17 digits, 0.30000000000000004, to read back as the
  // same double. JSON has no number for NaN or infinity, so as plain values they become the
  // strings "NaN" and "-Infinity". In the regex row, the C++ literal holds one backslash, which
  // JSON then doubles.
  const Case cases[] = {
      {"regex", Method(kM).Field("uid", MatchesRegex("a.*\\d")),
       Want(R"("match":{"uid":{"$regex":"a.*\\d"}})")},
      {"substring, quoted", Method(kM).Field("nickname", HasSubstr("a\"b")),
       Want(R"("match":{"nickname":{"$contains":"a\"b"}})")},
      {"starts, ends", Method(kM).Field("a", StartsWith("x")).Field("b", EndsWith("y")),
       Want(R"("match":{"a":{"$startsWith":"x"},"b":{"$endsWith":"y"}})")},
      {"contains a plain element", Method(kM).Field("phoneNumber", Contains("555-0100")),
       Want(R"("match":{"phoneNumber":{"$contains":"555-0100"}})")},
      {"contains a condition", Method(kM).Field("ids", Contains(AnyOf({1, Gt(10)}))),
       Want(R"("match":{"ids":{"$contains":{"$anyOf":[1,{"$gt":10}]}}})")},
      {"any of, not", Method(kM).Field("a", AnyOf({"x", true, 2.5})).Field("b", Not(IsSet())),
       Want(R"("match":{"a":{"$anyOf":["x",true,2.5]},"b":{"$not":{"$present":true}}})")},
      {"present", Method(kM).Field("a", IsSet()).Field("b", IsUnset()),
       Want(R"("match":{"a":{"$present":true},"b":{"$present":false}})")},
      {"unordered, size",
       Method(kM).Field("a", UnorderedElementsAre({"x", StartsWith("y")})).Field("b", SizeIs(3)),
       Want(R"("match":{"a":{"$unordered":["x",{"$startsWith":"y"}]},"b":{"$size":3}})")},
      {"eq", Method(kM).Field("a", Eq("x")), Want(R"("match":{"a":{"$eq":"x"}})")},
      {"comparisons of each type",
       Method(kM)
           .Field("a", Gt(5))
           .Field("b", Ge(5u))
           .Field("c", Lt(-5LL))
           .Field("d", Le(0.1 + 0.2))
           .Field("e", Ge(std::numeric_limits<int64_t>::min()))
           .Field("f", Le(std::numeric_limits<uint64_t>::max())),
       Want(R"("match":{"a":{"$gt":5},"b":{"$gte":5},"c":{"$lt":-5},)"
            R"("d":{"$lte":0.30000000000000004},"e":{"$gte":-9223372036854775808},)"
            R"("f":{"$lte":18446744073709551615}})")},
      {"plain values",
       Method(kM)
           .Field("a", "x")
           .Field("b", std::string("y"))
           .Field("c", false)
           .Field("d", uint64_t{1} << 63)
           .Field("e", 1e300)
           .Field("f", std::nan(""))
           .Field("g", -HUGE_VAL),
       Want(R"("match":{"a":"x","b":"y","c":false,"d":9223372036854775808,"e":1e+300,)"
            R"("f":"NaN","g":"-Infinity"})")},
  };
  for (const Case& c : cases) ExpectJson(c);
}

// AllOf has no operator of its own: its conditions become keys of one object, which must all hold.
// An object cannot carry a key twice, hence the "twice" errors in the Faults test.
TEST(MethodJson, AllOfMergesOperators) {
  // In the second row "x" turns into $eq, and the inner AllOf adds $contains and $not to the same
  // object instead of nesting a second one.
  const Case cases[] = {
      {"a range", Method(kM).Field("n", AllOf({Ge(1), Le(100)})),
       Want(R"("match":{"n":{"$gte":1,"$lte":100}})")},
      {"a plain value as $eq, a nested AllOf flattened",
       Method(kM).Field("n", AllOf({"x", AllOf({HasSubstr("x"), Not("y")})})),
       Want(R"("match":{"n":{"$eq":"x","$contains":"x","$not":"y"}})")},
  };
  for (const Case& c : cases) ExpectJson(c);
}

// A plain object whose keys would read as operators goes in $eq, once.
TEST(MethodJson, PlainObjectOfDollarKeys) {
  // Sent bare, this message would ask for a number above 5 instead of an object equal to
  // {"$gt":5}. Wrapping it in $eq keeps it a value. Eq(dollar) must give the same text as plain
  // `dollar`, not a second $eq, and inside a list the wrapping goes around the element. An
  // ordinary message such as `bob` stays unwrapped.
  const google::protobuf::Struct dollar = DollarStruct();
  common::UserID bob;
  bob.set_uid("bob");
  const Case cases[] = {
      {"message as a plain value", Method(kM).Field("user", bob),
       Want(R"("match":{"user":{"uid":"bob"}})")},
      {"plain", Method(kM).Field("s", dollar), Want(R"("match":{"s":{"$eq":{"$gt":5}}})")},
      {"in Eq", Method(kM).Field("s", Eq(dollar)), Want(R"("match":{"s":{"$eq":{"$gt":5}}})")},
      {"in AllOf", Method(kM).Field("s", AllOf({dollar, IsSet()})),
       Want(R"("match":{"s":{"$eq":{"$gt":5},"$present":true}})")},
      {"in a list", Method(kM).Field("s", AnyOf({dollar})),
       Want(R"("match":{"s":{"$anyOf":[{"$eq":{"$gt":5}}]}})")},
  };
  for (const Case& c : cases) ExpectJson(c);
}

// Match gives a whole message and Field overrides single paths in it. The override must win
// whichever of the two is called first.
TEST(MethodJson, FieldMergesWithMatch) {
  common::UpdateUserInfoRequest request;
  request.set_uid("alice");
  request.set_nickname("Ally");
  request.add_phone_number("555-0100");
  // Of the request's three fields, uid stays as Match gave it, while the nickname and the list of
  // numbers give way to conditions.
  const std::string merged = Want(
      R"("match":{"uid":"alice","nickname":{"$startsWith":"backup-"},"phoneNumber":{"$size":2}})");
  // Field accepts the schema's `phone_number` and meets Match's `phoneNumber` under the JSON name.
  // A dotted path goes into objects that exist (task) and creates those that do not (owner, user).
  // Merging drops the spaces of MatchJson's text but keeps its numbers as spelled, 1e2 included.
  // "match" stands where the first call that needs it came: between times and priority, though
  // MatchJson is called last.
  const Case cases[] = {
      {"Match first",
       Method(kM)
           .Match(request)
           .Field("nickname", StartsWith("backup-"))
           .Field("phoneNumber", SizeIs(2)),
       merged},
      {"Field first, by schema name",
       Method(kM)
           .Field("nickname", StartsWith("backup-"))
           .Field("phone_number", SizeIs(2))
           .Match(request),
       merged},
      {"a later Field replaces", Method(kM).Field("uid", "bob").Field("uid", Not("bob")),
       Want(R"("match":{"uid":{"$not":"bob"}})")},
      {"nested, into MatchJson's message and new ones",
       Method(kM)
           .MatchJson(
               R"({"task": {"id": "t1", "size": 0.30000000000000004, "tags": [{"a": 1e2}]}})")
           .Field("task.name", HasSubstr("x"))
           .Field("owner.user.uid", "alice"),
       Want(R"("match":{"task":{"id":"t1","size":0.30000000000000004,"tags":[{"a":1e2}],)"
            R"("name":{"$contains":"x"}},"owner":{"user":{"uid":"alice"}}})")},
      {"match keeps its place", Method(kM).Times(1).Field("a", 1).Priority(2).MatchJson("{}"),
       Want(R"("times":1,"match":{"a":1},"priority":2)")},
      {"without Field, MatchJson verbatim", Method(kM).MatchJson(R"({"a": 1})"),
       Want(R"("match":{"a": 1})")},
  };
  for (const Case& c : cases) ExpectJson(c);
}

TEST(MethodJson, MetadataConditions) {
  // Uid is shorthand for the metadata key x-zdlapi-uid, so its condition lands in the same object
  // as those of Metadata. A plain uid stays a bare string, not $eq.
  const Case cases[] = {
      {"a plain uid as before", Method(kM).Uid("alice"),
       Want(R"("metadata":{"x-zdlapi-uid":"alice"})")},
      {"conditions",
       Method(kM)
           .Uid(Not("alice"))
           .Metadata("x-trace", MatchesRegex("[0-9a-f]{32}"))
           .Metadata("x-debug", IsUnset()),
       Want(R"("metadata":{"x-zdlapi-uid":{"$not":"alice"},)"
            R"("x-trace":{"$regex":"[0-9a-f]{32}"},"x-debug":{"$present":false}})")},
  };
  for (const Case& c : cases) ExpectJson(c);
}

// The chained calls return no status, so a fault made in any of them has to come out of Json().
TEST(MethodJson, Faults) {
  google::protobuf::Any unknown;
  // No message type of this name is known to the program, so turning the Any into JSON fails. The
  // rows use it to show that the failure surfaces from a plain field, from deep inside a condition
  // and from metadata.
  unknown.set_type_url("type.googleapis.com/no.such.Type");
  unknown.set_value("\x08\x01");
  common::UserID alice;
  alice.set_uid("alice");
  // The last rows follow paths that cannot be walked: through an empty name, through the text
  // "alice", through a condition set by an earlier Field, and into an array. The message quotes
  // the path and what stands in its way.
  const Case cases[] = {
      {"the same operator twice in AllOf", Method(kM).Field("n", AllOf({Ge(1), Lt(9), Ge(3)})),
       "AllOf: $gte twice"},
      {"a plain value and Eq in AllOf", Method(kM).Field("n", AllOf({"x", Eq("y")})),
       "AllOf: $eq twice"},
      {"AllOf of none", Method(kM).Field("n", AllOf({})), "AllOf of no condition"},
      {"Eq of an operator", Method(kM).Field("n", Eq(IsSet())), "Eq takes a plain value"},
      {"a number not finite", Method(kM).Field("n", Gt(HUGE_VAL)),
       "$gt of a number that is not finite"},
      {"a message that does not convert", Method(kM).Field("n", unknown), "no.such.Type"},
      {"... inside a condition", Method(kM).Field("n", Not(AnyOf({"x", unknown}))), "no.such.Type"},
      {"... as metadata", Method(kM).Metadata("k", Contains(unknown)), "no.such.Type"},
      {"an empty name", Method(kM).Field("task..name", 1),
       "Field \"task..name\": a path of field names, one of them empty"},
      {"into a text", Method(kM).Match(alice).Field("uid.x", 1),
       "Field \"uid.x\": uid is not a message but \"alice\""},
      {"into a condition", Method(kM).Field("a.b", Gt(1)).Field("a.b.c", 1),
       "Field \"a.b.c\": a.b is not a message but {\"$gt\":1}"},
      {"into a MatchJson that is no object", Method(kM).MatchJson("[1]").Field("a", 1),
       "match: Field needs a JSON object from MatchJson"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    absl::StatusOr<std::string> json = c.method.Json();
    // `status()` of a successful result is OK, so a row that wrongly succeeds fails here without
    // `*json` being touched.
    EXPECT_EQ(json.status().code(), absl::StatusCode::kInvalidArgument) << json.status();
    EXPECT_TRUE(absl::StrContains(json.status().message(), c.want))
        << "want \"" << c.want << "\" in: " << json.status();
  }
}

}  // namespace
}  // namespace zozurid::boxsim
