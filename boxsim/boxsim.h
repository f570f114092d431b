// A fake Zozurid box for tests and local runs: its PKI and credential files
// (pki.h), end devices serving the device API (device.h), the API gateway
// (gateway.h: every gateway method through gateway/service.h, with stubs
// from stubs.h and the access policy of access.h) and a TCP relay that can
// reset its connections (relay.h).

#ifndef ZOZURID_BOXSIM_BOXSIM_H_
#define ZOZURID_BOXSIM_BOXSIM_H_

#include "boxsim/base/grpc_util.h"
#include "boxsim/base/relay.h"
#include "boxsim/box/device.h"
#include "boxsim/box/gateway.h"
#include "boxsim/box/pki.h"

#endif  // ZOZURID_BOXSIM_BOXSIM_H_
