// End-to-end tests: the real zozurid-notify binary against a fake box.
//
// Each test gets a fresh PKI with the credential files under
// /vuzuzi/run/certs and a fake API gateway on /vuzuzi/run/sys/raz-apis.socket,
// all inside this process's private tmpfs at /vuzuzi.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boxsim/boxsim.h"
#include "harness.h"

namespace {

constexpr char kBinary[] = ZOZURID_NOTIFY_BIN;
using e2e::kCerts;
using e2e::kRun;
using e2e::kSocket;

// One listed device: what the gateway reports and what the summary should
// show for it.  Texts are inserted into the expected JSON as they are, so
// they must need no escaping.
struct Dev {
  std::string id = "";
  std::string url = "";
  bool online = true;
  std::string host = "";  // expected "deviceApiHost"
  std::string name = "";
  std::string remark = "";
  std::string model = "";
  bool mobile = false;
  bool tv = false;

  // The gateway reports only the url. host is left out here because it is the value the program
  // must work out from that url, so a test states it by hand and it shows up in Json() alone.
  boxsim::EndDevice Proto() const {
    boxsim::EndDevice d = boxsim::MakeEndDevice(id, url, online, name);
    d.set_remark_name(remark);
    d.set_model(model);
    d.set_is_mobile(mobile);
    d.set_is_tv(tv);
    return d;
  }

  // Fields come in a fixed order because the tests compare whole output lines as text. Empty name,
  // remark, model and host are left out, while the id and the three flags are written even at
  // their defaults: Dev{.id = "a"} gives
  // {"uniqueDeviceId":"a","isOnline":true,"isMobile":false,"isTv":false}.
  std::string Json() const {
    std::string s = "{\"uniqueDeviceId\":\"" + id + "\"";
    if (!name.empty()) s += ",\"name\":\"" + name + "\"";
    if (!remark.empty()) s += ",\"remarkName\":\"" + remark + "\"";
    if (!model.empty()) s += ",\"model\":\"" + model + "\"";
    if (!host.empty()) s += ",\"deviceApiHost\":\"" + host + "\"";
    auto b = [](bool v) { return v ? "true" : "false"; };
    return s + ",\"isOnline\":" + b(online) + ",\"isMobile\":" + b(mobile) +
           ",\"isTv\":" + b(tv) + "}";
  }
};

// The items must already be JSON. An empty list becomes null and not [], which is the form
// expected when no device is listed or no target is chosen.
std::string List(const std::vector<std::string>& items) {
  if (items.empty()) return "null";
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) s += (i ? "," : "") + items[i];
  return s + "]";
}

// The expected summary line.  A failed target's error text is "*"; compare
// with the output after TakeErrors.
std::string Summary(const std::string& uid_json, const std::string& requested_json,
                    const std::vector<Dev>& devices,
                    const std::vector<std::pair<Dev, bool>>& targets) {
  std::vector<std::string> devs, tgts;
  int ok = 0;
  for (const Dev& d : devices) devs.push_back(d.Json());
  for (const auto& [d, delivered] : targets) {
    // A bool adds 1 or 0, so ok can't exceed the number of targets and the subtraction below can't
    // wrap. Three targets with one failure give successCount 2 and failureCount 3 - 2 = 1.
    ok += delivered;
    tgts.push_back("{\"device\":" + d.Json() +
                   (delivered ? ",\"ok\":true}" : ",\"ok\":false,\"error\":\"*\"}"));
  }
  // Both texts go in as they are, so the caller passes them already escaped. An empty
  // requested_json drops the key altogether, which is how a request without a device id is
  // expected to look.
  std::string s = "{\"uid\":\"" + uid_json + "\"";
  if (!requested_json.empty()) s += ",\"requestedDeviceId\":\"" + requested_json + "\"";
  return s + ",\"devices\":" + List(devs) + ",\"targets\":" + List(tgts) +
         ",\"successCount\":" + std::to_string(ok) +
         ",\"failureCount\":" + std::to_string(targets.size() - ok) + "}\n";
}

using e2e::OneLineStartingWith;
using e2e::StartsWith;
using e2e::TakeErrors;

// Prefixes the command puts before its own per-device errors.
const char* const kCommandPrefixes[] = {
    "parse device api url", "device api url has no host", "build device tls credentials",
    "dial device api", "request device auth token"};

