// Reading many stubs' messages at once, inside stubs/ only (Stubs::Parse
// uses it before reading each stub).

#ifndef ZOZURID_BOXSIM_STUBS_PREPARED_MESSAGES_H_
#define ZOZURID_BOXSIM_STUBS_PREPARED_MESSAGES_H_

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "boxsim/base/json_fields.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/dynamic_message.h"
#include "google/protobuf/message.h"
#include "rapidjson/document.h"

namespace boxsim {

// The messages of many stubs' "match", "reply" and "replies", read with one
// call of the library's JSON reader per message type (and the matches'
// canonical forms made with one call of its writer): Protocol Buffers 3.21
// resolves the types afresh in every call, which costs far more than a
// small message.  What a batch cannot read (or reads wrong) is left to each
// stub's own reading, which says exactly where and what.
class PreparedMessages {
 public:
  // What was read of one stub: its match's canonical form (null when not
  // read), and its first replies, encoded (the messages are not kept).
  struct Of {
    const json::Value* canonical = nullptr;
    std::vector<std::string> replies;
  };

  // Reads what it can of `list`, a list of stubs as Stubs::Parse takes it.
  explicit PreparedMessages(const json::Value& list);
  Of* For(rapidjson::SizeType i) { return &of_[i]; }

 private:
  // A list of messages of one type: a message type of its own with one field,
  // "items", in a pool over the generated one.
  struct Batch {
    explicit Batch(const google::protobuf::Descriptor* type) : type(type) {}
    const google::protobuf::Descriptor* type;
    std::vector<const json::Value*> values;
    std::vector<std::pair<rapidjson::SizeType, int>> owners;  // stub, -1 (match) or reply
    std::unique_ptr<google::protobuf::DescriptorPool> pool;
    std::unique_ptr<google::protobuf::DynamicMessageFactory> factory;
    std::unique_ptr<google::protobuf::Message> message;
    rapidjson::Document canonical;
  };

  // Reads `b`; false when it cannot.
  static bool Read(Batch& b, bool canonical);

  std::map<std::pair<const google::protobuf::Descriptor*, bool>, std::unique_ptr<Batch>> batches_;
  std::vector<Of> of_;  // per stub
  // The matches without their operators, where they have some.
  rapidjson::MemoryPoolAllocator<> stripped_pool_;
  std::deque<json::Value> stripped_;
};

}  // namespace boxsim

#endif  // ZOZURID_BOXSIM_STUBS_PREPARED_MESSAGES_H_
