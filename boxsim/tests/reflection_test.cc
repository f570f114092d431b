// Server reflection and health on the emulated gateway, as a generic tool
// meets them: a client that knows no gateway schema lists the services,
// fetches the schema files over reflection, builds its call from them alone
// and calls the gateway, over the Unix socket with mutual TLS and over
// plain TCP.  Neither reflection nor health is recorded as a gateway call.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "boxsim/base/grpc_util.h"
#include "boxsim/base/schema.h"
#include "boxsim/box/emulator.h"
#include "google/protobuf/descriptor.pb.h"
#include "google/protobuf/descriptor_database.h"
#include "google/protobuf/dynamic_message.h"
#include "google/protobuf/util/message_differencer.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "zozurid/sdk/gateway.h"

namespace {

namespace pb = ::google::protobuf;
namespace health = ::grpc::health::v1;

// One stub and no users are enough here: SetUp parses this text and starts an emulator from it for
// each test, and the gateway then answers VersionInfoService/Get with 9.9.9. That text comes back
// through VersionFromReflectionAlone, which finds the field only by the descriptors it has
// fetched, so seeing 9.9.9 again shows that the whole path works. The tests share the fixture's
// channel for their requests and its list of recorded calls for what the gateway reported.
constexpr char kRegistry[] = R"({"users": [], "stubs": [
  {"method": "cloud.zozurid.apis.sys.VersionInfoService/Get", "reply": {"version": "9.9.9"}}]})";
// Serves as the symbol asked of reflection and, with "/Get" added, as the method name expected in
// the recorded calls, so it must match the service part of the stub's method in kRegistry.
constexpr char kVersionService[] = "cloud.zozurid.apis.sys.VersionInfoService";

// The two versions of the reflection service, which share their messages.
struct V1alpha {
  using Service = ::grpc::reflection::v1alpha::ServerReflection;
  using Request = ::grpc::reflection::v1alpha::ServerReflectionRequest;
  using Response = ::grpc::reflection::v1alpha::ServerReflectionResponse;
};
// The member names must stay the same as in V1alpha: templates that take either struct as `V`
// reach the stub and the messages through them alone.
struct V1 {
  using Service = ::grpc::reflection::v1::ServerReflection;
  using Request = ::grpc::reflection::v1::ServerReflectionRequest;
  using Response = ::grpc::reflection::v1::ServerReflectionResponse;
};

// The ten seconds count from the moment of the call, so each ClientContext needs a fresh value. A
// call that would hang ends with DEADLINE_EXCEEDED instead of blocking the test run.
std::chrono::system_clock::time_point Deadline() {
  return std::chrono::system_clock::now() + std::chrono::seconds(10);
}

// One reflection stream: each request is answered before the next is sent.
template <typename V>
class Reflector {
 public:
  // The deadline has to be in the context before the stream is opened, as gRPC reads it when the
  // call starts. It covers the stream as a whole, every Ask and the Close together, not each
  // request by itself.
  explicit Reflector(const std::shared_ptr<grpc::Channel>& channel)
      : stub_(V::Service::NewStub(channel)) {
    ctx_.set_deadline(Deadline());
    stream_ = stub_->ServerReflectionInfo(&ctx_);
  }

  // Blocks until the one answer to this request is there. On a broken stream the expectations
  // fail, but a response is still returned, so the caller carries on with what may be an empty
  // message.
  typename V::Response Ask(const typename V::Request& request) {
    typename V::Response response;
    EXPECT_TRUE(stream_->Write(request));
    EXPECT_TRUE(stream_->Read(&response));
    return response;
  }

  typename V::Response AskSymbol(const std::string& symbol) {
    typename V::Request request;
    request.set_file_containing_symbol(symbol);
    return Ask(request);
  }

  // Half-closes: the server answers nothing more and ends the stream.
  grpc::Status Close() {
    // The half-close has to come first, since the server ends its side only after it has seen the
    // last request. The Read must then find nothing, which shows that no answer was sent beyond
    // those asked for, and Finish can hand over the stream's status.
    EXPECT_TRUE(stream_->WritesDone());
    typename V::Response extra;
    EXPECT_FALSE(stream_->Read(&extra)) << extra.DebugString();
    return stream_->Finish();
  }

 private:
  // Members are destroyed in reverse order, so the stream goes before the context it runs on, and
  // the stub goes last. Keep the declarations in this order.
  std::unique_ptr<typename V::Service::Stub> stub_;
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReaderWriter<typename V::Request, typename V::Response>> stream_;
};