// A test starts devices, lists them at the gateway and then runs the program through Notify.
// Devices come first because their url needs the address they listen on. Starting a device does
// not list it: a test must also call SetDevices or AddDevice on the gateway.
class NotifyE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // GTEST_SKIP returns from SetUp, so ResetBox is not reached and gateway_ and pki_ stay empty.
    // GoogleTest then leaves out the test body, which would otherwise dereference them.
    if (!e2e::BoxReady(&why)) GTEST_SKIP() << "needs a private /vuzuzi: " << why;
    ResetBox({});
  }

  // A fresh box: new PKI and credential files, a new gateway, no devices.
  void ResetBox(const boxsim::AppCertOptions& app) {
    // The old servers are destroyed before StartBox sets up new ones. Pointers handed out earlier
    // by StartDevice dangle from here on, so a test that calls this must do so before it starts
    // its devices.
    devices_.clear();
    gateway_.reset();
    absl::Status box = e2e::StartBox(app, pki_, gateway_);
    ASSERT_TRUE(box.ok()) << box;
  }

  // The result is owned by devices_ and stays valid until that vector is cleared. Starting more
  // devices moves only the unique_ptrs, not the devices, so earlier pointers survive. A failed
  // start is recorded as a test failure and returns null, so callers assert on the pointer before
  // they use it.
  boxsim::FakeDevice* StartDevice(boxsim::DeviceFaults faults = {},
                                  const boxsim::CertKey* server_cert = nullptr,
                                  const std::string& host = "127.0.0.1") {
    boxsim::DeviceOptions opts = boxsim::DeviceOptions::For(*pki_);
    opts.listen_host = host;
    // Replaces just the certificate and key that the device presents. The other options still come
    // from the box's PKI.
    if (server_cert != nullptr) {
      opts.server_cert_pem = server_cert->cert_pem;
      opts.server_key_pem = server_cert->key_pem;
    }
    auto dev = boxsim::FakeDevice::Start(opts, std::move(faults));
    if (!dev.ok() && host != "127.0.0.1") return StartDevice(faults, server_cert);
    EXPECT_TRUE(dev.ok()) << dev.status();
    if (!dev.ok()) return nullptr;
    devices_.push_back(*std::move(dev));
    return devices_.back().get();
  }

  e2e::RunResult Notify(const std::string& input,
                        const std::map<std::string, std::string>& env = {}) {
    return e2e::RunCommand(kBinary, input, env);
  }

  // Members are destroyed in reverse order: first the devices, then the gateway, and the PKI last.
  std::optional<boxsim::Pki> pki_;
  std::unique_ptr<boxsim::FakeGateway> gateway_;
  std::vector<std::unique_ptr<boxsim::FakeDevice>> devices_;
};

// Covers the whole path for an online phone beside an offline TV. The TV must appear under devices
// but not under targets, so one delivery makes the run a full success.
TEST_F(NotifyE2E, NotifiesOnlineDeviceOverTwoConnections) {
  boxsim::FakeDevice* phone = StartDevice();
  ASSERT_NE(phone, nullptr);
  // The url carries a path, a query and a fragment, while the expected host is the bare address
  // and port.
  Dev p{.id = "phone-1",
        .url = "https://" + phone->address() + "/api/v1?x=1#f",
        .host = phone->address(),
        .remark = "Mine",
        .model = "P1",
        .mobile = true};
  Dev tv{.id = "tv-1", .url = "https://127.0.0.1:9", .online = false,
         .host = "127.0.0.1:9", .tv = true};
  boxsim::EndDevice phone_proto = p.Proto();
  // Set on the message only and not on p, because Json() does no escaping and this name needs it.
  // The escaped form is spliced into the expected text further down.
  phone_proto.set_name("Alice's <Phone> & \"co\"");
  gateway_->SetDevices(" alice ", {phone_proto, tv.Proto()});

  // Inside the raw string \n is a JSON escape, so the device must receive a real line feed. The
  // spaces around the uid must reach the gateway untouched, as the check on listed_uids shows.
  e2e::RunResult r = Notify(
      R"({"uid":" alice ","title":"Hi <there>","body":"Line 1\nLine 2 & more",)"
      R"("deeplinkUrl":"zirozozad://msg/7","messageRef":7,"zirozozadUserRef":-1})");

  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.err, "");
  // The name exercises the writer's escaping; the rest is built from Dev.
  std::string phone_json = p.Json();
  // p has no name, so its JSON lacks the key. It is inserted just before remarkName, where Json()
  // would have put it. This relies on p.remark being set: otherwise find returns npos and insert
  // throws.
  phone_json.insert(phone_json.find(",\"remarkName\""),
                    R"(,"name":"Alice's \u003cPhone\u003e \u0026 \"co\"")");
  EXPECT_EQ(r.out, "{\"uid\":\" alice \",\"devices\":[" + phone_json + "," + tv.Json() +
                       "],\"targets\":[{\"device\":" + phone_json +
                       ",\"ok\":true}],\"successCount\":1,\"failureCount\":0}\n");
  EXPECT_EQ(gateway_->listed_uids(), std::vector<std::string>{" alice "});

  auto seen = phone->notifications();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].title, "Hi <there>");
  EXPECT_EQ(seen[0].body, "Line 1\nLine 2 & more");
  EXPECT_TRUE(seen[0].has_deeplink);
  EXPECT_EQ(seen[0].deeplink, "zirozozad://msg/7");
  EXPECT_EQ(phone->token_calls(), 1);
  // The token was obtained on one connection and presented on another.
  EXPECT_NE(seen[0].token_peer, seen[0].notify_peer);
}

