// Helpers shared by the tests of stubs: a gateway method by name, a
// request of its type from Protocol Buffers JSON, and stubs read.

#ifndef ZOZURID_BOXSIM_TESTS_STUB_HELPERS_H_
#define ZOZURID_BOXSIM_TESTS_STUB_HELPERS_H_

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "absl/status/statusor.h"
#include "boxsim/base/schema.h"
#include "boxsim/stubs/stubs.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/message.h"
#include "google/protobuf/util/json_util.h"

namespace boxsim_test {

inline const google::protobuf::MethodDescriptor& Method(const char* name) {
  const auto* m = boxsim::FindGatewayMethod(name);
  EXPECT_NE(m, nullptr) << name;
  return *m;
}

// A request of `method`'s type, from Protocol Buffers JSON.
inline std::unique_ptr<google::protobuf::Message> Request(const google::protobuf::MethodDescriptor& method,
                                                   const std::string& json) {
  std::unique_ptr<google::protobuf::Message> m(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(method.input_type())->New());
  EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(json, m.get()).ok()) << json;
  return m;
}

// Stubs in the registry's form; a failure to read them fails the test.
inline boxsim::Stubs ParseStubs(const char* json) {
  absl::StatusOr<boxsim::Stubs> parsed = boxsim::Stubs::Parse(json);
  EXPECT_TRUE(parsed.ok()) << parsed.status();
  return parsed.ok() ? *std::move(parsed) : boxsim::Stubs();
}

}  // namespace boxsim_test

#endif  // ZOZURID_BOXSIM_TESTS_STUB_HELPERS_H_
