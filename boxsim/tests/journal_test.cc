// The journal: what one entry keeps of a call (texts and replies within
// bounds, valid JSON whatever the call carried), what the whole keeps,
// calls that outlive an emptied journal, waiting for calls, and a long
// stream relayed from a proxy's target.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "absl/strings/match.h"
#include "boxsim/base/grpc_util.h"
#include "boxsim/box/emulator.h"
#include "boxsim/box/registry.h"
#include "boxsim/box/state.h"
#include "boxsim/gateway/proxy.h"
#include "boxsim/journal/call_log.h"
#include "boxsim/stubs/capture.h"
#include "common/filetrans.grpc.pb.h"
#include "rapidjson/document.h"

namespace {

namespace common = ::cloud::zozurid::apis::common;
using boxsim::BoxState;
using boxsim::GatewayCall;
using Clock = std::chrono::steady_clock;

constexpr char kQueryTask[] = "cloud.zozurid.apis.common.FileTransferService/QueryTask";

// `json` read as strict JSON: valid UTF-8 throughout.
rapidjson::Document Strict(const std::string& json) {
  rapidjson::Document doc;
  // Without this flag RapidJSON copies string bytes through unchecked, and a broken UTF-8 sequence
  // would pass as valid JSON.
  doc.Parse<rapidjson::kParseValidateEncodingFlag>(json.data(), json.size());
  // A failure is noted but does not end the test, as this function returns a value. Callers that
  // go on to read members may check IsObject() first.
  EXPECT_FALSE(doc.HasParseError()) << "offset " << doc.GetErrorOffset() << " of "
                                    << json.substr(0, 300);
  return doc;
}

// Makes a finished call with no id and no arrival time. RecordCall accepts such a call and gives
// it an id, so tests can add entries without StartCall.
GatewayCall Call(const std::string& method, std::string request = "{}") {
  GatewayCall c;
  c.method = method;
  c.transport = boxsim::CallTransport::kTcp;
  c.request = std::move(request);
  return c;
}

// A message's JSON of `n` bytes: {"fileName":"aaa..."}.
std::string Json(size_t n) { return R"({"fileName":")" + std::string(n - 15, 'a') + R"("})"; }

TEST(Journal, AnEntryKeepsBoundedTextsAndSaysWhatItCut) {
  // Far above the 400 KiB allowed for an entry below, so a text kept whole would fail the size
  // checks at once.
  const size_t big = 3900000;
  const struct {
    const char* what;
    bool streams;
    std::string request;
    std::vector<std::string> replies;
    // True when a text was shortened or a reply was left out. The 5000 replies of 20 bytes each
    // stay whole, yet the entry counts as cut, because just the first kJournalReplies of them are
    // kept.
    bool cut;
    size_t kept;  // replies
  } cases[] = {
      {"small", false, Json(40), {Json(30)}, false, 1},
      {"a large request", false, Json(big), {Json(30)}, true, 1},
      {"a large reply", false, Json(30), {Json(big)}, true, 1},
      {"a stream of many small replies", true, "{}", std::vector<std::string>(5000, Json(20)),
       true, boxsim::kJournalReplies},
      // Each cut, and kept while they take less than kJournalReplyBytes.
      {"a stream of large replies", true, "{}", std::vector<std::string>(10, Json(big)), true, 4},
      {"a stream within the bounds", true, "{}", std::vector<std::string>(3, Json(1000)), false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh state for each case, so the entry is alone in the journal and the limits on the
    // whole do not come into play.
    BoxState state;
    GatewayCall call = Call(kQueryTask, c.request);
    call.streams = c.streams;
    call.replies = c.replies;
    // The call is handed over at full size; the cutting happens on the way into the journal, and
    // Calls() shows the result.
    state.RecordCall(call);
    std::vector<GatewayCall> kept = state.Calls({});
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].replies.size(), c.kept);
    // 400u << 10 is 409600 bytes. The limit is checked for the entry in memory and again for its
    // JSON, which grows through escaping.
    EXPECT_LT(boxsim::CallBytes(kept[0]), 400u << 10);
    std::string json = boxsim::CallJson(kept[0]);
    EXPECT_LT(json.size(), 400u << 10);
    rapidjson::Document doc = Strict(json);
    ASSERT_TRUE(doc.IsObject());
    EXPECT_EQ(doc["cut"].GetBool(), c.cut);
    if (c.streams) {
      // A stream has an array "replies" and a "replyCount" of all that were sent, kept or not: for
      // the 5000 small ones the array has kJournalReplies elements and the count is 5000. A unary
      // call has a single "reply".
      EXPECT_EQ(doc["replies"].Size(), c.kept);
      EXPECT_EQ(doc["replyCount"].GetUint64(), c.replies.size());
    }
    // A text cut short is a string: its first characters, then the mark.
    const rapidjson::Value& first = c.streams ? doc["replies"][0] : doc["reply"];
    const rapidjson::Value& request = doc["request"];
    // The request and the first reply follow the same rule, so one loop checks both, each against
    // the text that went in.
    for (const auto& [value, whole] : {std::pair{&request, &c.request},
                                       std::pair{&first, &c.replies[0]}}) {
      // A text of up to kJournalTextBytes, that size included, is placed in the JSON as the object
      // it is. A longer one is no longer valid JSON once cut, so it becomes a string.
      if (whole->size() <= boxsim::kJournalTextBytes) {
        EXPECT_TRUE(value->IsObject());
        continue;
      }
      ASSERT_TRUE(value->IsString());
      std::string text(value->GetString(), value->GetStringLength());
      // rfind with position 0 can match just at the start, which makes it a test for a prefix.
      EXPECT_EQ(text.rfind(R"({"fileName":"aaa)", 0), 0u) << text.substr(0, 40);
      // For a text of 3900000 bytes the mark reads " ... [cut: 3900000 bytes in all]": it gives
      // the size before the cut, not what was kept.
      const std::string mark = " ... [cut: " + std::to_string(whole->size()) + " bytes in all]";
      EXPECT_EQ(text.substr(text.size() - mark.size()), mark);
      // Measured in the JSON itself, where the quotes of the text are escaped; hence the backslash
      // in the search text. The kept part must fit the limit in this longer form as well.
      EXPECT_LE(json.find(mark) - json.find(R"({\"fileName)"), boxsim::kJournalTextBytes);
    }
  }
}

TEST(Journal, DeliveriesKeepBoundedTexts) {
  boxsim::BoxState state;
  boxsim::Delivery d;
  d.notification.title = "Hi";
  d.notification.body = std::string(300000, 'b') + "\xc3\xa9";  // ends in "é"
  // Shorter than the body but still above the limit, so the deeplink must carry a mark of its own.
  d.notification.deeplink = std::string(70000, 'l');
  state.RecordDelivery(d);
  const boxsim::Notification kept = state.snapshot().deliveries.at(0).notification;
  EXPECT_EQ(kept.title, "Hi");
  for (const std::string* text : {&kept.body, &kept.deeplink}) {
    // The limit covers the mark too: the text is cut far enough to leave room for it.
    EXPECT_LE(text->size(), boxsim::kJournalTextBytes);
    EXPECT_NE(text->find(" ... [cut: "), std::string::npos);
  }
  // The size counts bytes, not characters: 300000 for the letters b and 2 for the "é" make 300002.
  EXPECT_TRUE(absl::EndsWith(kept.body, " ... [cut: 300002 bytes in all]")) << kept.body.substr(65000);
}

TEST(Journal, TheWholeKeepsTheNewestWithinItsBytes) {
  const size_t limit = 1 << 20;
  // The second argument is the number of calls the journal keeps. With 1000 allowed and 100
  // recorded, the limit of 1048576 bytes is the one that pushes entries out.
  BoxState state(500, 1000, limit);
  for (int i = 0; i < 100; ++i) state.RecordCall(Call(kQueryTask, Json(3900000)));
  std::vector<GatewayCall> kept = state.Calls({});
  size_t bytes = 0;
  for (const GatewayCall& c : kept) bytes += boxsim::CallBytes(c);
  EXPECT_LE(bytes, limit);
  // The lower limit makes sure that old entries are dropped as needed, and not the whole journal
  // when it is full.
  EXPECT_GT(bytes, limit / 2);
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.back().id, 100u);
  // Ids run from 1 to 100 in the order of recording. If 10 entries are left, the first must have
  // id 100 - 10 + 1 = 91, so no entry in between is missing.
  EXPECT_EQ(kept.front().id, 100u - kept.size() + 1);
}