struct KeyCase {
  const char* name;
  boxsim::KeyType type;
  boxsim::KeyFormat format;
  std::vector<std::string> serials;
};

// GoogleTest calls this to show the parameter in its messages; without it the struct would be
// printed as raw bytes. It is found by argument-dependent lookup, so it must stay in the namespace
// of KeyCase.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class AppKeyE2E : public NotifyE2E, public ::testing::WithParamInterface<KeyCase> {};

// The key file serves both the TLS client certificate and the token
// signature, so each accepted form must carry the whole flow.
TEST_P(AppKeyE2E, Notifies) {
  const KeyCase& c = GetParam();
  boxsim::AppCertOptions app;
  app.key_type = c.type;
  app.key_format = c.format;
  app.serial_numbers = c.serials;
  // SetUp has already made a box with default options. It is replaced before StartDevice, since
  // the reset destroys running devices and a new device takes its options from the new pki_.
  ResetBox(app);
  boxsim::FakeDevice* dev = StartDevice();
  ASSERT_NE(dev, nullptr);
  gateway_->SetDevices("u", {boxsim::MakeEndDevice("d", "https://" + dev->address(), true)});

  e2e::RunResult r = Notify(R"({"uid":"u"})");

  // The program's output shows just the client's side of a failure, so the device's own reasons
  // for refusing are added to the message.
  EXPECT_EQ(r.exit_code, 0) << r.Describe() << "\ndevice refusals: "
                            << ::testing::PrintToString(dev->refusals());
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(dev->notifications().size(), 1u);
}

