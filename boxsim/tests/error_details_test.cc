// The details of a stub's error (stubs/error_details.h): how they are read
// and refused, the trailer that carries them within gRPC's limit,
// placeholders in them, the journal's form of them, and a proxy that passes
// a target's details back and captures them as a stub.  The kit's reading
// of each detail type is in sdk/tests/error_details_test.cc.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <functional>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "boxsim/base/grpc_util.h"
#include "boxsim/base/schema.h"
#include "boxsim/box/gateway.h"
#include "boxsim/box/registry.h"
#include "boxsim/gateway/proxy.h"
#include "boxsim/journal/call_log.h"
#include "boxsim/stubs/capture.h"
#include "boxsim/stubs/error_details.h"
#include "boxsim/stubs/stubs.h"
#include "boxsim/stubs/table.h"
#include "common/users.grpc.pb.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "rapidjson/document.h"

namespace {

namespace common = ::cloud::zozurid::apis::common;
using namespace std::chrono_literals;

// Both the "method" of the stubs built here and the key that the proxy test gives to
// FindGatewayMethod, so the one spelling has to suit both lookups.
constexpr char kInfo[] = "cloud.zozurid.apis.common.UserManager/QueryUserInfo";
constexpr char kUrl[] = "type.googleapis.com/google.rpc.";

// A stub of QueryUserInfo whose error has `details` (JSON text) and the
// further keys `more` (",\"trailer\": {...}").
std::string DetailStub(const std::string& details, const std::string& message = "busy",
                       const std::string& more = "") {
  // The arguments are pasted in as they stand, so `message` must already be escaped for JSON and
  // `details` must be a JSON value. `more` lands after the brace that closes "error": it adds keys
  // to the stub, not to the error, and has to begin with a comma unless it is empty.
  return absl::StrCat(R"({"method": ")", kInfo,
                      R"(", "error": {"code": "UNAVAILABLE", "message": ")", message,
                      R"(", "details": )", details, "}", more, "}");
}

// Reads the serialized google.rpc.Status that a status carries. An empty text parses too, as a
// Status without details, so callers check details_size() before they index into it.
google::rpc::Status Details(const absl::Status& status) {
  google::rpc::Status proto;
  EXPECT_TRUE(proto.ParseFromString(boxsim::StatusDetails(status))) << status;
  return proto;
}

TEST(StubErrorDetails, AreReadInOrderAsTheStatusOfTheCall) {
  // Two stubs in one list: the first has details of two types, to show that their order is kept,
  // and the second has an empty list. The metadata value holds the escape {{"{{"}}, which stands
  // for a literal {{, so the text read is "{{v".
  auto stubs = boxsim::Stubs::Parse(absl::StrCat(
      "[", DetailStub(R"([{"@type": "type.googleapis.com/google.rpc.RetryInfo", "retryDelay": "1.5s"},
                          {"@type": "type.googleapis.com/google.rpc.ErrorInfo", "reason": "R",
                           "metadata": {"k": "{{\"{{\"}}v"}}])"),
      ",", DetailStub("[]"), "]"));
  ASSERT_TRUE(stubs.ok()) << stubs.status();
  const absl::Status& error = *(*stubs)[0]->error;
  EXPECT_EQ(error.code(), absl::StatusCode::kUnavailable);
  EXPECT_EQ((*stubs)[0]->templ, nullptr);  // an escape is no placeholder
  google::rpc::Status proto = Details(error);
  // The packed Status repeats the code and message of the call; 14 is gRPC's number for
  // UNAVAILABLE, which the stub gives by name.
  EXPECT_EQ(proto.code(), 14);
  EXPECT_EQ(proto.message(), "busy");
  ASSERT_EQ(proto.details_size(), 2);
  google::rpc::RetryInfo retry;
  ASSERT_TRUE(proto.details(0).UnpackTo(&retry));
  EXPECT_EQ(retry.retry_delay().seconds(), 1);
  // The JSON form "1.5s" is split into whole seconds and nanoseconds: 1 and 500000000.
  EXPECT_EQ(retry.retry_delay().nanos(), 500000000);
  google::rpc::ErrorInfo info;
  ASSERT_TRUE(proto.details(1).UnpackTo(&info));
  EXPECT_EQ(info.metadata().at("k"), "{{v");
  // No details, no trailer.
  EXPECT_EQ(boxsim::StatusDetails(*(*stubs)[1]->error), "");
}

