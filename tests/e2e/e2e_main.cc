#include <gtest/gtest.h>

#include "boxsim/base/grpc_util.h"
#include "harness.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The environment enters the private mount namespace before any test (and
  // so before any gRPC thread) runs; listing tests does not set it up.
  ::testing::AddGlobalTestEnvironment(new e2e::PrivateVuzuziEnvironment);
  boxsim::QuietLibraryLogging();
  return RUN_ALL_TESTS();
}
