// Operators in a stub's "match" and "metadata" (stubs/pattern.h): what
// each one holds for, how a near miss reads, what is refused when read, and
// that the literal keys beside them still index the stub; and operators in
// a verification's pattern.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "absl/strings/str_cat.h"
#include "boxsim/console/verify.h"
#include "boxsim/journal/call_log.h"
#include "boxsim/stubs/match.h"
#include "boxsim/stubs/proto_json.h"
#include "boxsim/stubs/stubs.h"
#include "boxsim/stubs/table.h"
#include "boxsim/tests/stub_helpers.h"

namespace {

using boxsim_test::Method;
using boxsim_test::Request;

// The tests feed JSON stubs to the parser, matcher and stub table, and a pattern to a
// verification, and compare the exact words that come back. These names serve twice: as the
// "method" text inside a stub or pattern and, through Method(), to find the request type that the
// JSON is read into. Each method is picked for the shape of its fields, since the operators
// accepted depend on a field's type. UpdateUserInfo gives plain texts and a list of texts, and is
// the default choice.
constexpr char kUpdate[] = "cloud.zozurid.apis.common.UserManager/UpdateUserInfo";
constexpr char kPassword[] = "cloud.zozurid.apis.common.UserManager/CheckPassword";
// Its uid has presence, so unset and "" differ here: $present false holds for {} and fails for
// {"uid": ""}. In UpdateUserInfo, a nickname of "" counts as not present.
constexpr char kCreate[] = "cloud.zozurid.apis.common.FileTransferService/CreateTask";
constexpr char kCreateAll[] = "cloud.zozurid.apis.common.FileTransferService/CreateTasks";
// The numbers in its config are 64-bit, which protobuf's JSON writes as texts. That is why
// requests say "100" and mismatches quote the value, while a limit in the stub may be a number or
// a text.
constexpr char kConfig[] = "cloud.zozurid.apis.common.FileTransferService/ConfigQueue";
// Its status is a list of enum values, so a stub may give a number or a name: $unordered [4,
// "Paused"] holds for ["Paused", "Failed"].
constexpr char kQuery[] = "cloud.zozurid.apis.common.FileTransferService/QueryQueue";

// Gives one stub as a JSON object. `rest` is spliced in unescaped, so it must already be one or
// more complete members, such as "match": {...}, without braces around them. The caller adds the
// list's brackets.
std::string Entry(const char* method, const std::string& rest) {
  return absl::StrCat("{\"method\": \"", method, "\", ", rest, "}");
}

// Every operator against requests it holds for and not: `why` is WhyNot's
// words, empty when the stub applies.
TEST(MatchOperators, EachHoldsOrSaysWhyNot) {
  // Two pairs of rows are easy to break. 9007199254740993 is 2^53 + 1, which a double rounds to
  // 2^53, so the $gt row holds only if the comparison stays in integers. An unset number compares
  // as 0, so it lies between -0.5 and 0.5, yet a mismatch calls it "unset" and not "0".
  const struct {
    const char* method;
    std::string conditions;  // "match" and "metadata" of the stub
    std::string request;
    std::string why;
    // Last and defaulted, so that a row can stop after `why`. An empty list stands for a call
    // without the entry: $not then holds, while $regex fails with "unset".
    boxsim::Metadata metadata = {};
  } cases[] = {
      // Texts: the whole text must match a regular expression.
      {kUpdate, R"("match": {"nickname": {"$regex": "Z.*"}})", R"({"nickname": "Zed"})", ""},
      {kUpdate, R"("match": {"nickname": {"$regex": "Z.*"}})", R"({"nickname": "Ally"})",
       R"(match.nickname: "Ally" does not match $regex "Z.*")"},
      {kUpdate, R"("match": {"nickname": {"$regex": "l+"}})", R"({"nickname": "Ally"})",
       R"(match.nickname: "Ally" does not match $regex "l+")"},
      {kUpdate, R"("match": {"nickname": {"$contains": "ll"}})", R"({"nickname": "Ally"})", ""},
      {kUpdate, R"("match": {"nickname": {"$startsWith": "backup-", "$endsWith": "-daily"}})",
       R"({"nickname": "backup-x-daily"})", ""},
      {kUpdate, R"("match": {"nickname": {"$startsWith": "backup-", "$endsWith": "-daily"}})",
       R"({"nickname": "backup-x"})",
       R"(match.nickname: "backup-x" does not match $endsWith "-daily")"},
      // Lists: an item, plain or by operators; any order; the length.
      {kUpdate, R"("match": {"phoneNumber": {"$contains": "555-0100"}})",
       R"({"phoneNumber": ["1", "555-0100"]})", ""},
      {kUpdate, R"("match": {"phoneNumber": {"$contains": "555-0100"}})",
       R"({"phoneNumber": ["1"]})",
       R"(match.phoneNumber: ["1"] does not match $contains "555-0100")"},
      {kUpdate, R"("match": {"phoneNumber": {"$contains": {"$startsWith": "+49"}}})",
       R"({"phoneNumber": ["+1 5", "+49 30"]})", ""},
      {kQuery, R"("match": {"status": {"$unordered": [4, "Paused"]}})",
       R"({"status": ["Paused", "Failed"]})", ""},
      {kQuery, R"("match": {"status": {"$unordered": ["Failed", "Paused"]}})",
       R"({"status": ["Paused", "Paused"]})",
       R"(match.status: ["Paused","Paused"] does not match $unordered ["Failed","Paused"])"},
      {kQuery, R"("match": {"status": {"$size": 2}})", R"({"status": ["Paused"]})",
       R"(match.status: ["Paused"] does not match $size 2)"},
      {kUpdate, R"("match": {"phoneNumber": ["1", {"$regex": "[0-9]+"}]})",
       R"({"phoneNumber": ["1", "22"]})", ""},
      {kUpdate, R"("match": {"phoneNumber": ["1", {"$regex": "[0-9]+"}]})",
       R"({"phoneNumber": ["1"]})", R"(match.phoneNumber: ["1"] is not a list of 2 items)"},
      // A list of messages holds an item with the keys given.
      {kCreateAll, R"("match": {"Requests": {"$contains": {"name": "a"}}})",
       R"({"Requests": [{"name": "b"}, {"name": "a", "uid": "x"}]})", ""},
      // One of, and not.
      {kUpdate, R"("match": {"uid": {"$anyOf": ["alice", {"$startsWith": "guest-"}]}})",
       R"({"uid": "guest-7"})", ""},
      {kUpdate, R"("match": {"uid": {"$anyOf": ["alice", {"$startsWith": "guest-"}]}})",
       R"({"uid": "bob"})",
       R"(match.uid: "bob" does not match $anyOf ["alice",{"$startsWith":"guest-"}])"},
      {kUpdate, R"("match": {"uid": {"$not": "alice"}})", R"({"uid": "bob"})", ""},
      {kUpdate, R"("match": {"uid": {"$not": "alice"}})", R"({"uid": "alice"})",
       R"(match.uid: "alice" does not match $not "alice")"},
      // Numbers: a range; 64-bit texts exactly, past 2^53.
      {kConfig, R"("match": {"config": {"maxParallel": {"$gte": 1, "$lte": 100}}})",
       R"({"config": {"maxParallel": "100"}})", ""},
      {kConfig, R"("match": {"config": {"maxParallel": {"$gte": 1, "$lte": 100}}})",
       R"({"config": {"maxParallel": "101"}})",
       R"(match.config.maxParallel: "101" does not match $lte 100)"},
      {kConfig, R"("match": {"config": {"maxParallel": {"$gte": 1}}})", R"({})",
       R"(match.config.maxParallel: unset does not match $gte 1)"},
      {kConfig, R"("match": {"config": {"maxRate": {"$gt": "9007199254740992"}}})",
       R"({"config": {"maxRate": "9007199254740993"}})", ""},
      {kConfig, R"("match": {"config": {"maxRate": {"$lt": 9007199254740993}}})",
       R"({"config": {"maxRate": "9007199254740993"}})",
       R"(match.config.maxRate: "9007199254740993" does not match $lt 9007199254740993)"},
      {kConfig, R"("match": {"config": {"maxRate": {"$gt": -0.5, "$lt": 0.5}}})",
       R"({"config": {}})", ""},
      // Set or not: a field with presence by its presence, another by its
      // zero value.
      {kCreate, R"("match": {"uid": {"$present": false}})", R"({})", ""},
      {kCreate, R"("match": {"uid": {"$present": false}})", R"({"uid": ""})",
       R"(match.uid: "" does not match $present false)"},
      {kUpdate, R"("match": {"nickname": {"$present": true}})", R"({"nickname": ""})",
       R"(match.nickname: "" does not match $present true)"},
      {kCreate, R"("match": {"src": {"$present": true}})", R"({"src": {}})", ""},
      // Plain equality for what reads as operators; operators within a
      // message, beside plain keys.
      {kUpdate, R"("match": {"uid": {"$eq": "alice"}})", R"({"uid": "alice"})", ""},
      {kCreate,
       R"("match": {"src": {"locationType": "Local", "value": {"$startsWith": "/data/"}}})",
       R"({"src": {"locationType": "Local", "value": "/data/a"}})", ""},
      {kCreate,
       R"("match": {"src": {"locationType": "Local", "value": {"$startsWith": "/data/"}}})",
       R"({"src": {"locationType": "Local", "value": "/tmp/a"}})",
       R"(match.src.value: "/tmp/a" does not match $startsWith "/data/")"},
      {kCreate,
       R"("match": {"src": {"locationType": "Local", "value": {"$startsWith": "/data/"}}})",
       R"({"src": {"value": "/data/a"}})",
       R"(match.src.locationType is "Local", the request has "Url")"},
      // Metadata: the text operators; $not holds for a call without one.
      {kUpdate,
       R"("metadata": {"x-zdlapi-uid": {"$not": "alice"}})",
       "{}",
       R"(metadata x-zdlapi-uid: "alice" does not match $not "alice")",
       {{"x-zdlapi-uid", "alice"}}},
      {kUpdate, R"("metadata": {"x-zdlapi-uid": {"$not": "alice"}})", "{}", ""},
      {kUpdate, R"("metadata": {"x-zdlapi-uid": {"$regex": "a.*"}})", "{}",
       R"(metadata x-zdlapi-uid: unset does not match $regex "a.*")"},
      // A secret's place shows neither value.
      {kPassword, R"("match": {"password": {"$startsWith": "hunter"}})", R"({"password": "x"})",
       R"(match.password: [redacted] does not match $startsWith [redacted])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conditions + " on " + c.request);
    // Each row gets a stub list of its own, so no other stub can influence the result. The joined
    // text is a temporary that lives until this statement ends, long enough for c_str().
    boxsim::Stubs stubs =
        boxsim_test::ParseStubs(absl::StrCat("[", Entry(c.method, c.conditions), "]").c_str());
    // Must end the test on failure, because the next line takes the first stub.
    ASSERT_EQ(stubs.size(), 1u);
    const boxsim::Stub& stub = *stubs[0];
    // The row's JSON goes through the real message type and back, so the matcher sees canonical
    // values, not the row's spelling. A src without locationType thereby gets its default, which
    // is how a mismatch can say that the request has "Url".
    rapidjson::Document request = boxsim::CanonicalRequest(*Request(Method(c.method), c.request));
    int held = 0;
    // Applies and WhyNot are asked about the same input, so the yes or no and the explanation
    // cannot drift apart. For "101" against $gte 1 and $lte 100, the first operator holds and the
    // second fails: Applies must be false, and WhyNot must name $lte alone.
    EXPECT_EQ(boxsim::Applies(stub, &request, c.metadata), c.why.empty());
    EXPECT_EQ(boxsim::WhyNot(stub, &request, c.metadata, &held),
              c.why.empty() ? "it applies" : c.why);
  }
}

TEST(MatchOperators, BadOperatorsAreRefusedWithTheirPlace) {
  // Each mistake must be found while the stub is read, before there is a request to match. The
  // message leads with the path to the fault: the stub's index, the field and, when the operand
  // itself is bad, the operator or an item within it, as in $unordered[0].
  const struct {
    const char* method;
    std::string conditions;
    // Rows may stop early where the rest is not fixed here: the one for "Lost" ends after the
    // enum's name and a colon.
    std::string error;  // the start of the message
  } cases[] = {
      {kUpdate, R"("match": {"nickname": {"$regx": "a"}})",
       R"(stubs[0].match.nickname: unknown operator "$regx"; did you mean "$regex"?)"},
      {kUpdate, R"("match": {"nickname": {"$startswith": "a"}})",
       R"(stubs[0].match.nickname: unknown operator "$startswith"; did you mean "$startsWith"?)"},
      {kUpdate, R"("match": {"nickname": {"$gt": 1}})",
       "stubs[0].match.nickname: $gt applies to numbers, and this is a text (string)"},
      {kConfig, R"("match": {"config": {"maxParallel": {"$regex": "1"}}})",
       "stubs[0].match.config.maxParallel: $regex applies to texts, and this is a number (int64)"},
      {kUpdate, R"("match": {"nickname": {"$size": 1}})",
       "stubs[0].match.nickname: $size applies to lists, and this is a text (string)"},
      {kUpdate, R"("match": {"nickname": {"$regex": "("}})",
       R"(stubs[0].match.nickname.$regex: "(" is not a regular expression: missing ): ()"},
      {kUpdate, R"("match": {"nickname": {"$regex": "a", "regex": "b"}})",
       R"(stubs[0].match.nickname: mixes operators ("$regex") with "regex", which is not one)"},
      {kUpdate, R"("match": {"nicknam": {"$regex": "a"}})",
       R"(stubs[0].match: no field "nicknam" in cloud.zozurid.apis.common.UpdateUserInfoRequest)"},
      {kConfig, R"("match": {"config": {"maxParallel": {"$gte": "ten"}}})",
       R"(stubs[0].match.config.maxParallel.$gte: must be a number, or a text of one, not "ten")"},
      {kQuery, R"("match": {"status": {"$size": -1}})",
       "stubs[0].match.status.$size: must be a whole number of items, 0 or more"},
      {kUpdate, R"("match": {"phoneNumber": {"$anyOf": []}})",
       "stubs[0].match.phoneNumber.$anyOf: must be a list of values, one or more, not an empty "
       "list"},
      {kUpdate, R"("match": {"uid": {"$present": "yes"}})",
       "stubs[0].match.uid.$present: must be true or false, not a text"},
      {kQuery, R"("match": {"status": {"$unordered": ["Lost"]}})",
       R"(stubs[0].match.status.$unordered[0]: "Lost" is not a text )"
       "(cloud.zozurid.apis.common.TaskStatus): "},
      {kUpdate, R"("metadata": {"x-zdlapi-uid": {"$gt": 1}})",
       "stubs[0].metadata.x-zdlapi-uid: $gt applies to numbers, and this is a metadata entry, a "
       "text"},
      {kUpdate, R"("header": {"x-a": {"$regex": "a"}})",
       "stubs[0].header.x-a: must be a text, not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conditions);
    // Calls Parse directly, as the refusal is wanted as a status to examine.
    absl::StatusOr<boxsim::Stubs> read =
        boxsim::Stubs::Parse(absl::StrCat("[", Entry(c.method, c.conditions), "]"));
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.status().code(), absl::StatusCode::kInvalidArgument);
    // Cuts the message to the expected length before comparing. A message shorter than that stays
    // whole and so fails, and the output then shows the full text.
    EXPECT_EQ(std::string(read.status().message()).substr(0, c.error.size()), c.error)
        << read.status().message();
  }
}

// A literal key beside operators indexes the stub: among many, the one of
// the request's uid answers, and a near miss names the operator.
TEST(MatchOperators, LiteralKeysStillIndexAndPriorityStillLeads) {
  // Builds 50 stubs that differ only in their uid, u0 to u49, and one more without a uid. The
  // expected ids count places in this list from 0, so the stub for u7 is reg-7 and the last one is
  // reg-50.
  std::string list = "[";
  for (int i = 0; i < 50; ++i) {
    absl::StrAppend(&list, i ? "," : "",
                    Entry(kUpdate, absl::StrCat(R"("match": {"uid": "u)", i,
                                                R"(", "nickname": {"$regex": "N[0-9]+"}})")));
  }
  // This stub has an operator and no literal key, so there is no value to index it by. It must
  // still be considered for a request of any uid.
  absl::StrAppend(&list, ",",
                  Entry(kUpdate, R"("match": {"nickname": {"$contains": "!"}}, "priority": 1)"),
                  "]");
  boxsim::Stubs stubs = boxsim_test::ParseStubs(list.c_str());
  ASSERT_EQ(stubs.size(), 51u);
  // The index key is the name of the literal field, not its value. The nickname beside it has an
  // operator, so it cannot serve.
  EXPECT_EQ(stubs[7]->index_key, "uid");
  boxsim::StubTable table;
  table.SetRegistry(stubs);
  // Sends a request without metadata through the table, so that the choice rests on the request's
  // fields alone.
  auto choose = [&](const std::string& json) {
    return table.Choose(Method(kUpdate), *Request(Method(kUpdate), json), {});
  };
  EXPECT_EQ(choose(R"({"uid": "u7", "nickname": "N1"})").id, "reg-7");
  // The expression must match the whole text, so the "!" rules out reg-7. reg-50 answers, although
  // the uid belongs to another stub's key.
  EXPECT_EQ(choose(R"({"uid": "u7", "nickname": "N1!"})").id, "reg-50");
  // "M1" fails the expression of reg-7 and has no "!" for reg-50, so nothing answers. The closest
  // stub is reg-7, whose uid does hold.
  boxsim::StubTable::Choice miss = choose(R"({"uid": "u7", "nickname": "M1"})");
  EXPECT_EQ(miss.stub, nullptr);
  EXPECT_EQ(miss.closest, R"(reg-7 (match.nickname: "M1" does not match $regex "N[0-9]+"))");
}

// A verification's pattern takes operators too, "uid" included; its
// summary and near misses name them.
TEST(MatchOperators, VerificationPatternsTakeOperators) {
  // The recorded call is filled in by hand, so the pattern can be judged without a running box.
  // Its user appears twice, in `uid` and inside the request's JSON, and the two are told apart
  // further down.
  boxsim::GatewayCall call;
  call.id = 1;
  call.method = kUpdate;
  call.uid = "alice";
  call.request = R"({"uid":"alice","nickname":"Ally"})";
  call.answerer.kind = boxsim::CallAnswerer::Kind::kBuiltIn;
  absl::StatusOr<boxsim::Verification> v = boxsim::Verification::Parse(absl::StrCat(
      "{\"method\": \"", kUpdate,
      R"(", "match": {"nickname": {"$regex": "Z.*"}}, "uid": {"$not": "alice"}, "waitMs": 0})"));
  ASSERT_TRUE(v.ok()) << v.status();
  // "Ally" does not match Z.* and alice is the user excluded, so both conditions fail and the
  // count is 0.
  boxsim::Verification::Verdict verdict = v->Check({call});
  EXPECT_FALSE(verdict.holds);
  // The summary is itself a text within JSON, so its quotes arrive escaped and the raw string
  // spells out the backslashes.
  EXPECT_NE(
      verdict.json.find(
          R"(with match.nickname $regex \"Z.*\", metadata x-zdlapi-uid $not \"alice\", got 0)"),
      std::string::npos)
      << verdict.json;
  // Both failed conditions must be listed, the match before the metadata; the closing bracket
  // rules out a third.
  EXPECT_NE(verdict.json.find(
                R"("differences":["match.nickname: \"Ally\" does not match $regex \"Z.*\"",)"
                R"("metadata x-zdlapi-uid: \"alice\" does not match $not \"alice\""])"),
            std::string::npos)
      << verdict.json;
  call.id = 2;  // a verification knows the calls it judged by their ids
  // The uid in the request stays alice while the call's own becomes bob. The verification can hold
  // only if the pattern's "uid" is judged by the call's user and not by the request's field.
  call.request = R"({"uid":"alice","nickname":"Zoe"})";
  call.uid = "bob";
  EXPECT_TRUE(v->Check({call}).holds);

  // A verification is a single object and not an entry in a list, so its error path starts at
  // "match", with no "stubs[0]" before it.
  absl::StatusOr<boxsim::Verification> bad = boxsim::Verification::Parse(
      absl::StrCat("{\"method\": \"", kUpdate, R"(", "match": {"nickname": {"$rgex": "Z"}}})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(),
            R"(match.nickname: unknown operator "$rgex"; did you mean "$regex"?)");
}

}  // namespace