TEST(StubErrorDetails, MistakesAreRefusedNamingThePlace) {
  // The refusal of an unknown type lists the accepted ones in this order, so a type added or moved
  // in the parser has to be changed here as well.
  const std::string types =
      "google.rpc.ErrorInfo, google.rpc.RetryInfo, google.rpc.DebugInfo, google.rpc.QuotaFailure, "
      "google.rpc.PreconditionFailure, google.rpc.BadRequest, google.rpc.RequestInfo, "
      "google.rpc.ResourceInfo, google.rpc.Help, google.rpc.LocalizedMessage";
  // `error` is only the beginning of the expected message. The BadRequest case relies on that: it
  // pins the place, stubs[0].error.details[0], and leaves open how the wrong value is described.
  struct Case {
    std::string details;
    std::string error;
  } cases[] = {
      {R"({"@type": "type.googleapis.com/google.rpc.RetryInfo"})",
       "stubs[0].error.details: must be a list of detail messages, not an object"},
      {R"([{"@type": "type.googleapis.com/google.rpc.RetryInfo"}, "RetryInfo"])",
       "stubs[0].error.details[1]: must be an object, a detail message with its \"@type\", not a "
       "text"},
      {R"([{"retryDelay": "1s"}])",
       "stubs[0].error.details[0]: \"@type\" is missing: it names the detail's type, e.g. "
       "\"type.googleapis.com/google.rpc.RetryInfo\""},
      {R"([{"@type": 7}])", "stubs[0].error.details[0]: \"@type\" must be a text, not a number"},
      {R"([{"@type": "google.rpc.RetryInfo"}])",
       "stubs[0].error.details[0]: \"@type\" \"google.rpc.RetryInfo\" is not a type URL: write "
       "\"type.googleapis.com/google.rpc.RetryInfo\""},
      {R"([{"@type": "type.googleapis.com/google.rpc.Status"}])",
       "stubs[0].error.details[0]: \"@type\" \"type.googleapis.com/google.rpc.Status\" is not a "
       "detail of gRPC's error model: write \"type.googleapis.com/\" and one of " + types},
      {R"([{"@type": "type.googleapis.com/google.rpc.QuotaFailure.Violation"}])",
       "stubs[0].error.details[0]: \"@type\" \"type.googleapis.com/google.rpc.QuotaFailure."
       "Violation\" is not a detail of gRPC's error model: write \"type.googleapis.com/\" and one "
       "of " + types},
      {R"([{"@type": "type.googleapis.com/google.rpc.ErrorInfo"},
           {"@type": "type.googleapis.com/google.rpc.RetryInfo", "retryDelayy": "1s"}])",
       "stubs[0].error.details[1]: no field \"retryDelayy\" in google.rpc.RetryInfo"},
      {R"([{"@type": "type.googleapis.com/google.rpc.BadRequest",
            "fieldViolations": [{"localizedMessage": {"locale": 5}}]}])",
       "stubs[0].error.details[0]"},
      {R"([{"@type": "type.googleapis.com/google.rpc.ResourceInfo",
            "resourceName": "{{request.uidd}}"}])",
       "stubs[0].error.details[0].resourceName: {{request.uidd}}: no field \"uidd\" in "
       "cloud.zozurid.apis.common.UserID"},
      {R"([{"@type": "type.googleapis.com/google.rpc.QuotaFailure",
            "violations": [{"quotaValue": "{{request}}"}]}])",
       "stubs[0].error.details[0].violations[0].quotaValue: \"{{request}}\" is not a placeholder"},
      {R"([{"@type": "type.googleapis.com/google.rpc.DebugInfo", "stackEntries": "{{request.uid}}"}])",
       "stubs[0].error.details[0].stackEntries: {{request.uid}} (string) cannot fill repeated "
       "string"},
  };
  for (const Case& c : cases) {
    // Each case is parsed as the sole stub of a list, which is why the expected places all begin
    // with stubs[0].
    auto stubs = boxsim::Stubs::Parse(absl::StrCat("[", DetailStub(c.details), "]"));
    ASSERT_FALSE(stubs.ok()) << c.details;
    EXPECT_EQ(stubs.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_TRUE(absl::StartsWith(stubs.status().message(), c.error))
        << stubs.status().message() << "\nwanted: " << c.error;
  }
  // "details" is a key of "error", and only of a stub's.
  auto misspelt = boxsim::Stubs::Parse(absl::StrCat(
      R"([{"method": ")", kInfo, R"(", "error": {"code": 14, "detail": []}}])"));
  // Compared in full, unlike the cases above. Had the parse succeeded, status() would be OK with
  // an empty message and this would fail, so no separate check of ok() is needed.
  EXPECT_EQ(misspelt.status().message(),
            "stubs[0].error: unknown key \"detail\" (known keys: \"code\", \"message\", "
            "\"details\")");
  // The fault of a device takes a code as well, but "details" is refused there even as an empty
  // list. Only the refusal is checked, not its wording.
  auto fault = boxsim::ParseRegistry(R"({"users": [{"uid": "a", "devices": [{"id": "d",
    "fault": {"refuseNotify": {"code": "UNAVAILABLE", "details": []}}}]}]})", "r.json");
  EXPECT_FALSE(fault.ok());
}