// An entry's metadata, header and trailer count in its bytes, which the
// journal's total bound adds up.
TEST(Journal, MetadataCountsInAnEntrysBytes) {
  GatewayCall c = Call(kQueryTask);
  const size_t bare = boxsim::CallBytes(c);
  for (boxsim::JournalMetadata* entries : {&c.metadata, &c.header, &c.trailer}) {
    entries->emplace_back("x-big", std::string(10000, 'm'));
  }
  // Three lists with a value of 10000 bytes each add at least 30000. The names may add more, so
  // this is not an equality.
  EXPECT_GE(boxsim::CallBytes(c), bare + 30000);
}

// Texts from outside that are not UTF-8 (a uid sent as Latin-1, a method
// name, a target's status text) reach every JSON output escaped.
TEST(Journal, JsonIsValidUtf8WhateverTheCallCarried) {
  // The byte 0xff occurs nowhere in valid UTF-8, so it must be escaped even at the end of a text.
  GatewayCall c = Call("cloud.zozurid.apis.common.UserManager/QueryUserInfo\xff");
  c.uid = "caf\xe9";
  // 0xc3 opens a sequence of two bytes, but "(" cannot continue it. Just the first byte is
  // escaped, and the "(" stays readable.
  c.message = "bad \xc3(";
  // These three bytes have the shape of UTF-8 but stand for a surrogate, U+D800, which UTF-8
  // forbids. A check of the byte pattern alone would let them through; here each byte is escaped.
  c.device_id = "tv\xed\xa0\x80";
  rapidjson::Document doc = Strict(boxsim::CallJson(c));
  // After parsing, the text holds a backslash, an x and two hex digits in place of the byte, so
  // the reader can still tell which byte was sent.
  EXPECT_STREQ(doc["uid"].GetString(), "caf\\xe9");
  EXPECT_STREQ(doc["method"].GetString(),
               "cloud.zozurid.apis.common.UserManager/QueryUserInfo\\xff");
  EXPECT_STREQ(doc["message"].GetString(), "bad \\xc3(");
  EXPECT_STREQ(doc["deviceId"].GetString(), "tv\\xed\\xa0\\x80");
  c.trailer = {{"x-note", "caf\xe9"}};
  // The document is a temporary that owns the string; it lives to the end of the comparison, so
  // the pointer may be used within this statement.
  EXPECT_STREQ(Strict(boxsim::CallJson(c))["trailer"]["x-note"].GetString(), "caf\\xe9");

  // Deliveries and faults have JSON functions of their own, so the escaping is checked for them
  // separately.
  boxsim::Delivery d;
  d.uid = "caf\xe9";
  d.device_id = "tv";
  d.notification.title = "t\xff";
  EXPECT_STREQ(Strict(boxsim::DeliveryJson(d))["uid"].GetString(), "caf\\xe9");
  boxsim::RegistryFault f;
  f.refuse_notify = absl::UnavailableError("busy \xe9");
  EXPECT_STREQ(Strict(boxsim::RegistryFaultJson(f))["refuseNotify"]["message"].GetString(),
               "busy \\xe9");
}

