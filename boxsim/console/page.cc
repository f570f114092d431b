// The page's files, embedded at build time: GET / (index.html), /app.js,
// /style.css and /favicon.svg.  The page loads its files and the API by
// paths relative to its own.

#include <cstddef>

#include <httplib.h>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "boxsim/console/console_impl.h"

namespace boxsim {

// The page's files (console_assets.cc is generated from the page/ folder).
struct ConsoleAsset {
  const char* name;
  const unsigned char* data;
  size_t size;
};
extern const ConsoleAsset kConsoleAssets[];
extern const size_t kConsoleAssetCount;

namespace {

const char* ContentType(absl::string_view name) {
  if (absl::EndsWith(name, ".html")) return "text/html; charset=utf-8";
  if (absl::EndsWith(name, ".js")) return "text/javascript; charset=utf-8";
  if (absl::EndsWith(name, ".css")) return "text/css; charset=utf-8";
  if (absl::EndsWith(name, ".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

// Answers the page's file `name`.
void Serve(absl::string_view name, httplib::Response& res) {
  for (size_t i = 0; i < kConsoleAssetCount; ++i) {
    const ConsoleAsset& asset = kConsoleAssets[i];
    if (asset.name != name) continue;
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; frame-ancestors 'none'; base-uri 'none'");
    res.set_content(reinterpret_cast<const char*>(asset.data), asset.size,
                    ContentType(asset.name));
    return;
  }
  // Only when the route table names a file that page/ lacks.
  Refuse(res, 500, absl::StrCat("the page has no file ", name));
}

}  // namespace

void GetPage(Console::Impl&, Emulator*, const httplib::Request&, httplib::Response& res) {
  Serve("index.html", res);
}

void GetPageScript(Console::Impl&, Emulator*, const httplib::Request&, httplib::Response& res) {
  Serve("app.js", res);
}

void GetPageStyle(Console::Impl&, Emulator*, const httplib::Request&, httplib::Response& res) {
  Serve("style.css", res);
}

void GetPageIcon(Console::Impl&, Emulator*, const httplib::Request&, httplib::Response& res) {
  Serve("favicon.svg", res);
}

}  // namespace boxsim