// A plain gateway serving stubs, with the calls it journals.
class DetailsGateway {
 public:
  // Parses the stubs and starts a gateway on plain TCP. Failures are recorded with EXPECT, because
  // gtest's ASSERT macros return from the function and cannot be used in a constructor; a test
  // therefore goes on after a failed setup.
  explicit DetailsGateway(const std::string& stubs,
                          std::shared_ptr<boxsim::ProxyTarget> proxy = nullptr,
                          std::function<void(const boxsim::ProxiedAnswer&)> on_proxied = nullptr) {
    auto parsed = boxsim::Stubs::Parse(stubs);
    EXPECT_TRUE(parsed.ok()) << parsed.status();
    boxsim::GatewayOptions o;
    o.plain_tcp = true;
    o.stubs = std::make_shared<boxsim::StubTable>();
    // Dereferencing a failed StatusOr would end the process, so on a parse error the table just
    // stays empty.
    if (parsed.ok()) o.stubs->SetRegistry(*parsed);
    o.proxy = std::move(proxy);
    o.on_proxied = std::move(on_proxied);
    o.state = std::make_shared<boxsim::BoxState>();
    // Set before the gateway starts, so that no call can end unobserved. The callback holds `this`
    // and may run on a thread other than the test's, hence the lock around calls_.
    o.state->SetCallObserver([this](const boxsim::GatewayCall& c) {
      std::lock_guard lock(mu_);
      calls_.push_back(c);
    });
    auto fake = boxsim::FakeGateway::Start(o);
    EXPECT_TRUE(fake.ok()) << fake.status();
    if (fake.ok()) fake_ = *std::move(fake);
  }

  // The gateway stops first: a call reported as it ends finds calls_ there.
  ~DetailsGateway() { fake_.reset(); }

  // Needs a gateway that has started; fake_ is null if Start failed.
  const std::string& address() const { return fake_->tcp_address(); }

  // QueryUserInfo for `uid`, with `metadata`, as a plain client makes it.
  grpc::Status Call(const std::string& uid, const boxsim::Metadata& metadata = {}) {
    // The deadline turns a gateway that never answers into a failed call after 5 seconds instead
    // of a test that hangs.
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    for (const auto& [k, v] : metadata) ctx.AddMetadata(k, v);
    common::UserID request;
    request.set_uid(uid);
    common::UserInfo reply;
    // Each call makes its own channel with gRPC's default arguments, so the client's default
    // metadata limit applies. The reply is dropped, as the tests look only at the status.
    return common::UserManager::NewStub(
               grpc::CreateChannel(address(), grpc::InsecureChannelCredentials()))
        ->QueryUserInfo(&ctx, request, &reply);
  }

