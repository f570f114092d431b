// The grammar of templates (template.h), inside stubs/ only: a text of a
// stub's answer is literal parts and placeholders, {{request.PATH}} or
// {{metadata.KEY}}, with {{"{{"}} for a literal "{{".  A text is read and
// checked once, with its stub, and rendered per call.

#ifndef ZOZURID_BOXSIM_STUBS_TEMPLATE_TEXT_H_
#define ZOZURID_BOXSIM_STUBS_TEMPLATE_TEXT_H_

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "boxsim/base/grpc_util.h"
#include "boxsim/stubs/template_values.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/message.h"

namespace boxsim::templating {

// Where a placeholder takes its value from: an entry of the call's
// metadata, or a path into its request.
struct Placeholder {
  std::string written;  // "{{request.items.0.name}}"
  bool metadata = false;
  std::string key;             // of the metadata entry
  std::vector<PathStep> path;  // into the request
  ValueKind kind;              // of the value it gives
};

// The value of `p` in a call.  Whatever is absent (a message field that is
// not set, an item past the end of a list, a map key or a metadata entry
// that the call lacks) gives nothing.
CallValue ValueIn(const Placeholder& p, const google::protobuf::Message& request,
                  const Metadata& metadata);

// A text of the stub: literal parts and placeholders.
struct TemplateText {
  struct Part {
    std::string literal;
    std::optional<Placeholder> source;
  };
  std::string written;  // as the stub gives it
  std::vector<Part> parts;

  // Whether the text is one placeholder and nothing else (which can fill
  // any place its value fits), and whether it holds none.
  bool exact() const { return parts.size() == 1 && parts[0].source; }
  bool literal() const;

  // Reads `s`, its paths against `request`; errors begin with `where`.  In
  // a run of more than two "{", the last two open the placeholder:
  // "{{{request.uid}}}" is the uid between braces.
  absl::Status Parse(absl::string_view s, const google::protobuf::Descriptor* request,
                     const std::string& where);

  // Checks that it can fill a place of kind `place` (a text, for a place
  // outside the messages).
  absl::Status Check(const ValueKind& place, const std::string& where) const;

  // The literal parts joined: the text when it holds no placeholder.
  std::string Literal() const;

  // The text in a call into `out`; a placeholder that gives nothing adds
  // nothing.  False, and `out` cut short, as soon as the text would pass
  // `limit` bytes: no longer text is ever made.
  bool Render(const google::protobuf::Message& request, const Metadata& metadata, size_t limit,
              std::string* out) const;

  // What the text gave, as an error shows it: "[redacted]" when it fills
  // `place` that names a secret or takes a value from one.
  std::string Shown(const std::string& place, std::string value) const;
};

}  // namespace boxsim::templating

#endif  // ZOZURID_BOXSIM_STUBS_TEMPLATE_TEXT_H_