// A call in flight while the journal is emptied (a reset, Clear) does not
// come back into it when it ends: not with its id, not with a new one,
// whether it started (had an id) or not, and no waiter counts it.
TEST(Journal, CallsFromBeforeItWasEmptiedStayOut) {
  BoxState state;
  GatewayCall started = Call(kQueryTask);
  started.in_flight = true;
  started.arrived = Clock::now();
  // StartCall puts the call into the journal in flight and returns its id. The id has to be stored
  // in the call, so that RecordCall later completes this entry.
  started.id = state.StartCall(started);
  ASSERT_NE(started.id, 0u);
  GatewayCall device = Call("cloud.zozurid.apis.localdevice.NotificationService/Notify");
  device.transport = boxsim::CallTransport::kDevice;
  // This call has an arrival time but no id, as it was not started. Its arrival is all that can
  // show it to be older than the clearing.
  device.arrived = Clock::now();
  GatewayCall client_stream = Call(kQueryTask);  // arrived, started after
  client_stream.arrived = Clock::now();
  client_stream.in_flight = true;

  state.ClearJournal();
  started.in_flight = false;
  // The entry with this id is gone, and recording the call must not create it again.
  state.RecordCall(started);
  state.RecordCall(device);
  // An id of 0 means that the call is not journaled: it is started after the clearing but arrived
  // before it, and the arrival decides.
  EXPECT_EQ(state.StartCall(client_stream), 0u);
  client_stream.in_flight = false;
  state.RecordCall(client_stream);
  EXPECT_TRUE(state.Calls({}).empty());
  // With the current time as the deadline the answer comes at once; false means that not even one
  // finished call was counted.
  EXPECT_FALSE(state.WaitForDone({}, 1, Clock::now()));

  // Calls that arrive afterwards, and those whose arrival is not known, are
  // journaled.
  GatewayCall after = Call(kQueryTask);
  after.arrived = Clock::now();
  state.RecordCall(after);
  state.RecordCall(Call(kQueryTask));
  std::vector<GatewayCall> kept = state.Calls({});
  ASSERT_EQ(kept.size(), 2u);
  // Ids go on counting after the journal is emptied, so the id of an old call cannot hit a new
  // entry.
  EXPECT_GT(kept[0].id, started.id);
}

