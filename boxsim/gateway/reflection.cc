// Server reflection written here rather than taken from gRPC's
// libgrpc++_reflection (ProtoServerReflectionPlugin): that one lists only
// the services registered on the server (grpc::Server::GetServiceList),
// never the methods that a generic service answers, so it would list none
// of the gateway's services.  It also carries its own generated code of the
// reflection schema, which would clash with the code generated here, so it
// must not be linked.  Answers come from the generated pool, as there.

#include "boxsim/gateway/reflection.h"

#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/support/server_callback.h>

#include "absl/strings/str_cat.h"
#include "boxsim/base/schema.h"
#include "boxsim/base/text.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "grpc/health/v1/health.pb.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"

namespace boxsim {

namespace {

namespace pb = ::google::protobuf;
namespace v1 = ::grpc::reflection::v1;
namespace v1alpha = ::grpc::reflection::v1alpha;

// Full names of `services`, then of the health and reflection services
// that serve beside them.
std::vector<std::string> ServedServices(const std::vector<const pb::ServiceDescriptor*>& services) {
  std::vector<std::string> out;
  for (const pb::ServiceDescriptor* s : services) out.push_back(s->full_name());
  // Taken from the descriptors, which also keeps the generated code of the
  // health schema in every program that serves reflection: the linker
  // leaves out of an archive the objects that nothing refers to, and a
  // schema whose code is left out never registers its file.
  for (const pb::FileDescriptor* file :
       {::grpc::health::v1::HealthCheckRequest::descriptor()->file(),
        v1::ServerReflectionRequest::descriptor()->file(),
        v1alpha::ServerReflectionRequest::descriptor()->file()}) {
    for (int i = 0; i < file->service_count(); ++i) out.push_back(file->service(i)->full_name());
  }
  return out;
}

// One reflection stream, of either version: both have the same messages
// under their own package.  It answers each request in turn and ends with
// OK once the client has half-closed.
template <typename Request, typename Response>
class Stream final : public grpc::ServerBidiReactor<Request, Response> {
 public:
  explicit Stream(std::shared_ptr<const std::vector<std::string>> services)
      : services_(std::move(services)) {
    this->StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {  // half-closed, or the call is over
      this->Finish(grpc::Status::OK);
      return;
    }
    response_.Clear();
    Answer();
    this->StartWrite(&response_);
  }

  void OnWriteDone(bool ok) override {
    if (!ok) {
      this->Finish(grpc::Status(grpc::StatusCode::CANCELLED, "the response was not sent"));
      return;
    }
    this->StartRead(&request_);
  }

  void OnDone() override { delete this; }

 private:
  void Answer() {
    response_.set_valid_host(request_.host());
    *response_.mutable_original_request() = request_;
    const pb::DescriptorPool& pool = *pb::DescriptorPool::generated_pool();
    switch (request_.message_request_case()) {
      case Request::kFileByFilename: {
        const std::string& name = request_.file_by_filename();
        if (const pb::FileDescriptor* file = pool.FindFileByName(name)) return SendFile(*file);
        return NotFound(absl::StrCat("no schema file ", Quote(name)));
      }
      case Request::kFileContainingSymbol: {
        const std::string& name = request_.file_containing_symbol();
        if (const pb::FileDescriptor* file = pool.FindFileContainingSymbol(name)) {
          return SendFile(*file);
        }
        return NotFound(absl::StrCat("no symbol ", Quote(name)));
      }
      case Request::kFileContainingExtension: {
        const auto& asked = request_.file_containing_extension();
        const pb::Descriptor* type = FindType(asked.containing_type());
        if (type == nullptr) return;
        if (const pb::FieldDescriptor* extension =
                pool.FindExtensionByNumber(type, asked.extension_number())) {
          return SendFile(*extension->file());
        }
        return NotFound(absl::StrCat("no extension ", asked.extension_number(), " of ",
                                     type->full_name()));
      }
      case Request::kAllExtensionNumbersOfType: {
        const pb::Descriptor* type = FindType(request_.all_extension_numbers_of_type());
        if (type == nullptr) return;
        std::vector<const pb::FieldDescriptor*> extensions;
        pool.FindAllExtensions(type, &extensions);
        auto* out = response_.mutable_all_extension_numbers_response();
        out->set_base_type_name(type->full_name());
        for (const pb::FieldDescriptor* e : extensions) out->add_extension_number(e->number());
        return;
      }
      case Request::kListServices: {
        auto* out = response_.mutable_list_services_response();
        for (const std::string& name : *services_) out->add_service()->set_name(name);
        return;
      }
      case Request::MESSAGE_REQUEST_NOT_SET:
        break;
    }
    // No request, or one of a later version of the schema.
    Error(grpc::StatusCode::UNIMPLEMENTED, "the request asks for nothing this server knows");
  }

