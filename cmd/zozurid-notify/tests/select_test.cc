/*
 * Checks how device addresses are reduced to hosts, how a device is described and which listed
 * devices become targets. Most selection tests go through a fixture whose gateway holds a mock
 * stub: a test hands over a device list, the mock returns it as the listing, and the chosen ids
 * are read back through the target indices. The last test uses a fake gateway over a real
 * connection instead, because it must see whether a request arrives at all.
 */
#include "select.h"

#include <chrono>

#include "boxsim/box/gateway.h"
#include "common/end_device_mock.grpc.pb.h"
#include "gmock/gmock.h"
#include "grpcpp/create_channel.h"
#include "gtest/gtest.h"

namespace zozurid::notify {
namespace {

using ::cloud::zozurid::apis::common::ListEndDeviceReply;
using ::cloud::zozurid::apis::common::ListEndDeviceRequest;
using ::cloud::zozurid::apis::common::MockEndDeviceServiceStub;
using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SaveArg;
using ::testing::SetArgPointee;

TEST(DeviceAPIHost, Cases) {
  const struct {
    const char* url;
    // An empty string and nullptr differ here: the first is an address that parses but has no
    // host, the second one that must give an error.
    const char* host;  // nullptr: the address does not parse
  } cases[] = {
      {"https://10.0.0.2:5000/path?q=1#f", "10.0.0.2:5000"},
      {"grpc://device.local:443", "device.local:443"},
      {"anything://host", "host"},
      {"https://[fe80::1]:5000/x", "[fe80::1]:5000"},
      {"https://[::1]", "[::1]"},
      {"https://user:pw@host:7/", "host:7"},
      {"//host:9", "host:9"},
      {"host.example:5000", ""},  // the name is taken as the scheme
      {"scheme:/path", ""},
      {"plainhost", ""},
      {"https:///path", ""},
      {"10.0.0.2:5000", nullptr},
      {"http://a b/", nullptr},
      {" https://host:1", nullptr},
      {"https://h\xC3\xA9:1", nullptr},
  };
  for (const auto& c : cases) {
    absl::StatusOr<std::string> got = DeviceAPIHost(c.url);
    if (c.host == nullptr) {
      // The streamed message is evaluated only when the check fails, which is when got holds a
      // value, so reading *got here is valid.
      EXPECT_FALSE(got.ok()) << c.url << " gave " << *got;
    } else {
      ASSERT_TRUE(got.ok()) << c.url << ": " << got.status();
      EXPECT_EQ(*got, c.host) << c.url;
    }
  }
}

TEST(DescribeDevice, CopiesFieldsAndHost) {
  EndDevice d;
  d.set_unique_deivce_id("id");
  d.set_name("n");
  d.set_remark_name("r");
  d.set_model("m");
  d.set_device_api_url("https://h:1/x");
  d.set_is_online(true);
  d.set_is_tv(true);
  DeviceInfo info = describeDevice(&d);
  EXPECT_EQ(info.UniqueDeviceID, "id");
  EXPECT_EQ(info.Name, "n");
  EXPECT_EQ(info.RemarkName, "r");
  EXPECT_EQ(info.Model, "m");
  EXPECT_EQ(info.DeviceAPIHost, "h:1");
  EXPECT_TRUE(info.IsOnline);
  // Never set above, so this shows that an unset flag stays false and is not mixed up with the two
  // that are set.
  EXPECT_FALSE(info.IsMobile);
  EXPECT_TRUE(info.IsTV);

  // The same address makes DeviceAPIHost fail; describeDevice has no error to return and leaves
  // the host empty.
  d.set_device_api_url("10.0.0.2:5000");
  EXPECT_EQ(describeDevice(&d).DeviceAPIHost, "");
  DeviceInfo none = describeDevice(nullptr);
  EXPECT_EQ(none.UniqueDeviceID, "");
  EXPECT_FALSE(none.IsOnline);
}

class FindTargets : public ::testing::Test {
 protected:
  FindTargets()
      : gateway_("localhost:1", grpc::InsecureChannelCredentials(), sdk::DialOption{}) {
    // The raw pointer is taken before the move, since the tests still need it to set expectations
    // once the gateway holds the mock. It is valid only as long as gateway_.Devices keeps that
    // stub.
    auto mock = std::make_unique<MockEndDeviceServiceStub>();
    mock_ = mock.get();
    gateway_.Devices = std::move(mock);
  }

  static EndDevice Dev(const char* id, bool online, const char* url) {
    EndDevice d;
    d.set_unique_deivce_id(id);
    d.set_is_online(online);
    d.set_device_api_url(url);
    return d;
  }

  // Runs selection over a listing of `devices`; gives the chosen ids.
  std::vector<std::string> Select(std::vector<EndDevice> devices,
                                  const std::string& device_id,
                                  Selection* out = nullptr) {
    ListEndDeviceReply reply;
    for (EndDevice& d : devices) *reply.add_devices() = d;
    // Argument 1 is the request, saved for later checks, and argument 2 the reply to fill. Each
    // Select call adds an expectation for one listing; gMock tries the newest first, so a test may
    // call Select several times with different devices.
    EXPECT_CALL(*mock_, ListEndDevices(_, _, _))
        .WillOnce(DoAll(SaveArg<1>(&request_), SetArgPointee<2>(reply),
                        Return(grpc::Status::OK)));
    // The uid has spaces around it so that any trimming would show in the request and in the error
    // texts.
    Selection s = findTargetDevices(std::chrono::steady_clock::now() + std::chrono::seconds(5),
                                    gateway_, " u ", device_id);
    std::vector<std::string> ids;
    // Targets index into s.reply, so the ids must be collected before s is moved into *out below.
    for (int i : s.targets) ids.push_back(s.reply.devices(i).unique_deivce_id());
    // The summary covers the whole listing, chosen or not, so its size is compared with the input
    // and not with ids.
    EXPECT_EQ(s.summary.Devices.size(), devices.size());
    if (out != nullptr) *out = std::move(s);
    return ids;
  }