TEST(Journal, WaitForDoneCountsTheDoneCallsTheFilterTakes) {
  BoxState state(500, 3);
  // A filter has a method text, which may be a part of the full name, and an optional uid. An
  // empty method text takes calls of any method.
  const BoxState::CallFilter tasks{"QueryTask", std::nullopt};
  const BoxState::CallFilter bobs{"", std::string("bob")};
  // A deadline short enough that the waits expected to fail cost just 50 ms each.
  auto soon = [] { return Clock::now() + std::chrono::milliseconds(50); };

  GatewayCall flying = Call(kQueryTask);
  flying.in_flight = true;
  flying.id = state.StartCall(flying);
  state.RecordCall(Call("cloud.zozurid.apis.sys.VersionInfoService/Get"));
  EXPECT_FALSE(state.WaitForDone(tasks, 1, soon()));  // in flight, another method
  EXPECT_TRUE(state.WaitForDone({}, 1, soon()));
  // Zero calls are reached from the start, even though the one QueryTask is still in flight.
  EXPECT_TRUE(state.WaitForDone(tasks, 0, soon()));

  // Woken when the call is done.
  std::thread end([&] {
    // The pause gives the main thread time to be inside WaitForDone before the call ends, so that
    // it really has to be woken.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    flying.in_flight = false;
    // The uid becomes known just as the call ends; the filter for bob's calls below must match the
    // finished entry, not the one that was started.
    flying.uid = "bob";
    state.RecordCall(flying);
  });
  const auto start = Clock::now();
  EXPECT_TRUE(state.WaitForDone(tasks, 1, Clock::now() + std::chrono::seconds(20)));
  // The deadline is 20 seconds away, so a return within 10 shows that the record woke the waiter
  // and the timeout did not.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  end.join();
  EXPECT_TRUE(state.WaitForDone(bobs, 1, soon()));
  EXPECT_EQ(state.WaitForCalls(tasks, 1, soon()).size(), 1u);

  // Pushed out (the journal keeps 3) or cleared, a call counts no more.
  for (int i = 0; i < 3; ++i) {
    // The journal holds the QueryTask and one version call. Three more push out both, the oldest
    // first, and leave three version calls.
    state.RecordCall(Call("cloud.zozurid.apis.sys.VersionInfoService/Get"));
  }
  EXPECT_FALSE(state.WaitForDone(tasks, 1, soon()));
  EXPECT_TRUE(state.WaitForDone({}, 3, soon()));
  state.ClearJournal();
  EXPECT_FALSE(state.WaitForDone({}, 1, soon()));
}

