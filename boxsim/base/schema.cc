/*
 * Lists the gateway's services from the protobuf descriptors linked into the program and looks up
 * their methods by name. GatewayServices gathers the services once, and both lookups walk that
 * list: FindGatewayMethod for an exact match, NearestGatewayMethod for the closest one. The latter
 * compares against the text MethodName makes, which has no leading slash, so a slash at the front
 * of the name is dropped first.
 */
#include "boxsim/base/schema.h"

#include <algorithm>

#include "absl/strings/match.h"
#include "absl/strings/strip.h"
#include "boxsim/base/text.h"
#include "google/protobuf/descriptor_database.h"
#include "absl/strings/str_cat.h"

namespace boxsim {

namespace pb = ::google::protobuf;

const std::vector<const pb::ServiceDescriptor*>& GatewayServices() {
  // Built by the first call, which C++ makes thread-safe, and never freed, so the reference stays
  // good even while the program exits.
  static const auto* services = [] {
    auto* out = new std::vector<const pb::ServiceDescriptor*>;
    // The generated pool cannot list its files; the database behind it,
    // which every linked schema file fills when the program starts, can.
    std::vector<std::string> files;
    pb::DescriptorPool::internal_generated_database()->FindAllFileNames(&files);
    for (const std::string& name : files) {
      const pb::FileDescriptor* file = pb::DescriptorPool::generated_pool()->FindFileByName(name);
      if (file == nullptr || (file->package() != "cloud.zozurid.apis.common" &&
                              file->package() != "cloud.zozurid.apis.sys")) {
        continue;
      }
      for (int i = 0; i < file->service_count(); ++i) out->push_back(file->service(i));
    }
    std::sort(out->begin(), out->end(), [](auto* a, auto* b) {
      return a->full_name() < b->full_name();
    });
    return out;
  }();
  return *services;
}

const pb::MethodDescriptor* FindGatewayMethod(absl::string_view name) {
  absl::ConsumePrefix(&name, "/");
  size_t slash = name.find('/');
  if (slash == absl::string_view::npos) return nullptr;
  absl::string_view service = name.substr(0, slash);
  for (const pb::ServiceDescriptor* s : GatewayServices()) {
    if (s->full_name() == service) return s->FindMethodByName(std::string(name.substr(slash + 1)));
  }
  return nullptr;
}

// Up to 23 bytes, a distance of 3 passes; from 24 on, a sixth of the length: 60 bytes allow 10. On
// a tie the first method in list order stays.
const pb::MethodDescriptor* NearestGatewayMethod(absl::string_view name) {
  absl::ConsumePrefix(&name, "/");
  // EditDistance costs the product of both lengths for each method, so long names are turned away
  // first.
  if (name.size() > 200) return nullptr;
  const pb::MethodDescriptor* best = nullptr;
  size_t best_distance = 0;
  for (const pb::ServiceDescriptor* s : GatewayServices()) {
    for (int i = 0; i < s->method_count(); ++i) {
      size_t d = EditDistance(name, MethodName(*s->method(i)));
      if (best == nullptr || d < best_distance) {
        best = s->method(i);
        best_distance = d;
      }
    }
  }
  // A slip: a few letters, or a wrong word in a long name.
  return best != nullptr && best_distance <= std::max<size_t>(3, name.size() / 6) ? best : nullptr;
}

std::string MethodName(const pb::MethodDescriptor& method) {
  return absl::StrCat(method.service()->full_name(), "/", method.name());
}

}  // namespace boxsim