  // The journal entry of the last call, once it is reported.
  boxsim::GatewayCall Last() {
    // The client can have its status before the observer has run, so this polls: 200 rounds of 10
    // ms, about 2 seconds. It returns as soon as calls_ holds anything, so right after a second
    // call it may still give the first. The tests use it after a single call, or where both calls
    // have the same details.
    for (int i = 0; i < 200; ++i) {
      {
        // The inner block frees the lock before the sleep; held through it, the lock would keep
        // the observer from adding the call being waited for.
        std::lock_guard lock(mu_);
        if (!calls_.empty()) return calls_.back();
      }
      std::this_thread::sleep_for(10ms);
    }
    // The failure is recorded and an empty call returned, so the caller's own checks still run.
    ADD_FAILURE() << "no call reported";
    return {};
  }

 private:
  // Declared before mu_ and calls_, so by default it would be destroyed after them while its
  // observer still uses both. The destructor's reset() prevents that.
  std::unique_ptr<boxsim::FakeGateway> fake_;
  std::mutex mu_;
  std::vector<boxsim::GatewayCall> calls_;
};

// The measure of the trailer is gRPC's: a stub at the limit reaches a
// default client whole, and one byte more is refused when it is read.
TEST(StubErrorDetails, TheTrailerStaysWithinWhatAClientAccepts) {
  // The extra trailer key is there because the stub's own trailer shares the limit with the
  // details. The message below has a percent sign, which gRPC percent-encodes: "100% busy" is 9
  // characters but travels as the 11 of "100%25 busy".
  const std::string more = R"(, "trailer": {"x-left": "3"})";
  auto stub_of = [&](size_t n) {
    return DetailStub(absl::StrCat(R"([{"@type": "type.googleapis.com/google.rpc.DebugInfo",
                                        "detail": ")", std::string(n, 'd'), R"("}])"),
                      "100% busy", more);
  };
  // The longest detail whose trailer fits.
  size_t n = 7000;
  // Tries one byte more each time until the parse is refused, which leaves n as the longest detail
  // that fits. The loop does not look at why it was refused; the comparison with the full message
  // below does.
  for (;; ++n) {
    auto s = boxsim::Stubs::Parse(absl::StrCat("[", stub_of(n + 1), "]"));
    if (!s.ok()) break;
  }
  auto at_limit = boxsim::Stubs::Parse(absl::StrCat("[", stub_of(n), "]"));
  ASSERT_TRUE(at_limit.ok()) << at_limit.status();
  // Equality, not just "at most": one more character of detail adds exactly one byte here, so the
  // search must stop right on the limit, and n + 1 is reported as the limit plus one.
  EXPECT_EQ(boxsim::TrailerBytes(*(*at_limit)[0]->error, (*at_limit)[0]->trailer),
            boxsim::kMaxTrailerBytes);
  EXPECT_EQ(boxsim::Stubs::Parse(absl::StrCat("[", stub_of(n + 1), "]")).status().message(),
            absl::StrCat("stubs[0].error.details: with the status and the trailer, they take ",
                         boxsim::kMaxTrailerBytes + 1, " bytes of metadata, more than the ",
                         boxsim::kMaxTrailerBytes, " bytes that a gRPC client accepts by default"));

  // The count is now put to a real client: if TrailerBytes measured less than gRPC does, this call
  // would fail with another code than the stub's.
  DetailsGateway gw("[" + stub_of(n) + "]");
  grpc::Status status = gw.Call("alice");
  ASSERT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
  EXPECT_EQ(status.error_message(), "100% busy");
  google::rpc::Status proto;
  ASSERT_TRUE(proto.ParseFromString(status.error_details()));
  google::rpc::DebugInfo debug;
  ASSERT_TRUE(proto.details(0).UnpackTo(&debug));
  // The whole detail arrived; nothing was shortened to make it fit.
  EXPECT_EQ(debug.detail().size(), n);
}