// A target that answers a QueryTask with `replies` Tasks of 1 KiB, then OK.
class LongStream final : public grpc::ServerGenericBidiReactor {
 public:
  // The reply is serialized once and sent again for each write. The constructor just starts
  // reading the request; the first write follows when that read is done.
  explicit LongStream(int replies) : left_(replies) {
    common::Task task;
    task.set_file_name(std::string(1024, 'f'));
    out_ = boxsim::ToBuffer(task.SerializeAsString());
    StartRead(&in_);
  }
  void OnReadDone(bool ok) override {
    // Finish may be called once for a call, so each failure returns right after it and starts
    // nothing more.
    if (!ok) return Finish(grpc::Status::CANCELLED);
    WriteNext();
  }
  void OnWriteDone(bool ok) override {
    if (!ok) return Finish(grpc::Status::CANCELLED);
    WriteNext();
  }
  // The last callback of a call. The reactor was made with new for this call, and nothing else
  // frees it.
  void OnDone() override { delete this; }

 private:
  void WriteNext() {
    // One write is under way at a time, as gRPC demands; the next starts from OnWriteDone. With
    // two replies left_ goes 2, 1, 0: two writes, then Finish with OK.
    if (left_-- > 0) {
      StartWrite(&out_);
    } else {
      Finish(grpc::Status::OK);
    }
  }
  int left_;
  // Members and not locals, because gRPC uses the buffers until the read or write has reported
  // back.
  grpc::ByteBuffer in_, out_;
};

class LongStreamService final : public grpc::CallbackGenericService {
 public:
  explicit LongStreamService(int replies) : replies_(replies) {}
  // A generic service gets calls of any method, so this target needs no schema. Each call has its
  // own reactor with its own count.
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    return new LongStream(replies_);
  }

 private:
  int replies_;
};