// The name of each case becomes part of the test name, so it must be unique and made of letters
// and digits. In the last case the literal is split before "d" and "9" because a hex escape
// swallows the hex digits after it: \xb6d would be read as one escape.
INSTANTIATE_TEST_SUITE_P(
    KeyForms, AppKeyE2E,
    ::testing::Values(
        KeyCase{"RsaPkcs8", boxsim::KeyType::kRsa2048, boxsim::KeyFormat::kPkcs8, {"APP-RSA-8"}},
        KeyCase{"RsaPkcs1", boxsim::KeyType::kRsa2048, boxsim::KeyFormat::kPkcs1, {"APP-RSA-1"}},
        KeyCase{"NoSerialNumberRsa", boxsim::KeyType::kRsa2048, boxsim::KeyFormat::kPkcs1, {}},
        KeyCase{"NoSerialNumberEd25519", boxsim::KeyType::kEd25519, boxsim::KeyFormat::kPkcs8,
                {}},
        KeyCase{"LastOfTwoSerialNumbers", boxsim::KeyType::kEd25519,
                boxsim::KeyFormat::kPkcs8, {"FIRST-1", "LAST-2"}},
        KeyCase{"Utf8SerialNumber", boxsim::KeyType::kEd25519, boxsim::KeyFormat::kPkcs8,
                {"Zir\xc3\xb6z\xc3\xb6" "d-\xe2\x84\x96" "9"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The failing device sits between two working ones, so the delivery to the third shows that the
// loop over targets goes on after an error. One success is enough for exit code 0 and an empty
// error stream.
TEST_F(NotifyE2E, OneRefusedTargetDoesNotStopTheOthers) {
  boxsim::FakeDevice* a = StartDevice();
  boxsim::DeviceFaults busy;
  // This fault hits the second step: the device still grants a token and then refuses the
  // notification itself.
  busy.refuse_notify = absl::FailedPreconditionError("screen is locked");
  boxsim::FakeDevice* b = StartDevice(busy);
  // Asks for the IPv6 loopback address, so that the host in a url is not limited to the IPv4 form.
  boxsim::FakeDevice* c = StartDevice({}, nullptr, "::1");
  ASSERT_TRUE(a && b && c);
  // Each url is written differently: user info and a slash, the dapi scheme, and grpcs with a path
  // and query. The expected host is the bare address in all three.
  std::vector<Dev> devs = {
      {.id = "a", .url = "https://someone@" + a->address() + "/", .host = a->address()},
      {.id = "b", .url = "dapi://" + b->address(), .host = b->address()},
      {.id = "c", .url = "grpcs://" + c->address() + "/x?y", .host = c->address()}};
  // The order matters: the summary is expected to show devices and targets in the order in which
  // the gateway lists them.
  for (const Dev& d : devs) gateway_->AddDevice("u", d.Proto());

  e2e::RunResult r = Notify(R"({"uid":"u"})");

  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.err, "");
  std::string out = r.out;
  // Error texts can hold details that vary between runs, so they are taken out of a copy of the
  // output and checked on their own. The rest can then be compared exactly.
  std::vector<std::string> errors = TakeErrors(&out);
  EXPECT_EQ(out, Summary("u", "", devs, {{devs[0], true}, {devs[1], false}, {devs[2], true}}));
  ASSERT_EQ(errors.size(), 1u);
  // The device's status text, without a prefix of the command.
  EXPECT_NE(errors[0].find("screen is locked"), std::string::npos) << errors[0];
  for (const char* prefix : kCommandPrefixes) EXPECT_FALSE(StartsWith(errors[0], prefix));
  EXPECT_EQ(a->notifications().size(), 1u);
  EXPECT_EQ(c->notifications().size(), 1u);
}

// The two devices fail at different steps, a when asked for a token and b when asked to notify.
// With no delivery at all the exit code is 1, yet the full summary is still printed.
TEST_F(NotifyE2E, NoTargetNotified) {
  boxsim::DeviceFaults unpaired;
  unpaired.refuse_token = absl::PermissionDeniedError("app is not paired");
  boxsim::FakeDevice* a = StartDevice(unpaired);
  boxsim::DeviceFaults down;
  down.refuse_notify = absl::UnavailableError("notification service down");
  boxsim::FakeDevice* b = StartDevice(down);
  ASSERT_TRUE(a && b);
  std::vector<Dev> devs = {{.id = "a", .url = "https://" + a->address(), .host = a->address()},
                           {.id = "b", .url = "https://" + b->address(), .host = b->address()}};
  for (const Dev& d : devs) gateway_->AddDevice("u", d.Proto());

  e2e::RunResult r = Notify(R"({"uid":"u"})");

  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.err, "notification was not delivered to any device\n");
  std::string out = r.out;
  std::vector<std::string> errors = TakeErrors(&out);
  EXPECT_EQ(out, Summary("u", "", devs, {{devs[0], false}, {devs[1], false}}));
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(StartsWith(errors[0], "request device auth token: ")) << errors[0];
  EXPECT_NE(errors[0].find("app is not paired"), std::string::npos) << errors[0];
  // Without a token the program must not go on to the notify call.
  EXPECT_EQ(a->notify_calls(), 0);
  EXPECT_NE(errors[1].find("notification service down"), std::string::npos) << errors[1];
}

// A failed listing still yields a summary line: it repeats the request, has null for both lists
// and zero for both counts. The cause goes to the error stream.
TEST_F(NotifyE2E, ListingFails) {
  gateway_->FailListing(absl::InternalError("device table unavailable"));

  e2e::RunResult r = Notify(R"({"uid":"u","deviceId":"d1"})");

  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.out,
            R"({"uid":"u","requestedDeviceId":"d1","devices":null,"targets":null,)"
            R"("successCount":0,"failureCount":0})"
            "\n");
  EXPECT_TRUE(OneLineStartingWith(r.err, "list devices: ")) << r.err;
  EXPECT_NE(r.err.find("device table unavailable"), std::string::npos) << r.err;
}

TEST_F(NotifyE2E, NoTargetFound) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<Dev> listed;
    std::string uid_json, requested_json;
    std::string err;
  };
  // It has an address but is offline, so it is passed over unless it is requested by id.
  const Dev offline{.id = "a", .url = "https://127.0.0.1:7", .online = false,
                    .host = "127.0.0.1:7"};
  // A url of white space counts as no address, even for an online device or a requested one. host
  // stays empty, so the summary shows no deviceApiHost.
  const Dev blank_url{.id = "b", .url = " \t", .online = true};
  const Case cases[] = {
      {"nothing listed", R"({"uid":"q\"u\\"})", {}, R"(q\"u\\)", "",
       "no online devices found for uid \"q\\\"u\\\\\"\n"},
      {"offline or without address", R"({"uid":"u"})", {offline, blank_url}, "u", "",
       "no online devices found for uid \"u\"\n"},
      {"id differs in case", R"({"uid":"u","deviceId":"A"})", {offline}, "u", "A",
       "no device found for uid \"u\" and device \"A\"\n"},
      {"requested device has no address", R"({"uid":"u","deviceId":"b"})", {blank_url},
       "u", "b", "no device found for uid \"u\" and device \"b\"\n"},
      {"white-space id is a request", R"({"uid":"u","deviceId":" "})", {offline}, "u", " ",
       "no device found for uid \"u\" and device \" \"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<boxsim::EndDevice> protos;
    for (const Dev& d : c.listed) protos.push_back(d.Proto());
    // uid_json is the escaped form, which equals the real uid only for "u". The other case needs
    // its decoded text spelled out here.
    gateway_->SetDevices(c.uid_json == "u" ? "u" : "q\"u\\", protos);

    e2e::RunResult r = Notify(c.input);

    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    // Devices that were listed but not chosen still appear in the summary, with targets as null.
    EXPECT_EQ(r.out, Summary(c.uid_json, c.requested_json, c.listed, {}));
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(NotifyE2E, RequestedDeviceIsNotifiedEvenOfflineAndOncePerListing) {
  boxsim::FakeDevice* other = StartDevice();
  boxsim::FakeDevice* wanted = StartDevice();
  ASSERT_TRUE(other && wanted);
  Dev o{.id = "other", .url = "https://" + other->address(), .host = other->address()};
  Dev w{.id = "wanted", .url = "https://" + wanted->address(), .online = false,
        .host = wanted->address()};
  // Listed twice: both copies are targets, each with its own token.
  gateway_->SetDevices("u", {o.Proto(), w.Proto(), w.Proto()});

  e2e::RunResult r = Notify(R"({"uid":"u","deviceId":"wanted"})");

  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.out, Summary("u", "wanted", {o, w, w}, {{w, true}, {w, true}}));
  // The other device is online, yet naming a device limits the run to the matching entries, so it
  // isn't even asked for a token.
  EXPECT_EQ(other->token_calls(), 0);
  auto grants = wanted->grants();
  ASSERT_EQ(grants.size(), 2u);
  EXPECT_NE(grants[0].token, grants[1].token);
  EXPECT_EQ(wanted->notifications().size(), 2u);
}

