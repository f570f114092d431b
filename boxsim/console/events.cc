// GET /api/events: a box's server-sent events, each open stream fed by the
// box's state as it changes.

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <httplib.h>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "boxsim/base/sync.h"
#include "boxsim/box/boxes.h"
#include "boxsim/box/emulator.h"
#include "boxsim/box/state.h"
#include "boxsim/console/console_impl.h"
#include "boxsim/console/json_writers.h"

namespace boxsim {
namespace {

// How long an idle event stream waits before it sends a comment, so that a
// closed page is noticed and proxies keep the stream open.
constexpr auto kKeepAlive = std::chrono::seconds(15);

// The events one event stream may have waiting for a reader that does not
// keep up (a state, which stands for all before it, is always sent whole).
// Past it the stream is ended; a page's EventSource then connects again and
// starts from a fresh state.
constexpr size_t kMaxPending = 4 << 20;

// One server-sent event; `json` is one line.
std::string EventText(absl::string_view name, absl::string_view json) {
  return absl::StrCat("event: ", name, "\ndata: ", json, "\n\n");
}

std::string EventText(const BoxState::Event& e, Emulator& box) {
  rapidjson::StringBuffer buf;
  Writer w(buf);
  const char* name = "";
  switch (e.kind) {
    case BoxState::Event::Kind::kDevice:
      name = "device";
      WriteDevice(w, e.device);
      break;
    case BoxState::Event::Kind::kDeviceRemoved:
      name = "device-removed";
      WriteDevice(w, e.device);
      break;
    case BoxState::Event::Kind::kDelivery:
      name = "notification";
      WriteDelivery(w, e.delivery);
      break;
    case BoxState::Event::Kind::kCall:
      name = "call";
      WriteCall(w, e.call);
      break;
    case BoxState::Event::Kind::kState:
      return EventText("state", StateJson(*e.state, box));
    case BoxState::Event::Kind::kOutage:
      name = "outage";
      WriteOutage(w, e.outage);
      break;
  }
  return EventText(name, buf.GetString());
}

}  // namespace

void EventStream::PushState(std::string text) {
  {
    MutexLock lock(&mu_);
    if (!closed_) pending_ = std::move(text);
    backlog_ = 0;
  }
  changed_.SignalAll();
}

void EventStream::Push(const std::string& text) {
  {
    MutexLock lock(&mu_);
    if (backlog_ + text.size() > kMaxPending) {
      closed_ = true;  // too slow a reader: it starts again from a state
      pending_.clear();
    } else if (!closed_) {
      pending_ += text;
      backlog_ += text.size();
    }
  }
  changed_.SignalAll();
}

void EventStream::Close() {
  MutexLock lock(&mu_);
  closed_ = true;
  changed_.SignalAll();
}

bool EventStream::SendNext(httplib::DataSink& sink) {
  std::string text;
  {
    // Wakes every second to notice a page that went away, so that its
    // place among the streams is free again soon.
    MutexLock lock(&mu_);
    const auto keep_alive = std::chrono::steady_clock::now() + kKeepAlive;
    while (!closed_ && pending_.empty() && std::chrono::steady_clock::now() < keep_alive) {
      changed_.WaitFor(&mu_, std::chrono::seconds(1));
      if (pending_.empty() && !sink.is_writable()) return false;
    }
    if (closed_) {
      sink.done();
      return true;
    }
    text = pending_.empty() ? ": keep-alive\n\n" : std::move(pending_);
    pending_.clear();
    backlog_ = 0;
  }
  return sink.write(text.data(), text.size());
}

void Console::Impl::AddStream(std::shared_ptr<EventStream> stream) {
  MutexLock lock(&mu_);
  streams_.insert(std::move(stream));
}

void Console::Impl::RemoveStream(const std::shared_ptr<EventStream>& stream) {
  MutexLock lock(&mu_);
  streams_.erase(stream);
}

void Console::Impl::EndStreams(const Box* box) {
  MutexLock lock(&mu_);
  for (const auto& stream : streams_) {
    if (stream->box == box) stream->Close();
  }
}

void Console::Impl::CloseStreams() {
  for (const auto& stream : streams_) stream->Close();
}

void GetEvents(Console::Impl& console, Emulator*, const httplib::Request& req,
               httplib::Response& res) {
  absl::StatusOr<std::shared_ptr<Box>> of = console.BoxOf(req);
  if (!of.ok()) return Refuse(res, 404, of.status().message());
  Emulator* box = &(*of)->emulator();
  auto stream = std::make_shared<EventStream>(of->get());
  if (!console.Hold()) {
    return Refuse(res, 503, absl::StrCat("too many open event streams and waits (at most ",
                                         kMaxStreams, "): close a page of the console and try "
                                         "again"));
  }
  console.AddStream(stream);
  // The box stays, and stays in use, as long as the stream is open.
  std::shared_ptr<void> use = (*of)->InUse();
  int id = box->state().Subscribe(
      [stream, box](const BoxState::Event& e) {
        if (e.kind == BoxState::Event::Kind::kState) {
          stream->PushState(EventText(e, *box));
        } else {
          stream->Push(EventText(e, *box));
        }
      },
      [stream, box](const BoxState::Snapshot& s) {
        stream->PushState(EventText("state", StateJson(s, *box)));
      });
  res.set_header("Cache-Control", "no-store");
  res.set_chunked_content_provider(
      "text/event-stream",
      [stream](size_t, httplib::DataSink& sink) { return stream->SendNext(sink); },
      [&console, of = *of, use, stream, id](bool) {
        of->emulator().state().Unsubscribe(id);
        console.RemoveStream(stream);
        console.Release();
      });
}

}  // namespace boxsim