TEST(StubErrorDetails, PlaceholdersFillTheDetailsOfEachCall) {
  // Placeholders stand alone in a string, after fixed text, in the message and in a Duration,
  // which is not a string field. The Help detail has none and must come through unchanged beside
  // them.
  DetailsGateway gw(absl::StrCat("[", DetailStub(R"([
      {"@type": "type.googleapis.com/google.rpc.ResourceInfo", "resourceType": "user",
       "resourceName": "{{request.uid}}", "owner": "user:{{metadata.x-owner}}"},
      {"@type": "type.googleapis.com/google.rpc.RetryInfo", "retryDelay": "{{metadata.x-delay}}"},
      {"@type": "type.googleapis.com/google.rpc.Help", "links": [{"url": "https://help"}]}])",
                                                 "no user {{request.uid}}"),
                                      "]"));
  // The uid fills the message and resourceName; the two metadata values fill owner and retryDelay.
  grpc::Status status = gw.Call("zed", {{"x-owner", "alice"}, {"x-delay", "2.5s"}});
  ASSERT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
  EXPECT_EQ(status.error_message(), "no user zed");
  google::rpc::Status proto;
  ASSERT_TRUE(proto.ParseFromString(status.error_details()));
  EXPECT_EQ(proto.message(), "no user zed");  // the call's message, rendered
  ASSERT_EQ(proto.details_size(), 3);
  google::rpc::ResourceInfo resource;
  ASSERT_TRUE(proto.details(0).UnpackTo(&resource));
  EXPECT_EQ(resource.resource_type(), "user");
  EXPECT_EQ(resource.resource_name(), "zed");
  EXPECT_EQ(resource.owner(), "user:alice");
  google::rpc::RetryInfo retry;
  ASSERT_TRUE(proto.details(1).UnpackTo(&retry));
  EXPECT_EQ(retry.retry_delay().seconds(), 2);
  // The rendered text "2.5s" is read as a Duration for this call: 2 seconds and 500000000
  // nanoseconds.
  EXPECT_EQ(retry.retry_delay().nanos(), 500000000);
  google::rpc::Help help;
  ASSERT_TRUE(proto.details(2).UnpackTo(&help));
  EXPECT_EQ(help.links(0).url(), "https://help");
  // The journal shows the details sent.
  EXPECT_NE(gw.Last().details.find(R"("resourceName":"zed")"), std::string::npos)
      << gw.Last().details;

  // A value that is no Duration ends the call, naming the place.
  status = gw.Call("zed", {{"x-delay", "soon"}});
  // What a placeholder gives is known only when the call comes, so such a stub parses and the
  // mistake shows here, as INTERNAL in place of the stub's UNAVAILABLE. The call leaves out
  // x-owner too, yet the error names only retryDelay.
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(),
            "reg-0: stubs[0].error.details[1].retryDelay: {{metadata.x-delay}} gives \"soon\": "
            "not a google.protobuf.Duration");
  // The failed rendering sends no details at all, not even those that could be filled.
  EXPECT_EQ(status.error_details(), "");
  // And so does a rendered text that would pass the trailer's limit.
  status = gw.Call(std::string(9000, 'z'));
  // The uid goes into both the message and resourceName, so its 9000 characters count more than
  // once. Parsing the stub could not catch this, as the length comes from the request.
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(absl::StartsWith(status.error_message(),
                               "reg-0: stubs[0].error.details: rendered, with the status and the "
                               "trailer, they take "))
      << status.error_message();
}