TEST_F(NotifyE2E, GatewayAddressFromEnvironment) {
  // Gives the Unix socket gateway a recognizable failure. Success in the first run then proves
  // that the TCP gateway was used, and this text in the second run proves the return to the
  // socket.
  gateway_->FailListing(absl::UnavailableError("unix socket gateway was used"));
  boxsim::GatewayOptions plain;
  plain.plain_tcp = true;
  auto tcp = boxsim::FakeGateway::Start(plain);
  ASSERT_TRUE(tcp.ok()) << tcp.status();
  boxsim::FakeDevice* dev = StartDevice();
  ASSERT_NE(dev, nullptr);
  (*tcp)->SetDevices("u", {boxsim::MakeEndDevice("d", "https://" + dev->address(), true)});

  e2e::RunResult r = Notify(R"({"uid":"u"})",
                            {{"VUZUZI_API_GATEWAY_ADDRESS", (*tcp)->tcp_address()}});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ((*tcp)->listed_uids(), std::vector<std::string>{"u"});
  EXPECT_EQ(dev->notifications().size(), 1u);

  // Set but empty: the Unix socket is used.
  r = Notify(R"({"uid":"u"})", {{"VUZUZI_API_GATEWAY_ADDRESS", ""}});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_NE(r.err.find("unix socket gateway was used"), std::string::npos) << r.Describe();
}

