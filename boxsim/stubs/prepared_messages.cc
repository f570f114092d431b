/*
 * Gathers the matches and replies of a list of stubs into batches by message type, reads a batch
 * as one JSON text, and hands the results back to the stubs they came from. The constructor first
 * only collects pointers to values, with the stub and reply number beside them. Read then wraps a
 * batch's type in a message type built at run time, and position in the repeated field links a
 * result to its owner. Whatever is skipped or fails leaves its stub with a null canonical form or
 * fewer replies, and no error is raised here.
 */
#include "boxsim/stubs/prepared_messages.h"

#include "boxsim/base/schema.h"
#include "boxsim/stubs/pattern.h"
#include "boxsim/stubs/proto_json.h"
#include "boxsim/stubs/template.h"
#include "google/protobuf/descriptor.pb.h"
#include "google/protobuf/util/json_util.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

namespace boxsim {

namespace pb = ::google::protobuf;
using json::Value;

// `list` must be an array. A stub has its entry in of_ even when it is skipped below, so For(i)
// works for any index of the list.
PreparedMessages::PreparedMessages(const Value& list) : of_(list.Size()) {
  auto batch = [&](const pb::Descriptor* type, bool match) -> Batch& {
    // Matches and replies of one type stay in separate batches: only matches need a canonical
    // form, and an unreadable reply does not spoil the matches.
    auto& b = batches_[{type, match}];
    if (!b) b = std::make_unique<Batch>(type);
    return *b;
  };
  for (rapidjson::SizeType i = 0; i < list.Size(); ++i) {
    const Value& v = list[i];
    if (!v.IsObject()) continue;
    auto method = v.FindMember("method");
    if (method == v.MemberEnd() || !method->value.IsString()) continue;
    const pb::MethodDescriptor* m = FindGatewayMethod(method->value.GetString());
    if (m == nullptr) continue;
    auto batchable = [](const Value& v, const pb::Descriptor* type) {
      return v.IsObject() && !HasOwnJsonForm(type);
    };
    if (auto match = v.FindMember("match"); match != v.MemberEnd()) {
      // A match that cannot be batched skips the stub's replies too.
      if (!batchable(match->value, m->input_type())) continue;
      const Value* written = &match->value;
      // Batches keep pointers to these values. A deque does not move its elements when it grows at
      // the end, so earlier pointers stay good.
      if (HasOperators(*written)) {
        // The operators are read apart (pattern.h); the rest is a request.
        written = &stripped_.emplace_back();
        WithoutOperators(match->value, &stripped_.back(), stripped_pool_);
      }
      Batch& b = batch(m->input_type(), true);
      b.values.push_back(written);
      b.owners.emplace_back(i, -1);
    }
    std::vector<const Value*> replies;
    if (auto r = v.FindMember("reply"); r != v.MemberEnd()) {
      replies.push_back(&r->value);
    } else if (auto rs = v.FindMember("replies"); rs != v.MemberEnd() && rs->value.IsArray()) {
      for (const Value& r : rs->value.GetArray()) replies.push_back(&r);
    }
    // Stopping at the first reply that cannot be batched keeps the replies read a prefix, so that
    // entry k is reply k: of plain, templated, plain only the first is taken.
    for (size_t k = 0; k < replies.size(); ++k) {
      // A templated reply is read with its template.
      if (!batchable(*replies[k], m->output_type()) || HasTemplateText(*replies[k])) break;
      Batch& b = batch(m->output_type(), false);
      b.values.push_back(replies[k]);
      b.owners.emplace_back(i, static_cast<int>(k));
    }
  }
  for (auto& [key, b] : batches_) {
    // One unreadable value fails the whole batch, for all the stubs in it.
    if (!Read(*b, key.second)) continue;
    const pb::Reflection* r = b->message->GetReflection();
    const pb::FieldDescriptor* items = b->message->GetDescriptor()->field(0);
    for (size_t j = 0; j < b->values.size(); ++j) {
      auto [stub, k] = b->owners[j];
      Of& of = of_[stub];
      if (k < 0) {
        // Points into the batch's document, which batches_ owns: it lives as long as this object.
        of.canonical = &b->canonical["items"][static_cast<rapidjson::SizeType>(j)];
      } else {
        // A stub's replies are one type, in one batch, in order.
        of.replies.push_back(
            r->GetRepeatedMessage(*b->message, items, static_cast<int>(j)).SerializeAsString());
      }
    }
    b->message.reset();
  }
}

bool PreparedMessages::Read(Batch& b, bool canonical) {
  pb::FileDescriptorProto file;
  file.set_name("boxsim-batch.proto");
  file.set_package("boxsim.batch");
  file.set_syntax("proto3");
  file.add_dependency(b.type->file()->name());
  pb::DescriptorProto* type = file.add_message_type();
  type->set_name("Batch");
  pb::FieldDescriptorProto* items = type->add_field();
  items->set_name("items");
  items->set_number(1);
  items->set_label(pb::FieldDescriptorProto::LABEL_REPEATED);
  items->set_type(pb::FieldDescriptorProto::TYPE_MESSAGE);
  items->set_type_name("." + b.type->full_name());
  // The generated pool lies beneath the new one, so the import and the item type resolve to the
  // compiled descriptors.
  b.pool = std::make_unique<pb::DescriptorPool>(pb::DescriptorPool::generated_pool());
  const pb::FileDescriptor* built = b.pool->BuildFile(file);
  if (built == nullptr) return false;
  b.factory = std::make_unique<pb::DynamicMessageFactory>(b.pool.get());
  b.factory->SetDelegateToGeneratedFactory(true);
  b.message.reset(b.factory->GetPrototype(built->message_type(0))->New());

  rapidjson::StringBuffer text;
  {
    rapidjson::Writer<rapidjson::StringBuffer> w(text);
    w.StartObject();
    w.Key("items");
    w.StartArray();
    for (const Value* v : b.values) v->Accept(w);
    w.EndArray();
    w.EndObject();
  }
  // Owners are matched by position, so a count that differs from the values written makes the
  // batch useless.
  if (!pb::util::JsonStringToMessage(pb::StringPiece(text.GetString(), text.GetSize()),
                                     b.message.get())
           .ok() ||
      b.message->GetReflection()->FieldSize(*b.message, built->message_type(0)->field(0)) !=
          static_cast<int>(b.values.size())) {
    return false;
  }
  if (canonical) {
    b.canonical.Parse(CanonicalJson(*b.message).c_str());
    if (b.canonical.HasParseError() || !b.canonical.IsObject() || !b.canonical.HasMember("items") ||
        !b.canonical["items"].IsArray() || b.canonical["items"].Size() != b.values.size()) {
      return false;
    }
  }
  return true;
}

}  // namespace boxsim