// Names of the files of a file answer, in order, after adding each to `db`.
template <typename Response>
std::vector<std::string> Files(const Response& response, pb::SimpleDescriptorDatabase* db) {
  std::vector<std::string> names;
  // Not fatal: with another kind of answer, the accessor below gives an empty default message, the
  // loop finds no files and the caller gets an empty list.
  EXPECT_EQ(response.message_response_case(), Response::kFileDescriptorResponse)
      << response.DebugString();
  // Each entry is a descriptor already serialized and carried as bytes, so it needs a parse of its
  // own after that of the response.
  for (const std::string& bytes : response.file_descriptor_response().file_descriptor_proto()) {
    pb::FileDescriptorProto file;
    EXPECT_TRUE(file.ParseFromString(bytes));
    names.push_back(file.name());
    // Add refuses a file whose name the database already holds, so a database suits only answers
    // that do not repeat a file. Callers that want just the names pass null.
    if (db != nullptr) EXPECT_TRUE(db->Add(file)) << file.name();
  }
  return names;
}

// The parameter names the transport, "unix" or "tcp". Each test runs once per transport, with a
// temporary directory, an emulator and a channel of its own.
class ReflectionTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    boxsim::QuietLibraryLogging();
    // A short path: the socket's must fit in a sockaddr_un.
    std::string dir = (std::filesystem::temp_directory_path() / "boxsim-refl-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so it needs a writable buffer, and dir_
    // may be set only after it has succeeded.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    dir_ = dir;

    auto registry = boxsim::ParseRegistry(kRegistry, "test");
    ASSERT_TRUE(registry.ok()) << registry.status();
    boxsim::EmulatorOptions o;
    o.certs_dir = dir_ / "certs";
    o.socket_path = (dir_ / "sys" / "raz-apis.socket").string();
    // Port 0 lets the system pick a free port, so runs side by side do not collide. The client
    // later asks the gateway for the address instead of using this one.
    o.tcp_address = "127.0.0.1:0";
    // Runs while the test may be reading the list, hence the lock. It captures `this`, so the
    // emulator must not outlive the fixture's members.
    o.on_call = [this](const boxsim::GatewayCall& c) {
      std::lock_guard lock(mu_);
      calls_.push_back(c.method);
    };
    // Start has to come before the client credentials are built: the directory is new and empty,
    // so box.crt, app.key and app.crt exist only after the emulator has started.
    auto box = boxsim::Emulator::Start(*registry, o);
    ASSERT_TRUE(box.ok()) << box.status();
    box_ = *std::move(box);

    // The parameter is a const char*, and comparing it directly with "tcp" would compare pointers.
    // The std::string makes it a comparison of text.
    if (std::string(GetParam()) == "tcp") {
      channel_ = grpc::CreateChannel(box_->gateway().tcp_address(),
                                     grpc::InsecureChannelCredentials());
    } else {
      auto cred = zozurid::sdk::BuildClientCredOption((o.certs_dir / "box.crt").string(),
                                                      (o.certs_dir / "app.key").string(),
                                                      (o.certs_dir / "app.crt").string());
      ASSERT_TRUE(cred.ok()) << cred.status();
      channel_ = grpc::CreateChannel("unix:" + o.socket_path, cred->creds);
    }
  }

  void TearDown() override {
    // The client lets go of its channel first, then the emulator stops, and only then is the
    // directory with the socket and certificates removed. The explicit reset of box_ matters: mu_
    // and calls_ are declared after it, so they would otherwise be destroyed while the emulator
    // could still call on_call.
    channel_.reset();
    box_.reset();
    std::filesystem::remove_all(dir_);
  }

  // The gateway calls recorded, once `n` have been.
  std::vector<std::string> Recorded(size_t n) {
    // Polls up to 200 times, 10 ms apart, so it gives up after about two seconds. It then returns
    // whatever is there, and the caller's comparison shows what was missing. With `n` = 0 it
    // returns at the first look, without waiting.
    for (int i = 0; i < 200; ++i) {
      {
        // The inner block frees the lock before the sleep; held any longer, it would keep on_call
        // from adding the very call being waited for.
        std::lock_guard lock(mu_);
        if (calls_.size() >= n) return calls_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(mu_);
    return calls_;
  }

  // The full names of the services that `V` lists.
  template <typename V>
  std::vector<std::string> ListServices() {
    Reflector<V> reflector(channel_);
    typename V::Request request;
    // Setting the field is what chooses the question, as it is one arm of the request's oneof.
    request.set_list_services("");
    typename V::Response response = reflector.Ask(request);
    std::vector<std::string> names;
    for (const auto& s : response.list_services_response().service()) names.push_back(s.name());
    EXPECT_TRUE(reflector.Close().ok());
    // The order of a listing is not under test, so both sides are sorted. Duplicates stay in, so a
    // service listed twice makes the comparison fail.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Calls VersionInfoService/Get as a tool that knows no schema file: its
  // file and the files it imports come over reflection of version `V` into
  // a pool of their own, the request is built from them, and so is the
  // reply's decoding.  Returns the version that the reply carries.
  template <typename V>
  std::string VersionFromReflectionAlone() {
    Reflector<V> reflector(channel_);
    pb::SimpleDescriptorDatabase db;
    // The order is part of the check: the file that defines the symbol comes first, then its
    // import. The pool needs both, since it cannot build a file whose import is absent.
    EXPECT_EQ(Files(reflector.AskSymbol(kVersionService), &db),
              (std::vector<std::string>{"sys/version.proto", "google/protobuf/empty.proto"}));
    EXPECT_TRUE(reflector.Close().ok());

    // Looks files up in `db` when a name is first asked for, so `db` must outlive it. It has no
    // link to the generated pool, so schemas compiled into this test cannot fill a gap in what
    // reflection sent.
    pb::DescriptorPool pool(&db);
    const pb::ServiceDescriptor* service = pool.FindServiceByName(kVersionService);
    if (service == nullptr || service->method_count() != 1) {
      ADD_FAILURE() << "no service with one method in the files fetched";
      return "";
    }
    const pb::MethodDescriptor* get = service->method(0);
    // The dynamic messages rely on type data that the factory owns, and the factory relies on the
    // pool. Declared in this order, they are destroyed messages first.
    pb::DynamicMessageFactory factory(&pool);
    std::unique_ptr<pb::Message> request(factory.GetPrototype(get->input_type())->New());
    std::unique_ptr<pb::Message> reply(factory.GetPrototype(get->output_type())->New());

    grpc::ByteBuffer sent, received;
    bool own = false;
    EXPECT_TRUE(grpc::SerializationTraits<pb::Message>::Serialize(*request, &sent, &own).ok());
    grpc::ClientContext ctx;
    ctx.set_deadline(Deadline());
    // UnaryCall returns at once, and its callback writes to `done` by reference, while the context
    // and both buffers stay in use. Nothing may return before the get() below has waited for the
    // callback.
    std::promise<grpc::Status> done;
    // The path is put together from descriptors and becomes
    // /cloud.zozurid.apis.sys.VersionInfoService/Get.
    grpc::GenericStub(channel_).UnaryCall(
        &ctx, "/" + service->full_name() + "/" + get->name(), grpc::StubOptions(), &sent,
        &received, [&done](grpc::Status s) { done.set_value(std::move(s)); });
    grpc::Status status = done.get_future().get();
    if (!status.ok()) {
      ADD_FAILURE() << status.error_code() << " " << status.error_message();
      return "";
    }
    EXPECT_TRUE(grpc::SerializationTraits<pb::Message>::Deserialize(&received, reply.get()).ok());
    const pb::FieldDescriptor* version = get->output_type()->FindFieldByName("version");
    if (version == nullptr) {
      ADD_FAILURE() << "no field version in " << get->output_type()->full_name();
      return "";
    }
    return reply->GetReflection()->GetString(*reply, version);
  }

  // Asks each case in turn on one stream of version `V` (each request is
  // written as v1alpha's: the two versions share their messages).
  template <typename V>
  void AnswersEachRequestInTurn();

  std::filesystem::path dir_;
  std::unique_ptr<boxsim::Emulator> box_;
  std::shared_ptr<grpc::Channel> channel_;
  std::mutex mu_;
  // Method names without a leading slash, in the order reported; guarded by mu_.
  std::vector<std::string> calls_;
};

// The name generator makes the tests end in /unix and /tcp instead of /0 and /1.
INSTANTIATE_TEST_SUITE_P(Transports, ReflectionTest, ::testing::Values("unix", "tcp"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(ReflectionTest, BothVersionsListEveryGatewayServiceHealthAndReflection) {
  std::vector<std::string> want = {"grpc.health.v1.Health", "grpc.reflection.v1.ServerReflection",
                                   "grpc.reflection.v1alpha.ServerReflection"};
  // With an empty list, `want` would hold just the three gRPC names, and a gateway without
  // services of its own would pass.
  ASSERT_FALSE(boxsim::GatewayServices().empty());
  for (const pb::ServiceDescriptor* s : boxsim::GatewayServices()) want.push_back(s->full_name());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ListServices<V1alpha>(), want);
  EXPECT_EQ(ListServices<V1>(), want);
}

TEST_P(ReflectionTest, AToolWithoutSchemasCallsTheGatewayAndOnlyItsCallsAreRecorded) {
  health::HealthCheckResponse serving;
  grpc::ClientContext ctx;
  ctx.set_deadline(Deadline());
  grpc::Status s = health::Health::NewStub(channel_)->Check(&ctx, {}, &serving);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(serving.status(), health::HealthCheckResponse::SERVING);

  EXPECT_EQ(VersionFromReflectionAlone<V1alpha>(), "9.9.9");
  EXPECT_EQ(VersionFromReflectionAlone<V1>(), "9.9.9");

  // The two calls of the method are recorded; the health check and the
  // reflection streams before them are not.
  std::string get = std::string(kVersionService) + "/Get";
  // The whole list is compared, so one recorded health check or reflection stream would add a name
  // and fail the test.
  EXPECT_EQ(Recorded(2), (std::vector<std::string>{get, get}));
}

// Health answers for each service that reflection lists, as a tool checks
// a service before it calls it, and refuses a name the gateway does not
// serve, in Check and in Watch alike.
TEST_P(ReflectionTest, HealthAnswersPerService) {
  // The two methods report an unknown name differently: Check fails the call with NOT_FOUND, while
  // Watch answers on an open stream with SERVICE_UNKNOWN. Each case therefore states both results.
  struct Case {
    std::string service;
    grpc::StatusCode check;                            // Check's status
    health::HealthCheckResponse::ServingStatus watch;  // Watch's first answer
  };
  std::vector<Case> cases = {
      {"", grpc::StatusCode::OK, health::HealthCheckResponse::SERVING},
      {"grpc.health.v1.Health", grpc::StatusCode::OK, health::HealthCheckResponse::SERVING},
      {"cloud.zozurid.apis.sys.Nothing", grpc::StatusCode::NOT_FOUND,
       health::HealthCheckResponse::SERVICE_UNKNOWN},
  };
  for (const pb::ServiceDescriptor* s : boxsim::GatewayServices()) {
    cases.push_back({s->full_name(), grpc::StatusCode::OK, health::HealthCheckResponse::SERVING});
  }
  auto stub = health::Health::NewStub(channel_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    health::HealthCheckRequest request;
    request.set_service(c.service);
    health::HealthCheckResponse response;
    grpc::ClientContext ctx;
    ctx.set_deadline(Deadline());
    grpc::Status s = stub->Check(&ctx, request, &response);
    EXPECT_EQ(s.error_code(), c.check) << s.error_message();
    if (s.ok()) EXPECT_EQ(response.status(), health::HealthCheckResponse::SERVING);

    // A ClientContext serves a single call, so Watch cannot reuse the one from Check.
    grpc::ClientContext watch_ctx;
    watch_ctx.set_deadline(Deadline());
    auto watch = stub->Watch(&watch_ctx, request);
    health::HealthCheckResponse first;
    ASSERT_TRUE(watch->Read(&first));
    EXPECT_EQ(first.status(), c.watch);
    // A watch stays open for later changes, so it has to be cancelled before Finish can return.
    // The status is then that of a cancelled call and says nothing of use.
    watch_ctx.TryCancel();
    watch->Finish();
  }
  EXPECT_TRUE(Recorded(0).empty()) << "health calls are no gateway calls";
}

// The cases share one stream, and their order counts, because an import is sent once per stream:
// the first case gets empty.proto along with version.proto, the second gets version.proto alone.
// Moving, adding or dropping a case can change the files that later ones must expect.
template <typename V>
void ReflectionTest::AnswersEachRequestInTurn() {
  using Request = ::grpc::reflection::v1alpha::ServerReflectionRequest;
  struct Case {
    const char* what;
    std::function<void(Request*)> ask;
    // The files answered, in order; none for an error.
    std::vector<std::string> files;
    grpc::StatusCode error = grpc::StatusCode::OK;
  };
  // The name is captured by value, since the returned function runs later, in the loop, when the
  // argument is long gone.
  auto symbol = [](std::string name) {
    return [name](Request* r) { r->set_file_containing_symbol(name); };
  };
  // Type and number must both match: 70000 on MethodOptions finds common/security_context.proto,
  // while 1 on the same type and 70000 on no.Such are both NOT_FOUND.
  auto extension = [](std::string type, int number) {
    return [type, number](Request* r) {
      r->mutable_file_containing_extension()->set_containing_type(type);
      r->mutable_file_containing_extension()->set_extension_number(number);
    };
  };
  const std::vector<std::string> version = {"sys/version.proto"};
  const std::vector<Case> cases = {
      {"service, with its import", symbol(kVersionService),
       {"sys/version.proto", "google/protobuf/empty.proto"}},
      {"method: the import was sent already", symbol("cloud.zozurid.apis.sys.VersionInfoService.Get"),
       version},
      {"message", symbol("cloud.zozurid.apis.sys.VersionInfo"), version},
      {"field", symbol("cloud.zozurid.apis.sys.VersionInfo.version"), version},
      {"enum", symbol("cloud.zozurid.apis.common.SecurityContextMetaKey"),
       {"common/security_context.proto", "google/protobuf/descriptor.proto"}},
      {"enum value", symbol("cloud.zozurid.apis.common.META_KEY_X_ZDLAPI_UID"),
       {"common/security_context.proto"}},
      {"health service", symbol("grpc.health.v1.Health"), {"grpc/health/v1/health.proto"}},
      {"reflection method", symbol("grpc.reflection.v1.ServerReflection.ServerReflectionInfo"),
       {"grpc/reflection/v1/reflection.proto"}},
      {"file sent before, by name",
       [](Request* r) { r->set_file_by_filename("google/protobuf/empty.proto"); },
       {"google/protobuf/empty.proto"}},
      {"extension", extension("google.protobuf.MethodOptions", 70000),
       {"common/security_context.proto"}},
      {"unknown symbol", symbol("cloud.zozurid.apis.sys.NoSuchService"), {},
       grpc::StatusCode::NOT_FOUND},
      {"unknown method", symbol("cloud.zozurid.apis.sys.VersionInfoService.Set"), {},
       grpc::StatusCode::NOT_FOUND},
      {"unknown file", [](Request* r) { r->set_file_by_filename("sys/none.proto"); }, {},
       grpc::StatusCode::NOT_FOUND},
      {"unknown extension number", extension("google.protobuf.MethodOptions", 1), {},
       grpc::StatusCode::NOT_FOUND},
      {"extension of an unknown type", extension("no.Such", 70000), {},
       grpc::StatusCode::NOT_FOUND},
      {"extension numbers of an unknown type",
       [](Request* r) { r->set_all_extension_numbers_of_type("no.Such"); }, {},
       grpc::StatusCode::NOT_FOUND},
      {"no request", [](Request*) {}, {}, grpc::StatusCode::UNIMPLEMENTED},
  };
  Reflector<V> reflector(channel_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Request alpha;
    alpha.set_host("gateway");
    c.ask(&alpha);
    typename V::Request request;
    // Carries the v1alpha request over to the type of `V` by way of its bytes, which works as long
    // as both versions use the same field numbers.
    ASSERT_TRUE(request.ParseFromString(alpha.SerializeAsString()));
    typename V::Response response = reflector.Ask(request);
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(response.original_request(), request));
    EXPECT_EQ(response.valid_host(), "gateway");
    if (c.error != grpc::StatusCode::OK) {
      // A failed assertion leaves only this function, so the test still goes on to the other
      // version.
      ASSERT_EQ(response.message_response_case(), V::Response::kErrorResponse)
          << response.DebugString();
      // The error is a message on the stream, not the stream's own status: the next case is asked
      // on the same stream, and Close still expects OK at the end.
      EXPECT_EQ(response.error_response().error_code(), c.error);
      EXPECT_FALSE(response.error_response().error_message().empty());
    } else {
      // No database here, because the cases fetch the same files repeatedly and Add would refuse
      // the second copy.
      EXPECT_EQ(Files(response, nullptr), c.files);
    }
  }

  // The annotations are extensions of the option messages.
  typename V::Request numbers;
  numbers.set_all_extension_numbers_of_type("google.protobuf.MethodOptions");
  typename V::Response response = reflector.Ask(numbers);
  EXPECT_EQ(response.all_extension_numbers_response().base_type_name(),
            "google.protobuf.MethodOptions");
  const auto& found = response.all_extension_numbers_response().extension_number();
  // Looks for the one number and leaves room for others, since further files may extend the same
  // options.
  EXPECT_NE(std::find(found.begin(), found.end(), 70000), found.end()) << response.DebugString();

  EXPECT_TRUE(reflector.Close().ok());
}

TEST_P(ReflectionTest, BothVersionsAnswerEachRequestOfAStreamInTurn) {
  // Each call opens a new stream, so the server's account of imports already sent starts afresh
  // and the same expectations hold for both versions.
  AnswersEachRequestInTurn<V1alpha>();
  AnswersEachRequestInTurn<V1>();
}

}  // namespace