// A long stream relayed from a proxy's target: every reply reaches the
// caller; the journal and the capture keep the first and count the rest,
// and the captured stub says so.
TEST(Journal, AProxiedStreamKeepsItsFirstRepliesAndCountsTheRest) {
  boxsim::QuietLibraryLogging();
  // The process id keeps test processes that run at the same time apart; leftovers of an earlier
  // run with the same id are removed first.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("boxsim-journal-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  constexpr int kReplies = 3000;
  // Declared before the server, so that it is destroyed after it: gRPC does not own a registered
  // service and may use it until the server is gone.
  LongStreamService service(kReplies);
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the system choose a free port. The number is filled in by BuildAndStart and is 0
  // if the address could not be bound, which the check below catches.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterCallbackGenericService(&service);
  std::unique_ptr<grpc::Server> target = builder.BuildAndStart();
  ASSERT_NE(port, 0);

  // The registry has users but no stubs, so nothing local answers QueryTask and the call goes on
  // to the proxy's target.
  auto registry = boxsim::ParseRegistry(R"({"users": [{"uid": "alice"}]})", "test");
  ASSERT_TRUE(registry.ok()) << registry.status();
  auto proxy = boxsim::ProxyTarget::Open("127.0.0.1:" + std::to_string(port), "");
  ASSERT_TRUE(proxy.ok()) << proxy.status();
  std::filesystem::create_directories(dir);
  auto capture = boxsim::Capture::Open((dir / "captured.json").string(), R"({"users": []})");
  ASSERT_TRUE(capture.ok()) << capture.status();
  // The mutex and both lists are declared before the box, whose callbacks use them, so they are
  // still there when the box is destroyed, also when an ASSERT leaves the test early.
  std::mutex mu;
  std::vector<GatewayCall> reported;
  std::vector<boxsim::ProxiedAnswer> answers;
  boxsim::EmulatorOptions o;
  o.certs_dir = dir / "certs";
  o.tcp_address = "127.0.0.1:0";
  o.proxy = *proxy;
  o.on_call = [&](const GatewayCall& c) {
    std::lock_guard lock(mu);
    reported.push_back(c);
  };
  o.on_proxied = [&](const boxsim::ProxiedAnswer& a) {
    // An ASSERT inside the lambda leaves just the lambda. The failure is recorded, and the answer
    // is then missing from the list checked below.
    ASSERT_TRUE((*capture)->Add(a).ok());
    std::lock_guard lock(mu);
    answers.push_back(a);
  };
  auto box = boxsim::Emulator::Start(*registry, o);
  ASSERT_TRUE(box.ok()) << box.status();

  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  common::TaskID id;
  id.set_id("t1");
  auto channel =
      grpc::CreateChannel((*box)->gateway().tcp_address(), grpc::InsecureChannelCredentials());
  auto reader = common::FileTransferService::NewStub(channel)->QueryTask(&ctx, id);
  common::Task task;
  int got = 0;
  while (reader->Read(&task)) ++got;
  EXPECT_TRUE(reader->Finish().ok());
  // The limits apply to what is kept, not to what is relayed: the caller must have all 3000
  // replies.
  EXPECT_EQ(got, kReplies);
  ASSERT_TRUE((*box)->state().WaitForDone({kQueryTask, std::nullopt}, 1,
                                          Clock::now() + std::chrono::seconds(10)));
  (*box)->Shutdown();

  // Taken after the box has shut down and not before, since the callbacks need the same mutex.
  std::lock_guard lock(mu);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_LE(reported[0].replies.size(), boxsim::kJournalReplies);
  // Kept and left out must add up to 3000, so a reply that was neither kept nor counted would be
  // noticed.
  EXPECT_EQ(reported[0].replies.size() + reported[0].replies_left_out, size_t{kReplies});
  std::vector<GatewayCall> journal = (*box)->state().Calls({});
  ASSERT_EQ(journal.size(), 1u);
  rapidjson::Document doc = Strict(boxsim::CallJson(journal[0]));
  EXPECT_EQ(doc["replyCount"].GetUint64(), uint64_t{kReplies});
  EXPECT_TRUE(doc["cut"].GetBool());

  ASSERT_EQ(answers.size(), 1u);
  const size_t captured = answers[0].replies.size();
  EXPECT_LE(captured, boxsim::kJournalReplies);
  EXPECT_EQ(captured + answers[0].replies_left_out, size_t{kReplies});
  ASSERT_TRUE((*capture)->Write().ok());
  std::ifstream file(dir / "captured.json");
  std::stringstream text;
  text << file.rdbuf();
  // The captured file is itself a registry: it is read back with the parser used for the first one
  // and must hold a single stub for the single call.
  auto again = boxsim::ParseRegistry(text.str(), "captured.json");
  ASSERT_TRUE(again.ok()) << again.status();
  ASSERT_NE(again->stubs, nullptr);
  ASSERT_EQ(again->stubs->size(), 1u);
  EXPECT_EQ((*again->stubs)[0]->replies.size(), captured);
  // The stub's comment gives both numbers, the 3000 replies sent and those it keeps, so a user
  // sees that replaying it gives a shorter stream.
  EXPECT_NE((*again->stubs)[0]->json.find("\"comment\":\"the box sent 3000 replies; this stub "
                                          "keeps the first " +
                                          std::to_string(captured) + "\""),
            std::string::npos);
  // A deadline of now cancels calls that are still open instead of waiting for them.
  target->Shutdown(std::chrono::system_clock::now());
  std::filesystem::remove_all(dir);
}

}  // namespace