  const pb::Descriptor* FindType(const std::string& name) {
    const pb::Descriptor* type = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
    if (type == nullptr) NotFound(absl::StrCat("no message type ", Quote(name)));
    return type;
  }

  // `asked`, then the files it imports, directly or not, breadth first;
  // each imported file only the first time the stream carries it.
  void SendFile(const pb::FileDescriptor& asked) {
    auto* out = response_.mutable_file_descriptor_response();
    std::set<const pb::FileDescriptor*> queued{&asked};
    std::deque<const pb::FileDescriptor*> queue{&asked};
    while (!queue.empty()) {
      const pb::FileDescriptor* file = queue.front();
      queue.pop_front();
      bool first = sent_.insert(file->name()).second;
      if (file == &asked || first) {
        pb::FileDescriptorProto proto;
        file->CopyTo(&proto);
        proto.SerializeToString(out->add_file_descriptor_proto());
      }
      for (int i = 0; i < file->dependency_count(); ++i) {
        if (queued.insert(file->dependency(i)).second) queue.push_back(file->dependency(i));
      }
    }
  }

  void NotFound(std::string message) { Error(grpc::StatusCode::NOT_FOUND, std::move(message)); }

  void Error(grpc::StatusCode code, std::string message) {
    auto* error = response_.mutable_error_response();
    error->set_error_code(code);
    error->set_error_message(std::move(message));
  }

  const std::shared_ptr<const std::vector<std::string>> services_;
  Request request_;
  Response response_;
  std::set<std::string> sent_;  // names of the files sent on this stream
};

template <typename Service, typename Request, typename Response>
class Reflection final : public Service {
 public:
  explicit Reflection(std::shared_ptr<const std::vector<std::string>> services)
      : services_(std::move(services)) {}

 private:
  grpc::ServerBidiReactor<Request, Response>* ServerReflectionInfo(
      grpc::CallbackServerContext*) override {
    return new Stream<Request, Response>(services_);
  }

  const std::shared_ptr<const std::vector<std::string>> services_;
};

}  // namespace

GenericTools::GenericTools() : GenericTools(GatewayServices()) {}

GenericTools::GenericTools(const std::vector<const pb::ServiceDescriptor*>& services)
    : services_(std::make_shared<const std::vector<std::string>>(ServedServices(services))),
      v1alpha_(std::make_unique<Reflection<v1alpha::ServerReflection::CallbackService,
                                           v1alpha::ServerReflectionRequest,
                                           v1alpha::ServerReflectionResponse>>(services_)),
      v1_(std::make_unique<Reflection<v1::ServerReflection::CallbackService,
                                      v1::ServerReflectionRequest,
                                      v1::ServerReflectionResponse>>(services_)) {}

GenericTools::~GenericTools() = default;

void GenericTools::AddTo(grpc::ServerBuilder& builder) {
  builder.RegisterService(v1alpha_.get());
  builder.RegisterService(v1_.get());
  // gRPC's health service answers SERVING for "" until told otherwise; it
  // can be switched on only for every server of the process at once.
  static std::once_flag once;
  std::call_once(once, [] { grpc::EnableDefaultHealthCheckService(true); });
}

void GenericTools::ServeHealth(grpc::Server& server) const {
  grpc::HealthCheckServiceInterface* health = server.GetHealthCheckService();
  if (health == nullptr) return;
  for (const std::string& name : *services_) health->SetServingStatus(name, true);
}

}  // namespace boxsim
