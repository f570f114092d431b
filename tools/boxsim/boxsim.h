// A fake Zozurid box for tests and local runs: its PKI and credential files
// (pki.h), end devices serving the device API (device.h) and the API gateway
// listing a user's end devices (gateway.h).

#ifndef ZOZURID_TOOLS_BOXSIM_BOXSIM_H_
#define ZOZURID_TOOLS_BOXSIM_BOXSIM_H_

#include "boxsim/device.h"
#include "boxsim/gateway.h"
#include "boxsim/grpc_util.h"
#include "boxsim/pki.h"

#endif  // ZOZURID_TOOLS_BOXSIM_BOXSIM_H_
