// A box as a whole: GET /api/state, its gateway's outage (POST and DELETE
// /api/outage), POST /api/reset and GET /api/export.

#include <chrono>

#include <httplib.h>

#include "absl/status/status.h"
#include "boxsim/base/json_fields.h"
#include "boxsim/box/emulator.h"
#include "boxsim/console/console_impl.h"
#include "boxsim/console/json_writers.h"
#include "rapidjson/document.h"

namespace boxsim {

// The snapshot is taken once, so every list in the answer comes from the same one; the box goes
// along for its seed.
void GetState(Console::Impl&, Emulator* box, const httplib::Request&, httplib::Response& res) {
  Answer(res, 200, StateJson(box->state().snapshot(), *box));
}

// {"ms": T} takes the gateway down for T ms.
void PostOutage(Console::Impl&, Emulator* box, const httplib::Request& req,
                httplib::Response& res) {
  rapidjson::Document doc;
  if (absl::Status s = json::Parse(req.body, &doc); !s.ok()) return Refuse(res, 400, s.message());
  // Must come before the member lookups below, which RapidJSON allows on objects only.
  if (!doc.IsObject()) return Refuse(res, 400, "the body must be {\"ms\": T}");
  // Refusing unknown keys catches a misspelt "keepConnections", which would otherwise pass as
  // absent and leave keep false.
  if (absl::Status s = json::OnlyKeys(doc, "", {"ms", "keepConnections"}); !s.ok()) {
    return Refuse(res, 400, s.message());
  }
  bool keep = false;
  if (absl::Status s = json::GetBool(doc, "keepConnections", "", &keep); !s.ok()) {
    return Refuse(res, 400, s.message());
  }
  auto ms = doc.FindMember("ms");
  // The order matters: the member must exist and be an integer before GetInt64 may read it. 1 and
  // 600000 (ten minutes) pass; 0, 600001, 1.5 and "5" are refused.
  if (ms == doc.MemberEnd() || !ms->value.IsInt64() || ms->value.GetInt64() < 1 ||
      ms->value.GetInt64() > 600000) {
    return Refuse(res, 400, "ms: must be a whole number of milliseconds from 1 to 600000");
  }
  absl::Status s = box->gateway().Outage(std::chrono::milliseconds(ms->value.GetInt64()), keep);
  // The body has passed its checks by now, so a failure is the gateway's: 503, not 400.
  if (!s.ok()) return Refuse(res, 503, s.message());
  rapidjson::StringBuffer buf;
  Writer w(buf);
  // Reads the outage back from the gateway, which relies on the call above having succeeded.
  WriteOutage(w, *box->gateway().outage());
  Answer(res, 200, buf.GetString());
}

void DeleteOutage(Console::Impl&, Emulator* box, const httplib::Request&,
                  httplib::Response& res) {
  // No outage is looked for first, so the answer is "{}" either way.
  box->gateway().EndOutage();
  Answer(res, 200, "{}");
}

void PostReset(Console::Impl&, Emulator* box, const httplib::Request&, httplib::Response& res) {
  if (absl::Status s = box->Reset(); !s.ok()) return Refuse(res, 500, s.message());
  Answer(res, 200, "{}");
}

void GetExport(Console::Impl&, Emulator* box, const httplib::Request&, httplib::Response& res) {
  // The response is sent after the handler returns, so the header set below still goes with it.
  Answer(res, 200, box->ExportRegistry());
  // Saved under a name that --registry takes, when a browser opens it.
  res.set_header("Content-Disposition", "inline; filename=\"registry.json\"");
}

}  // namespace boxsim
