// DeviceAPIHost on any bytes.
//
// Properties: it never crashes; an error has a non-empty message whose
// offset lies within the input; a result is a piece of the input with no
// user information, path, query or fragment in it, with brackets only
// around a whole IP literal, followed by nothing or by ":" and digits; and
// the result, written as a bare authority ("//" + host), gives itself back.
#include <cstdint>
#include <string>

#include "absl/strings/numbers.h"
#include "check.h"
#include "select.h"

namespace {

bool AllDigits(const std::string& s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zozurid::fuzz::Hex;
  const std::string input(reinterpret_cast<const char*>(data), size);
  absl::StatusOr<std::string> got = zozurid::notify::DeviceAPIHost(input);
  if (!got.ok()) {
    const std::string message(got.status().message());
    FUZZ_CHECK(!message.empty(), "empty error for %s", Hex(input).c_str());
    const size_t at = message.rfind(' ');
    size_t offset = 0;
    FUZZ_CHECK(at != std::string::npos &&
                   absl::SimpleAtoi(message.substr(at + 1), &offset) &&
                   offset <= size,
               "bad offset in \"%s\" for %s", message.c_str(), Hex(input).c_str());
    return 0;
  }
  const std::string& host = *got;
  if (host.empty()) return 0;

  FUZZ_CHECK(input.find(host) != std::string::npos,
             "%s is not a piece of %s", Hex(host).c_str(), Hex(input).c_str());
  FUZZ_CHECK(input.find("//") != std::string::npos,
             "host %s without an authority in %s", Hex(host).c_str(),
             Hex(input).c_str());
  FUZZ_CHECK(host.find_first_of("@/?#") == std::string::npos,
             "user info, path, query or fragment in %s from %s",
             Hex(host).c_str(), Hex(input).c_str());

  // Split off the port: after the closing bracket of an IP literal, or
  // after the last colon of any other host.
  std::string name = host, port;
  size_t colon;
  if (host[0] == '[') {
    const size_t close = host.find(']');
    FUZZ_CHECK(close != std::string::npos &&
                   host.find_first_of("[]", 1) == close &&
                   host.find_first_of("[]", close + 1) == std::string::npos,
               "unbalanced brackets in %s from %s", Hex(host).c_str(),
               Hex(input).c_str());
    FUZZ_CHECK(close + 1 == host.size() || host[close + 1] == ':',
               "text after the IP literal in %s from %s", Hex(host).c_str(),
               Hex(input).c_str());
    colon = close + 1 < host.size() ? close + 1 : std::string::npos;
  } else {
    FUZZ_CHECK(host.find_first_of("[]") == std::string::npos,
               "stray bracket in %s from %s", Hex(host).c_str(),
               Hex(input).c_str());
    colon = host.rfind(':');
  }
  if (colon != std::string::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    FUZZ_CHECK(!port.empty() && AllDigits(port), "bad port in %s from %s",
               Hex(host).c_str(), Hex(input).c_str());
  }
  // An authority may have an empty host and still a port ("//:80"); the
  // result is then ":80", as documented ("the host with its port").

  absl::StatusOr<std::string> again = zozurid::notify::DeviceAPIHost("//" + host);
  FUZZ_CHECK(again.ok() && *again == host, "//%s gives %s (from %s)",
             Hex(host).c_str(),
             again.ok() ? Hex(*again).c_str()
                        : std::string(again.status().message()).c_str(),
             Hex(input).c_str());
  return 0;
}
