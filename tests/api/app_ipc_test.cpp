#include "api/app_ipc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace {

// Channels live on the heap with exactly their own size, so that any read or
// write past the 1,024 bytes is caught by the address sanitizer.
std::unique_ptr<MSG_CHANNEL> empty_channel() {
    auto c = std::make_unique<MSG_CHANNEL>();
    memset(c->buf, 0, sizeof(c->buf));
    return c;
}

TEST(ChannelsMsgChannel, SendGetAndOverwrite) {
    auto c = empty_channel();
    char buf[MSG_CHANNEL_MAX_TEXT + 1];

    strcpy(buf, "untouched");
    EXPECT_FALSE(c->get_msg(buf));
    EXPECT_STREQ(buf, "untouched");

    EXPECT_TRUE(c->send_msg("<suspend/>"));
    EXPECT_NE(c->buf[0], 0);
    // A full channel refuses a second message and keeps the first.
    EXPECT_FALSE(c->send_msg("<resume/>"));
    EXPECT_TRUE(c->get_msg(buf));
    EXPECT_STREQ(buf, "<suspend/>");
    EXPECT_EQ(c->buf[0], 0);
    EXPECT_FALSE(c->get_msg(buf));

    // Overwrite replaces an unread message, also a longer one completely.
    EXPECT_TRUE(c->send_msg("<quit/><abort/>"));
    c->send_msg_overwrite("<resume/>");
    EXPECT_TRUE(c->get_msg(buf));
    EXPECT_STREQ(buf, "<resume/>");
    // ... and fills an empty channel as well.
    c->send_msg_overwrite("");
    EXPECT_TRUE(c->get_msg(buf));
    EXPECT_STREQ(buf, "");
}

TEST(ChannelsMsgChannel, LongMessageIsCutToSlot) {
    auto c = empty_channel();
    std::string msg(2000, 'm');
    EXPECT_TRUE(c->send_msg(msg.c_str()));
    EXPECT_EQ(c->buf[MSG_CHANNEL_SIZE - 1], 0);
    auto buf = std::make_unique<char[]>(MSG_CHANNEL_MAX_TEXT + 1);
    EXPECT_TRUE(c->get_msg(buf.get()));
    EXPECT_EQ(std::string(buf.get()), std::string(MSG_CHANNEL_MAX_TEXT, 'm'));

    c->send_msg_overwrite(msg.c_str());
    EXPECT_TRUE(c->get_msg(buf.get()));
    EXPECT_EQ(strlen(buf.get()), static_cast<size_t>(MSG_CHANNEL_MAX_TEXT));
}

TEST(ChannelsMsgChannel, PeerTextWithoutTerminatorStaysInSlot) {
    auto c = empty_channel();
    // A peer fills the whole slot and leaves no terminator.
    memset(c->buf + 1, 'x', MSG_CHANNEL_SIZE - 1);
    c->buf[0] = 1;
    // The smallest buffer the caller must provide.
    auto buf = std::make_unique<char[]>(MSG_CHANNEL_MAX_TEXT + 1);
    EXPECT_TRUE(c->get_msg(buf.get()));
    EXPECT_EQ(std::string(buf.get()), std::string(MSG_CHANNEL_MAX_TEXT, 'x'));
    EXPECT_EQ(c->buf[0], 0);
}

// Two threads of one process report on the same channel while a reader
// drains it: every message taken is one sender's text, whole.
TEST(ChannelsMsgChannel, ConcurrentSendersNeverMixTexts) {
    auto c = empty_channel();
    const std::string a(1000, 'a'), b(600, 'b');
    std::atomic<bool> stop{false};
    auto sender = [&](const std::string& text) {
        while (!stop.load()) c->send_msg(text.c_str());
    };
    std::thread ta(sender, std::cref(a)), tb(sender, std::cref(b));
    char buf[MSG_CHANNEL_MAX_TEXT + 1];
    int taken = 0;
    // Bounded by time, not by a count of tries: on a busy machine with few
    // cores the senders may not run at all during a short burst of tries.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (taken < 2000 && std::chrono::steady_clock::now() < deadline) {
        if (!c->get_msg(buf)) {
            std::this_thread::yield();
            continue;
        }
        taken++;
        if (buf != a && buf != b) {
            ADD_FAILURE() << "mixed text of length " << strlen(buf);
            break;
        }
    }
    stop = true;
    ta.join();
    tb.join();
    EXPECT_GT(taken, 0);
}