TEST(StubErrorDetails, TheJournalShowsThemWithSecretsRedacted) {
  google::rpc::Status proto;
  google::rpc::ErrorInfo info;
  info.set_reason("EXPIRED");
  (*info.mutable_metadata())["apiKey"] = "k-123";
  proto.add_details()->PackFrom(info);
  // A detail whose type the program does not know, so its bytes cannot be shown as fields.
  google::protobuf::Any* unknown = proto.add_details();
  unknown->set_type_url("type.example.com/box.Quota");
  unknown->set_value("\x08\x01");
  const absl::Status status =
      boxsim::WithDetails(absl::PermissionDeniedError("expired"), std::move(proto));
  const std::string details = boxsim::ErrorDetailsJson(status);
  // The order is kept and a redacted entry keeps its key, so a reader sees that apiKey was sent
  // but not its value. The unknown type is shown by its URL and its bytes in base64: 08 01 gives
  // "CAE=".
  EXPECT_EQ(details,
            R"([{"@type":"type.googleapis.com/google.rpc.ErrorInfo","reason":"EXPIRED",)"
            R"("metadata":{"apiKey":"[redacted]"}},)"
            R"({"@type":"type.example.com/box.Quota","value":"CAE="}])");
  // Without details the result is an empty text, not "[]".
  EXPECT_EQ(boxsim::ErrorDetailsJson(absl::PermissionDeniedError("expired")), "");

  boxsim::GatewayCall call;
  call.code = status.code();
  call.details = details;
  std::string json = boxsim::CallJson(call);
  rapidjson::Document doc;
  ASSERT_FALSE(doc.Parse(json.c_str()).HasParseError()) << json;
  // The details go into the entry as JSON itself, not as a quoted text, so a reader can walk them
  // as a list.
  ASSERT_TRUE(doc["details"].IsArray());
  EXPECT_FALSE(doc["cut"].GetBool());
  // Bounded as requests are.
  call.details = "[" + std::string(boxsim::kJournalTextBytes, ' ') + "]";
  // The brackets make the text two bytes longer than kJournalTextBytes, so it has to be cut.
  boxsim::BoundCall(&call);
  EXPECT_TRUE(boxsim::IsCut(call));
  json = boxsim::CallJson(call);
  ASSERT_FALSE(doc.Parse(json.c_str()).HasParseError()) << json.substr(0, 200);
  // A list cut in the middle is no longer valid JSON. It is written as a string instead, which
  // keeps the entry as a whole parseable.
  EXPECT_TRUE(doc["details"].IsString());
  // A call without details has no such key, rather than an empty one.
  EXPECT_FALSE(boxsim::CallJson(boxsim::GatewayCall()).find("\"details\"") != std::string::npos);
}

