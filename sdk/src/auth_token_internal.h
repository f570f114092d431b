// The signed token request, exposed for tests.
#ifndef ZOZURID_SDK_SRC_AUTH_TOKEN_INTERNAL_H_
#define ZOZURID_SDK_SRC_AUTH_TOKEN_INTERNAL_H_

#include "absl/status/statusor.h"
#include "localdevice/permission.pb.h"

namespace zozurid::sdk {

// Builds the token request from the three credential files: the box and
// application certificate files as read, and the application key's
// signature over the application certificate's subject serialNumber.
absl::StatusOr<::cloud::zozurid::apis::localdevice::RequestAuthTokenRequest>
genRequestAuthTokenRequest();

}  // namespace zozurid::sdk

#endif  // ZOZURID_SDK_SRC_AUTH_TOKEN_INTERNAL_H_
