// The command slot, exercised with real threads:
// a stand-in for the reader service loop takes and completes commands the way
// the loop does, while submitters post from other threads.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fakeReaderLoop.h"
#include "state/deviceState.h"

namespace {

using testSupport::FakeReaderLoop;

state::ReaderCommandArgs paramsArgs(uint8_t r, uint8_t l, uint8_t b, uint8_t s)
{
    state::ReaderCommandArgs args;
    args.params = state::ReaderParams{r, l, b, s};
    return args;
}

TEST(CommandSlot, ConcurrentSubmittersEachGetTheirOwnOutcome)
{
    // Relay commands fail, buzzer commands succeed; a slow reader makes the
    // submitters overlap.
    FakeReaderLoop loop([](int code, const state::ReaderCommandArgs &, state::ReaderParams *) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return code == state::OPT_CTR_RELAY ? -1 : 0;
    });

    constexpr int kRounds = 40;
    std::atomic<int> wrongOutcomes{0};
    auto submitter = [&](int code, int expected) {
        state::ReaderCommandArgs args;
        args.action = 1;
        for (int i = 0; i < kRounds; ++i)
            if (state::submitReaderCommand(code, args) != expected)
                ++wrongOutcomes;
    };
    std::thread buzzer(submitter, state::OPT_CTR_BUZZER, 0);
    std::thread relay(submitter, state::OPT_CTR_RELAY, -1);
    buzzer.join();
    relay.join();

    EXPECT_EQ(wrongOutcomes.load(), 0);
    // Each posted command reached the loop exactly once: none was replaced.
    const auto taken = loop.taken();
    int buzzers = 0, relays = 0;
    for (const FakeReaderLoop::Taken &t : taken) {
        buzzers += t.code == state::OPT_CTR_BUZZER;
        relays += t.code == state::OPT_CTR_RELAY;
    }
    EXPECT_EQ(buzzers, kRounds);
    EXPECT_EQ(relays, kRounds);
}

TEST(CommandSlot, EverySubmitterQueuedBehindACommandIsServed)
{
    // Submitters waiting for the slot to be free and the one waiting for its
    // command's outcome all sleep on the same condition. Each change of the
    // slot must wake them all: a wake-up that reaches one of the queued
    // submitters instead leaves the one whose command is done asleep for
    // good. Six submitters keep the queue long enough for that to show.
    FakeReaderLoop loop(0);
    constexpr int kSubmitters = 6;
    constexpr int kRounds = 30;
    // Owned by the threads too: after a failure they are left behind, stuck.
    auto finished = std::make_shared<std::atomic<int>>(0);
    std::vector<std::thread> submitters;
    for (int i = 0; i < kSubmitters; ++i) {
        submitters.emplace_back([finished] {
            state::ReaderCommandArgs args;
            args.action = 1;
            for (int r = 0; r < kRounds; ++r)
                state::submitReaderCommand(state::OPT_CTR_BUZZER, args);
            ++*finished;
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (finished->load() < kSubmitters && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (finished->load() < kSubmitters) {
        for (std::thread &t : submitters)
            t.detach();
        FAIL() << kSubmitters - finished->load() << " submitters never got their outcome";
    }
    for (std::thread &t : submitters)
        t.join();
    EXPECT_EQ(loop.taken().size(), static_cast<size_t>(kSubmitters * kRounds));
}

TEST(CommandSlot, ArgumentsTravelPerCode)
{
    FakeReaderLoop loop(
        [](int, const state::ReaderCommandArgs &, state::ReaderParams *) { return 0; });

    state::ReaderCommandArgs device;
    device.device = state::DeviceAction{4, 0, 1};
    ASSERT_EQ(state::submitReaderCommand(state::OPT_CTR_DEVICE, device), 0);
    ASSERT_EQ(state::submitReaderCommand(state::OPT_SET_READER_INFO, paramsArgs(3, 3, 1, 0)), 0);
    state::ReaderCommandArgs light;
    light.action = 1;
    ASSERT_EQ(state::submitReaderCommand(state::OPT_CTR_LIGHT, light), 0);

    const auto taken = loop.taken();
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_EQ(taken[0].code, state::OPT_CTR_DEVICE);
    EXPECT_EQ(taken[0].args.device.light, 4);
    EXPECT_EQ(taken[0].args.device.relay, 1);
    EXPECT_EQ(taken[1].code, state::OPT_SET_READER_INFO);
    EXPECT_EQ(taken[1].args.params.tRelay, 3);
    EXPECT_EQ(taken[1].args.params.tBuzzer, 1);
    EXPECT_EQ(taken[2].code, state::OPT_CTR_LIGHT);
    EXPECT_EQ(taken[2].args.action, 1);
}

TEST(CommandSlot, ReadBackOnlyOnSuccessAndFailedReadKeepsParameters)
{
    bool readerAnswers = true;
    FakeReaderLoop loop([&](int code, const state::ReaderCommandArgs &, state::ReaderParams *read) {
        if (code != state::OPT_GET_READER_INFO)
            return 0;
        if (!readerAnswers)
            return -1;
        *read = state::ReaderParams{5, 10, 3, 0};
        return 0;
    });

    state::ReaderParams got{};
    ASSERT_EQ(state::submitReaderCommand(state::OPT_GET_READER_INFO, {}, &got), 0);
    EXPECT_EQ(got.tRelay, 5);
    EXPECT_EQ(got.tLight, 10);
    EXPECT_EQ(got.tBuzzer, 3);
    EXPECT_EQ(got.status, 0);

    // The flag is read by the loop thread only after the next submit, which
    // the slot's mutex orders.
    readerAnswers = false;
    state::ReaderParams untouched{77, 77, 77, 77};
    EXPECT_EQ(state::submitReaderCommand(state::OPT_GET_READER_INFO, {}, &untouched), -1);
    EXPECT_EQ(untouched.tRelay, 77);
    const state::CommandSlotView kept = state::viewCommandSlot();
    EXPECT_EQ(kept.params.tRelay, 5);
    EXPECT_EQ(kept.params.tLight, 10);
    EXPECT_EQ(kept.params.tBuzzer, 3);
    EXPECT_EQ(kept.params.status, 0);
    EXPECT_EQ(kept.state, state::SlotState::Idle);
    EXPECT_EQ(kept.code, state::OPT_READ_UID);
}

TEST(CommandSlot, NonCommandValuesInOptAreLeftAlone)
{
    for (int value : std::array<int, 4>{state::OPT_READ_UID, 0x96, 0x00, 0x10}) {
        SCOPED_TRACE(value);
        ASSERT_EQ(state::placeNonCommandCode(value), 0);
        state::ReaderCommandArgs args;
        EXPECT_EQ(state::takeReaderCommand(&args), value);
        const state::CommandSlotView slot = state::viewCommandSlot();
        EXPECT_EQ(slot.code, value);
        EXPECT_EQ(slot.state, state::SlotState::Idle);
        ASSERT_EQ(state::placeNonCommandCode(state::OPT_READ_UID), 0);
    }
}

}  // namespace