// Reads a whole file. One that cannot be opened gives an empty text and no error, so it is up to
// the caller to check what was read.
std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A gateway that proxies to another: the target's details come back as
// they were sent, are journaled, and are captured as a stub that answers
// with them again.
TEST(StubErrorDetails, AProxyPassesThemOnAndTheCaptureKeepsThem) {
  // The process id keeps runs at the same time apart; the directory is removed first in case an
  // earlier run with the same id left one behind.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("boxsim-details-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "captured.json").string();
  // The target comes first because the proxy needs its address. One detail has a placeholder and
  // the other an escape that renders to the literal "Try {{later}}", which a capture must not turn
  // into a placeholder.
  DetailsGateway target(absl::StrCat("[", DetailStub(R"([
      {"@type": "type.googleapis.com/google.rpc.QuotaFailure",
       "violations": [{"subject": "user:{{request.uid}}", "quotaValue": "10"}]},
      {"@type": "type.googleapis.com/google.rpc.LocalizedMessage", "locale": "en",
       "message": "Try {{\"{{\"}}later}}"}])",
                                                     "quota"),
                                     "]"));
  // The capture starts from a registry without users or stubs, so the stubs found in the file
  // later come from the calls captured here.
  auto capture = boxsim::Capture::Open(path, R"({"users": []})");
  ASSERT_TRUE(capture.ok()) << capture.status();
  auto proxy = boxsim::ProxyTarget::Open(target.address(), "");
  ASSERT_TRUE(proxy.ok()) << proxy.status();
  {
    // The front has no stubs of its own, so the call goes on to the target. The block ends the
    // front, and with it the callback that uses `capture`, before the file is written.
    DetailsGateway front("[]", *proxy, [&](const boxsim::ProxiedAnswer& a) {
      EXPECT_TRUE((*capture)->Add(a).ok());
    });
    const grpc::Status direct = target.Call("alice");
    const grpc::Status proxied = front.Call("alice");
    EXPECT_EQ(proxied.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(proxied.error_message(), "quota");
    // Without this check, two empty texts would satisfy the comparison below.
    ASSERT_NE(direct.error_details(), "");
    EXPECT_EQ(proxied.error_details(), direct.error_details());
    const boxsim::GatewayCall call = front.Last();
    EXPECT_EQ(call.answerer.Name(), "proxy");
    // The target has answered two calls by now, but both were for alice, so either entry has the
    // same details.
    EXPECT_EQ(call.details, target.Last().details);
    EXPECT_NE(call.details.find(R"("subject":"user:alice")"), std::string::npos) << call.details;
  }
  ASSERT_TRUE((*capture)->Write().ok());
  const std::string text = Slurp(path);
  auto registry = boxsim::ParseRegistry(text, path);
  ASSERT_TRUE(registry.ok()) << registry.status() << "\n" << text;
  // Just the proxied call was captured; the direct one never passed through the front.
  ASSERT_EQ(registry->stubs->size(), 1u);
  const boxsim::Stub& stub = *(*registry->stubs)[0];
  EXPECT_NE(stub.json.find(R"("@type":"type.googleapis.com/google.rpc.LocalizedMessage")"),
            std::string::npos)
      << stub.json;
  // Served again, the stub answers with the target's details, texts as
  // they came.
  DetailsGateway again(absl::StrCat("[", stub.json, "]"));
  const grpc::Status replayed = again.Call("alice");
  google::rpc::Status proto;
  ASSERT_TRUE(proto.ParseFromString(replayed.error_details()));
  ASSERT_EQ(proto.details_size(), 2);
  google::rpc::LocalizedMessage localized;
  ASSERT_TRUE(proto.details(1).UnpackTo(&localized));
  // This holds only if the capture escaped the braces again; written as they came, {{later}} would
  // be read as a placeholder when the file is parsed.
  EXPECT_EQ(localized.message(), "Try {{later}}");
  // Compared as serialized bytes, so the order of the details and the packed code and message have
  // to agree too.
  EXPECT_EQ(replayed.error_details(), target.Call("alice").error_details());

  // A detail of a type that no stub can give is left out, and said so.
  google::rpc::Status with_unknown;
  // The unknown type is put first, so the detail that is kept has to move up from index 1 to 0.
  with_unknown.add_details()->set_type_url("type.example.com/box.Quota");
  google::rpc::RetryInfo retry;
  retry.mutable_retry_delay()->set_seconds(3);
  with_unknown.add_details()->PackFrom(retry);
  common::UserID bob;
  bob.set_uid("bob");
  boxsim::ProxiedAnswer answer;
  // The answer is built by hand and given straight to the capture, as no stub could make a target
  // send this type. The request is in its serialized form.
  answer.method = boxsim::FindGatewayMethod(kInfo);
  answer.request = bob.SerializeAsString();
  answer.status = boxsim::WithDetails(absl::UnavailableError("later"), std::move(with_unknown));
  auto added = (*capture)->Add(answer);
  ASSERT_TRUE(added.ok()) << added.status();
  ASSERT_TRUE((*capture)->Write().ok());
  // This replaces the registry that `stub` refers into, so `stub` must not be used from here on.
  registry = boxsim::ParseRegistry(Slurp(path), path);
  ASSERT_TRUE(registry.ok()) << registry.status();
  // The second Write keeps the stub captured for alice at index 0, with bob's after it.
  const boxsim::Stub& partial = *(*registry->stubs)[1];
  // The stub's JSON is searched as text, which is why the quotes around the type's URL appear
  // escaped.
  EXPECT_NE(partial.json.find(R"("comment":"the box sent 2 details; this stub leaves out 1 that )"
                              R"(no stub can give: \"type.example.com/box.Quota\"")"),
            std::string::npos)
      << partial.json;
  google::rpc::Status kept = Details(*partial.error);
  // The stub is still served with the details it can give: one left out does not drop the rest.
  ASSERT_EQ(kept.details_size(), 1);
  EXPECT_TRUE(kept.details(0).Is<google::rpc::RetryInfo>());
  // The capture is let go before the directory holding its file is removed.
  capture->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