  sdk::APIGateway gateway_;
  MockEndDeviceServiceStub* mock_;
  ListEndDeviceRequest request_;
};

using Ids = std::vector<std::string>;

// Device b drops out as offline and c for its blank address. The repeated a stays twice:
// duplicates are not merged.
TEST_F(FindTargets, OnlineDevicesWithAnAddressInListingOrder) {
  EXPECT_EQ(Select({Dev("a", true, "https://h:1"), Dev("b", false, "https://h:2"),
                    Dev("c", true, " \t"), Dev("d", true, "https://h:4"),
                    Dev("a", true, "https://h:1")},
                   ""),
            (Ids{"a", "d", "a"}));
  EXPECT_EQ(request_.uid(), " u ");  // sent exactly as received
}

// Being online plays no part once an id is given, so the offline a is chosen. "A" and "a " fail
// the byte for byte match, and "x" is enough of an address because it is not blank.
TEST_F(FindTargets, RequestedDeviceMatchesExactlyWhateverItsState) {
  EXPECT_EQ(Select({Dev("a", false, "https://h:1"), Dev("A", true, "https://h:2"),
                    Dev("a", true, "x"), Dev("a ", true, "https://h:3")},
                   "a"),
            (Ids{"a", "a"}));
}

// Selection asks only whether the address is blank, not whether it parses, so the host is empty in
// the summary while the device is still chosen.
TEST_F(FindTargets, UnparsableButNonBlankAddressIsStillATarget) {
  Selection s;
  EXPECT_EQ(Select({Dev("a", true, "10.0.0.2:5000")}, "", &s), Ids{"a"});
  EXPECT_EQ(s.summary.Devices[0].DeviceAPIHost, "");
}

TEST_F(FindTargets, NoTargetErrors) {
  Selection s;
  EXPECT_EQ(Select({}, "", &s), Ids{});
  EXPECT_EQ(s.error.message(), "no online devices found for uid \" u \"");
  EXPECT_EQ(Select({Dev("a", false, "https://h:1")}, "", &s), Ids{});
  EXPECT_EQ(s.error.message(), "no online devices found for uid \" u \"");
  // The id matches and the device is online, but the blank address alone rules it out.
  EXPECT_EQ(Select({Dev("a", true, "  ")}, "a", &s), Ids{});
  EXPECT_EQ(s.error.message(), "no device found for uid \" u \" and device \"a\"");
  // A single space is a non-empty id, so it selects by id and matches nothing instead of falling
  // back to the online devices.
  EXPECT_EQ(Select({Dev("a", true, "https://h:1")}, " ", &s), Ids{});
  EXPECT_EQ(s.error.message(), "no device found for uid \" u \" and device \" \"");
  EXPECT_EQ(s.summary.Devices.size(), 1u);
  EXPECT_EQ(s.summary.RequestedDeviceID, " ");
}

// The uid and requested id are kept in the summary even though no listing was obtained.
TEST_F(FindTargets, ListingFailure) {
  EXPECT_CALL(*mock_, ListEndDevices(_, _, _))
      .WillOnce(Return(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down")));
  Selection s = findTargetDevices(std::chrono::steady_clock::now(), gateway_, "u", "d");
  EXPECT_EQ(s.error.message(), "list devices: rpc error: code = Unavailable desc = down");
  EXPECT_TRUE(s.targets.empty());
  EXPECT_TRUE(s.summary.Devices.empty());
  EXPECT_EQ(s.summary.UID, "u");
  EXPECT_EQ(s.summary.RequestedDeviceID, "d");
}

// Once the run's deadline has passed, the listing fails at once and never
// reaches the gateway (gRPC alone would send many such calls).
TEST(FindTargetsAfterTheDeadline, ListingIsNeverSent) {
  boxsim::GatewayOptions options;
  options.plain_tcp = true;
  absl::StatusOr<std::unique_ptr<boxsim::FakeGateway>> fake = boxsim::FakeGateway::Start(options);
  ASSERT_TRUE(fake.ok()) << fake.status();
  (*fake)->AddDevice("u", boxsim::MakeEndDevice("d", "https://127.0.0.1:9", true));
  using Clock = std::chrono::steady_clock;
  // Dialling gets its own deadline five seconds ahead, so only the listing below runs with one
  // that has passed.
  absl::StatusOr<std::unique_ptr<sdk::APIGateway>> gateway =
      sdk::DialAPIGateway((*fake)->tcp_address(), grpc::InsecureChannelCredentials(),
                          sdk::DialOption{}, Clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(gateway.ok()) << gateway.status();
  // Repeated because a single try could pass by chance even if some expired calls were sent.
  for (int i = 0; i < 200; ++i) {
    Selection s = findTargetDevices(Clock::now() - std::chrono::milliseconds(1), **gateway,
                                    "u", "");
    ASSERT_EQ(s.error.message(),
              "list devices: rpc error: code = DeadlineExceeded desc = Deadline Exceeded")
        << "try " << i;
    ASSERT_TRUE(s.targets.empty());
  }
  // The error text alone does not tell whether a request went out; the fake's record of listed
  // uids does.
  EXPECT_TRUE((*fake)->listed_uids().empty());
}

}  // namespace
}  // namespace zozurid::notify
