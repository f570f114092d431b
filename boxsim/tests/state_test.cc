// The box's state: the lines a delivery prints, and the events its
// subscribers hear.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boxsim/box/emulator.h"
#include "boxsim/box/state.h"

namespace {

TEST(Delivery, OneLineForPeopleAndOneJsonLineForTools) {
  boxsim::Delivery d;
  d.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  d.uid = "alice";
  d.device_id = "tv";
  d.device_name = "Living room";
  d.notification.title = "Caf\xc3\xa9 \"open\"";
  d.notification.body = "line 1\nline 2\t<&>";
  EXPECT_EQ(boxsim::DeliveryLine(d),
            "notification on tv (\"Living room\", user alice): title \"Caf\xc3\xa9 "
            "\\\"open\\\"\", body \"line 1\\nline 2\\t<&>\", no link");
  EXPECT_EQ(boxsim::DeliveryJson(d),
            "{\"time\":\"2023-11-14T22:13:20.123Z\",\"uid\":\"alice\",\"deviceId\":\"tv\","
            "\"title\":\"Caf\xc3\xa9 \\\"open\\\"\",\"body\":\"line 1\\nline 2\\t<&>\"}");

  // An empty link that was sent is still a link.
  d.device_name = "";
  d.notification.has_deeplink = true;
  EXPECT_EQ(boxsim::DeliveryLine(d),
            "notification on tv (user alice): title \"Caf\xc3\xa9 \\\"open\\\"\", body "
            "\"line 1\\nline 2\\t<&>\", link \"\"");
  EXPECT_NE(boxsim::DeliveryJson(d).find(",\"deeplinkUrl\":\"\"}"), std::string::npos);
}

// Subscribers hear of a removed device with its own uid and fault, so that
// a page can drop the right card.
TEST(BoxState, RemovedDeviceEventCarriesTheDevice) {
  boxsim::BoxState state;
  boxsim::RegistryFault fault;
  fault.offline = true;
  for (const char* id : {"tv", "phone", "tv"}) {
    state.AddDevice(boxsim::DeviceState{"alice", boxsim::MakeEndDevice(id, "", true, id), fault,
                                        true});
  }
  std::vector<boxsim::BoxState::Event> events;
  int sub = state.Subscribe([&](const boxsim::BoxState::Event& e) { events.push_back(e); });
  EXPECT_TRUE(state.Remove("alice", "tv"));
  state.Unsubscribe(sub);
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.kind, boxsim::BoxState::Event::Kind::kDeviceRemoved);
    EXPECT_EQ(e.device.uid, "alice");
    EXPECT_EQ(e.device.listed.unique_deivce_id(), "tv");
    EXPECT_TRUE(e.device.fault.offline);
  }
  std::vector<boxsim::EndDevice> left = state.Listing("alice");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].unique_deivce_id(), "phone");
}

}  // namespace
