#include "client/channel_mapping.hpp"

#include <gtest/gtest.h>

// A namespace of its own: test files are compiled several to a unit.
namespace channel_mapping_test {
namespace {

using namespace telvik::client::channel_mapping;

TEST(ChannelMappings, NextUnassignedAndLookup) {
    ChannelMappings m;
    EXPECT_EQ(m.next_unassigned(), 0);
    ASSERT_TRUE(m.assign(0, 0));
    EXPECT_EQ(m.next_unassigned(), 2);
    ASSERT_TRUE(m.assign(4, 1));  // creates slots 1 and 2; slot 1 stays free
    EXPECT_EQ(m.next_unassigned(), 2);
    EXPECT_EQ(m.lookup(0), (ChannelMapping{0, ChannelType::Rtp}));
    EXPECT_EQ(m.lookup(1), (ChannelMapping{0, ChannelType::Rtcp}));
    EXPECT_EQ(m.lookup(5), (ChannelMapping{1, ChannelType::Rtcp}));
    EXPECT_EQ(m.lookup(2), std::nullopt);
    EXPECT_EQ(m.lookup(7), std::nullopt);
    EXPECT_EQ(m.lookup(255), std::nullopt);
    EXPECT_EQ(fmt::format("{:?}", m), R"({"0-1": 0, "4-5": 1})");
    EXPECT_EQ(fmt::format("{:#?}", m), "{\n    \"0-1\": 0,\n    \"4-5\": 1,\n}");
    EXPECT_EQ(fmt::format("{:#?}", ChannelMappings{}), "{}");
    EXPECT_EQ(fmt::format("{:?}", *m.lookup(1)),
              "ChannelMapping { stream_i: 0, channel_type: Rtcp }");
    EXPECT_EQ(fmt::format("{}", ChannelType::Rtp), "Rtp");
}

TEST(ChannelMappings, AssignRules) {
    ChannelMappings m;
    EXPECT_EQ(m.assign(1, 0).error(), "Can't assign odd channel id 1");
    EXPECT_EQ(m.assign(255, 0).error(), "Can't assign odd channel id 255");
    EXPECT_EQ(m.assign(2, 255).error(),
              "Can't assign channel to stream id 255 because it's >= 255");
    ASSERT_TRUE(m.assign(2, 254));
    EXPECT_EQ(m.lookup(3)->stream_i, 254u);
    EXPECT_EQ(m.assign(2, 3).error(),
              "Channel id 2 is already assigned to stream 254; won't reassign to stream 3");
    EXPECT_EQ(m.lookup(2)->stream_i, 254u);
    ASSERT_TRUE(m.assign(254, 7));  // all 128 slots now exist
    EXPECT_EQ(m.lookup(255), (ChannelMapping{7, ChannelType::Rtcp}));
    EXPECT_EQ(m.next_unassigned(), 0);
}

TEST(ChannelMappings, FullTable) {
    ChannelMappings m;
    for (std::size_t i = 0; i < 128; ++i) {
        ASSERT_EQ(m.next_unassigned(), static_cast<std::uint8_t>(2 * i));
        ASSERT_TRUE(m.assign(static_cast<std::uint8_t>(2 * i), i % 200));
    }
    EXPECT_EQ(m.next_unassigned(), std::nullopt);
    EXPECT_EQ(m.lookup(201)->stream_i, 100u);
    EXPECT_EQ(m.lookup(40)->stream_i, 20u);
}

}  // namespace
}  // namespace channel_mapping_test