TEST_F(NotifyE2E, MissingCredentialsFailBeforeAnyListing) {
  // Removed once the box is up, so the gateway keeps running and the program alone lacks the file.
  std::filesystem::remove(std::string(kCerts) + "/app.crt");

  e2e::RunResult r = Notify(R"({"uid":"u"})");

  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(OneLineStartingWith(r.err, "create raz api gateway: ")) << r.err;
  // Well below the 12 s run deadline: a missing file must end the run at once and not be retried
  // like an unreachable gateway.
  EXPECT_LT(r.seconds, 5);
  EXPECT_TRUE(gateway_->listed_uids().empty());
}

TEST_F(NotifyE2E, TokenTextIsPresentedAsIssued) {
  struct Case {
    const char* name;
    std::string token;
    bool deliverable;  // false: gRPC cannot carry it in metadata
  };
  // The space and the tilde in the second token are the two ends of printable ASCII, 0x20 and
  // 0x7E. The line feed lies below that range and the bytes of the last token above it. An empty
  // token is valid too.
  const Case cases[] = {
      {"empty", "", true},
      {"printable", "tok en/+=~", true},
      {"line feed", "tok\nen", false},
      {"non-ASCII", "t\xc3\xb6k", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the devices of the previous case, since a device gets its faults when it starts. The
    // gateway and the PKI are kept.
    devices_.clear();
    boxsim::DeviceFaults odd;
    odd.token_text = c.token;
    odd.omit_deadline = true;
    boxsim::FakeDevice* first = StartDevice(odd);
    // A device without faults gives each case one delivery, so the exit code stays 0 whatever
    // becomes of the first.
    boxsim::FakeDevice* second = StartDevice();
    ASSERT_TRUE(first && second);
    gateway_->SetDevices("u", {boxsim::MakeEndDevice("1", "https://" + first->address(), true),
                               boxsim::MakeEndDevice("2", "https://" + second->address(), true)});

    e2e::RunResult r = Notify(R"({"uid":"u"})");

    // One bad device never takes the run down with it.
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(second->notifications().size(), 1u);
    auto seen = first->notifications();
    if (c.deliverable) {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].token, c.token);
    } else {
      EXPECT_TRUE(seen.empty());
      std::string out = r.out;
      std::vector<std::string> errors = TakeErrors(&out);
      ASSERT_EQ(errors.size(), 1u) << r.out;
      EXPECT_EQ(errors[0],
                "invalid device auth token: only printable ASCII can be sent as call metadata");
      EXPECT_NE(out.find(R"("ok":false,"error":"*")"), std::string::npos);
    }
  }
}

TEST_F(NotifyE2E, NotificationContent) {
  boxsim::FakeDevice* dev = StartDevice();
  ASSERT_NE(dev, nullptr);
  gateway_->SetDevices("u", {boxsim::MakeEndDevice("d", "https://" + dev->address(), true)});
  const std::string kTitle = "Zirozozad notification";
  const std::string kBody = "You have a new Zirozozad notification.";
  struct Case {
    std::string input;
    std::string title, body;
    std::optional<std::string> deeplink;
  };
  // An absent, null or blank title or body gets the default text, and U+00A0 and U+3000 count as
  // blank. Other text keeps its outer spaces. An empty deeplink counts as none, but two spaces are
  // passed on. Keys match in any letter case, the last title wins, and a null uid leaves the
  // earlier one in place.
  const Case cases[] = {
      {R"({"uid":"u"})", kTitle, kBody, std::nullopt},
      {R"({"UID":"u","Title":" \t","body":"\u00a0\u3000","deeplinkUrl":""})", kTitle, kBody,
       std::nullopt},
      {R"({"uid":"u","title":" Hi ","body":"b","deeplinkUrl":"  "})", " Hi ", "b", "  "},
      {R"({"uid":"u","uid":null,"title":"t1","Title":"t2","other":[1,{"x":null}],)"
       R"("messageRef":-9223372036854775808,"body":null})",
       "t2", kBody, std::nullopt},
      // A title cut inside an emoji by its producer, and a lone low
      // surrogate: one U+FFFD each, under an ignored key too.
      {R"({"uid":"u","title":"Party \ud83d","x":"\ud83d","body":"carol\udc00"})",
       "Party \xEF\xBF\xBD", "carol\xEF\xBF\xBD", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // One device serves all the cases and its list keeps growing, so each run is checked as
    // exactly one more entry.
    size_t before = dev->notifications().size();

    e2e::RunResult r = Notify(c.input);

    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    auto seen = dev->notifications();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().title, c.title);
    EXPECT_EQ(seen.back().body, c.body);
    EXPECT_EQ(seen.back().has_deeplink, c.deeplink.has_value());
    EXPECT_EQ(seen.back().deeplink, c.deeplink.value_or(""));
  }
  // One listing per case, so the 5 must change along with the table.
  EXPECT_EQ(gateway_->listed_uids(), std::vector<std::string>(5, "u"));
}