TEST(ChannelsGraphics, DecodeTable) {
    struct Case {
        const char* msg;
        int mode;
        const char* window_station;
        const char* desktop;
        const char* display;
    };
    const Case cases[] = {
        {"", MODE_UNSUPPORTED, "", "", ""},
        {"<something_else/>", MODE_UNSUPPORTED, "", "", ""},
        {"<mode_hide_graphics/>", MODE_HIDE_GRAPHICS, "", "", ""},
        {"<mode_window/>", MODE_WINDOW, "", "", ""},
        {"<mode_blankscreen/>", MODE_BLANKSCREEN, "", "", ""},
        {"<reread_prefs/>", MODE_REREAD_PREFS, "", "", ""},
        {"<mode_quit/>", MODE_QUIT, "", "", ""},
        // The highest mode present wins, whatever the order in the text.
        {"<mode_fullscreen/><mode_window/>", MODE_FULLSCREEN, "", "", ""},
        {"<mode_unsupported/><mode_hide_graphics/>", MODE_HIDE_GRAPHICS, "", "", ""},
        {"<mode_window/><window_station>ws0</window_station><desktop>d1</desktop>"
         "<display>:0.0</display>",
         MODE_WINDOW, "ws0", "d1", ":0.0"},
        // An element without its end stays as it was.
        {"<mode_window/><display>:1", MODE_WINDOW, "", "", ""},
    };
    APP_CLIENT_SHM shm;
    for (const Case& tc : cases) {
        GRAPHICS_MSG m;
        std::string text = tc.msg;
        EXPECT_EQ(shm.decode_graphics_msg(text.data(), m), 0);
        EXPECT_EQ(m.mode, tc.mode) << tc.msg;
        EXPECT_STREQ(m.window_station, tc.window_station) << tc.msg;
        EXPECT_STREQ(m.desktop, tc.desktop) << tc.msg;
        EXPECT_STREQ(m.display, tc.display) << tc.msg;
    }
}

TEST(ChannelsGraphics, AbsentElementKeepsValueAndLongValueIsCut) {
    APP_CLIENT_SHM shm;
    GRAPHICS_MSG m;
    strcpy(m.desktop, "old");
    m.mode = MODE_QUIT;
    std::string text = "<display>" + std::string(600, 'd') + "</display>";
    shm.decode_graphics_msg(text.data(), m);
    EXPECT_EQ(m.mode, MODE_UNSUPPORTED);
    EXPECT_STREQ(m.desktop, "old");
    EXPECT_EQ(std::string(m.display), std::string(255, 'd'));
}

TEST(ChannelsAppClientShm, ResetEmptiesEveryChannel) {
    auto block = std::make_unique<SHM_CHANNELS>();
    memset(static_cast<void*>(block.get()), 0x5a, sizeof(SHM_CHANNELS));
    APP_CLIENT_SHM shm;
    EXPECT_EQ(shm.segment, nullptr);
    shm.reset_msgs();  // nothing attached: no effect
    shm.segment = block.get();
    shm.reset_msgs();
    const char* bytes = reinterpret_cast<const char*>(block.get());
    for (size_t i = 0; i < sizeof(SHM_CHANNELS); i++) ASSERT_EQ(bytes[i], 0) << i;
    char buf[MSG_CHANNEL_MAX_TEXT + 1];
    EXPECT_FALSE(block->trickle_down.get_msg(buf));
}

}  // namespace