// The two cases below wait out the 12 s run deadline.

TEST_F(NotifyE2E, UnreachableGatewayEndsAtTheDeadline) {
  // Stops the server and then removes the socket path, so there is nothing left to connect to.
  gateway_->Shutdown();
  std::filesystem::remove(kSocket);

  e2e::RunResult r = Notify(R"({"uid":"u"})");

  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(OneLineStartingWith(r.err, "create raz api gateway: ")) << r.err;
  // The lower bound shows that the program keeps trying until the 12 s deadline, and the upper one
  // that it stops there. The margins leave room for timing differences.
  EXPECT_GT(r.seconds, 10.5);
  EXPECT_LT(r.seconds, 15);
}

TEST_F(NotifyE2E, DeviceOutsideTheBoxPkiIsNeverTrusted) {
  // The device presents a certificate from outside the box's PKI, so the connection must fail
  // before any request is sent. That is why the error names the dial step and the device counts no
  // token calls.
  boxsim::FakeDevice* rogue = StartDevice({}, &pki_->device_foreign);
  ASSERT_NE(rogue, nullptr);
  Dev d{.id = "rogue", .url = "https://" + rogue->address(), .host = rogue->address()};
  gateway_->SetDevices("u", {d.Proto()});

  e2e::RunResult r = Notify(R"({"uid":"u"})");

  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.err, "notification was not delivered to any device\n");
  std::string out = r.out;
  std::vector<std::string> errors = TakeErrors(&out);
  EXPECT_EQ(out, Summary("u", "", {d}, {{d, false}}));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(StartsWith(errors[0], "dial device api for auth: ")) << errors[0];
  EXPECT_EQ(rogue->token_calls(), 0);
  EXPECT_GT(r.seconds, 10.5);
  EXPECT_LT(r.seconds, 15);
}

// Requests rejected before any network work; no box is needed.
TEST(NotifyInput, RejectedRequests) {
  struct Case {
    std::string input;
    std::string err;  // exact, or a prefix when it ends in ": "
  };
  // null and a blank uid decode well and fail only the check for a uid. The others fail in
  // decoding: text after the object, a byte order mark, a wrong type, or a number not written as
  // an integer, such as 1e3. 9223372036854775808 is one more than a signed 64-bit integer can
  // hold.
  const Case cases[] = {
      {"", "decode payload: "},
      {"null", "uid is required\n"},
      {" \n{\"uid\":\" \\t\\u3000\"}\r\n", "uid is required\n"},
      {R"({"uid":"u","uid":null})" "x", "decode payload: "},
      {R"({"uid":"u"}{})", "decode payload: "},
      {"\xEF\xBB\xBF{\"uid\":\"u\"}", "decode payload: "},
      {R"(["u"])", "decode payload: "},
      {R"({"uid":7})", "decode payload: "},
      {R"({"uid":"u","title":true})", "decode payload: "},
      {R"({"uid":"u","messageRef":7.5})", "decode payload: "},
      {R"({"uid":"u","messageRef":1e3})", "decode payload: "},
      {R"({"uid":"u","zirozozadUserRef":9223372036854775808})", "decode payload: "},
      {R"({"uid":"u","messageRef":"7"})", "decode payload: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    e2e::RunResult r = e2e::RunCommand(kBinary, c.input);
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_EQ(r.out, "");
    // The last character picks the kind of comparison, so err must not be empty in any case.
    if (c.err.back() == '\n') {
      EXPECT_EQ(r.err, c.err);
    } else {
      EXPECT_TRUE(OneLineStartingWith(r.err, c.err)) << r.err;
    }
    EXPECT_LT(r.seconds, 5);
  }
}

}  // namespace
