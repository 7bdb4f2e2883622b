// Side-channel files, driven in-process in a temporary working directory.

#include "api/side_channels.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/app_ipc.h"
#include "api/kalto_api.h"
#include "api/runtime_state.h"
#include "lib/error_numbers.h"
#include "tests/test_util.h"

namespace {

// The functions under test use file names relative to the working directory and keep their state
// in kalto_rt globals. Each test therefore runs inside its own scratch directory, with both
// trickle options on and the flags reset, and the previous options are put back afterwards.
class RuntimeSideChannelFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(scratch_.enter());
        saved_options_ = kalto_rt::options;
        kalto_rt::options.handle_trickle_up_msgs = 1;
        kalto_rt::options.handle_trickle_down_msgs = 1;
        reset_flags();
    }
    void TearDown() override {
        EXPECT_TRUE(scratch_.remove());
        kalto_rt::options = saved_options_;
        reset_flags();
    }
    static void reset_flags() {
        kalto_rt::have_new_trickle_up = false;
        kalto_rt::have_new_upload_file = false;
        // Unlike the other flags this one starts as true, so the first kalto_receive_trickle_down
        // looks at the directory without waiting for a notice.
        kalto_rt::have_trickle_down = true;
        kalto_rt::clear_upload_file_status();
    }
    static void write(const std::string& name, const std::string& text) {
        test_util::write_file(name, text);
    }
    static std::string read(const std::string& name) { return test_util::read_file(name); }
    test_util::ScratchDir scratch_{"kalto_side"};
    KALTO_OPTIONS saved_options_;
};

TEST_F(RuntimeSideChannelFileTest, TrickleUp) {
    // The file is the variety element on a line of its own, followed by the text exactly as given;
    // no newline is added, as the next message shows.
    EXPECT_EQ(kalto_send_trickle_up("progress", "<step>3</step>\n"), 0);
    EXPECT_EQ(read("trickle_up.xml"), "<variety>progress</variety>\n<step>3</step>\n");
    EXPECT_TRUE(kalto_rt::have_new_trickle_up);

    // A second message replaces the first.
    EXPECT_EQ(kalto_send_trickle_up("note", "x"), 0);
    EXPECT_EQ(read("trickle_up.xml"), "<variety>note</variety>\nx");

    // An empty text is a failed write, and nothing is announced.
    kalto_rt::have_new_trickle_up = false;
    // The variety line is already in the file when the empty text fails, so the file's presence
    // does not mean a message is ready. The flag does, and it stays false.
    EXPECT_EQ(kalto_send_trickle_up("empty", ""), ERR_WRITE);
    EXPECT_EQ(read("trickle_up.xml"), "<variety>empty</variety>\n");
    EXPECT_FALSE(kalto_rt::have_new_trickle_up);

    // Switched off: refused, nothing written.
    unlink("trickle_up.xml");
    kalto_rt::options.handle_trickle_up_msgs = 0;
    EXPECT_EQ(kalto_send_trickle_up("progress", "text"), -191);
    EXPECT_NE(access("trickle_up.xml", F_OK), 0);
    EXPECT_FALSE(kalto_rt::have_new_trickle_up);
}

TEST_F(RuntimeSideChannelFileTest, NoticeTextAndChannel) {
    char buf[256];
    // With neither flag set the buffer becomes an empty string. Later the trickle-up notice comes
    // first although its flag was set second, so the order is fixed by the function and not by the
    // events.
    kalto_rt::build_trickle_up_notice(buf, sizeof(buf));
    EXPECT_STREQ(buf, "");
    kalto_rt::have_new_upload_file = true;
    kalto_rt::build_trickle_up_notice(buf, sizeof(buf));
    EXPECT_STREQ(buf, "<have_new_upload_file/>\n");
    kalto_rt::have_new_trickle_up = true;
    kalto_rt::build_trickle_up_notice(buf, sizeof(buf));
    EXPECT_STREQ(buf, "<have_new_trickle_up/>\n<have_new_upload_file/>\n");

    // A full channel keeps the notices for the next second.
    SHM_CHANNELS block;
    // Zeroed memory means empty channels, since a first byte of 0 marks a channel without a
    // message.
    memset(&block, 0, sizeof(block));
    APP_CLIENT_SHM holder;
    holder.segment = &block;
    APP_CLIENT_SHM* saved = kalto_rt::app_client_shm;
    // The runtime reaches its channels through this global, which for the moment points at objects
    // on this test's stack.
    kalto_rt::app_client_shm = &holder;
    // Occupies the channel, so the first send_trickle_up_notices finds no room and must leave its
    // flags set. Reading the message with get_msg frees the channel for the second attempt.
    ASSERT_TRUE(block.trickle_up.send_msg("unread"));
    kalto_rt::send_trickle_up_notices();
    EXPECT_TRUE(kalto_rt::have_new_trickle_up);
    char msg[MSG_CHANNEL_SIZE];
    ASSERT_TRUE(block.trickle_up.get_msg(msg));
    kalto_rt::send_trickle_up_notices();
    // Put back once the last send is over, because holder and block end with this test.
    kalto_rt::app_client_shm = saved;
    ASSERT_TRUE(block.trickle_up.get_msg(msg));
    // Both notices travel in one message, and both flags are cleared once it has been sent.
    EXPECT_STREQ(msg, "<have_new_trickle_up/>\n<have_new_upload_file/>\n");
    EXPECT_FALSE(kalto_rt::have_new_trickle_up);
    EXPECT_FALSE(kalto_rt::have_new_upload_file);
}

TEST_F(RuntimeSideChannelFileTest, UploadRequest) {
    EXPECT_EQ(kalto_upload_file("result.dat"), 0);
    EXPECT_EQ(access("kalto_ufr_result.dat", F_OK), 0);
    EXPECT_TRUE(kalto_rt::have_new_upload_file);

    // 10 + 245 characters fit in 256 bytes; one more does not.
    EXPECT_EQ(kalto_upload_file(std::string(245, 'a')), 0);
    kalto_rt::have_new_upload_file = false;
    EXPECT_EQ(kalto_upload_file(std::string(246, 'b')), ERR_BUFFER_OVERFLOW);
    EXPECT_FALSE(kalto_rt::have_new_upload_file);
    // The prefix goes in front of the whole name, so the directory looked for is
    // kalto_ufr_no_such_dir, which does not exist.
    EXPECT_EQ(kalto_upload_file("no_such_dir/x"), ERR_FOPEN);
}

TEST_F(RuntimeSideChannelFileTest, UploadResults) {
    // The number's prefix selects its base, as in C: 0x10 gives 16 and 010 gives 8, not 10.
    write("kalto_ufs_hex", "<status>0x10</status>\n");
    write("kalto_ufs_octal", "<status>010</status>");
    write("kalto_ufs_negative", "<status>-3</status>\nmore\n");
    write("kalto_ufs_text", "<status>abc</status>\n");
    // Larger than a 32-bit int can hold (2147483647), so it must be rejected and not wrapped to
    // some other status.
    write("kalto_ufs_huge", "<status>99999999999</status>\n");
    write("kalto_ufs_empty", "");
    write("kalto_ufs_blank", "\n");
    // The element begins after 300 blanks, too far along the line to be found.
    write("kalto_ufs_late", std::string(300, ' ') + "<status>1</status>\n");
    // Neither of these two is a result: one carries the request prefix, and the other has a valid
    // status but no prefix at all.
    write("kalto_ufr_hex", "");
    write("other", "<status>5</status>");
    // Opening a FIFO for reading normally blocks until a writer appears, and there is none here.
    // The scan has to get past it, and past the directory made next, without hanging.
    ASSERT_EQ(mkfifo("kalto_ufs_fifo", 0600), 0);
    ASSERT_EQ(mkdir("kalto_ufs_dir", 0700), 0);

    testing::internal::CaptureStderr();
    // The notice triggers the scan that reads the files; kalto_upload_status then answers from
    // what the scan stored, as the rewritten file further down shows.
    kalto_rt::handle_trickle_down_msg("<upload_file_status/>");
    std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(kalto_upload_status("hex"), 16);
    EXPECT_EQ(kalto_upload_status("octal"), 8);
    EXPECT_EQ(kalto_upload_status("negative"), -3);
    for (const char* none :
         {"text", "huge", "empty", "blank", "late", "fifo", "dir", "other", "nothing"}) {
        EXPECT_EQ(kalto_upload_status(none), ERR_NOT_FOUND) << none;
    }
    // The line is printed as read, its newline included; a blank line is
    // still a line, only an empty file is named.
    for (const char* text : {" handle_upload_file_status: can't parse <status>abc</status>\n\n",
                             " handle_upload_file_status: can't parse \n\n",
                             " handle_upload_file_status: can't parse kalto_ufs_empty\n"}) {
        EXPECT_NE(err.find(text), std::string::npos) << text << "\nin:\n" << err;
    }
    EXPECT_EQ(err.find("can't parse kalto_ufs_blank"), std::string::npos) << err;
    EXPECT_NE(err.find(" handle_file_upload_status: can't open kalto_ufs_fifo\n"),
              std::string::npos);

    // The files stay; a later notice reads them again, a changed one too.
    write("kalto_ufs_text", "<status>7</status>\n");
    testing::internal::CaptureStderr();
    // One message may carry several notices, and the upload notice must be recognised with another
    // element behind it.
    kalto_rt::handle_trickle_down_msg("<upload_file_status/><have_trickle_down/>");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(kalto_upload_status("text"), 7);
    EXPECT_EQ(kalto_upload_status("hex"), 16);
}

TEST_F(RuntimeSideChannelFileTest, ReceiveTrickleDown) {
    char buf[64];
    // True from the start: the directory is scanned at once.
    write("result_trickle_down_7", "<msg/>");
    // Reports the file but does not consume it: the next call finds the same one again, and it is
    // the application that unlinks it.
    EXPECT_EQ(kalto_receive_trickle_down(buf, sizeof(buf)), 1);
    EXPECT_STREQ(buf, "result_trickle_down_7");
    // The name is cut to the buffer.
    char small[8];
    // 8 bytes hold 7 characters and the terminator. The call still returns 1, so a cut name is not
    // reported as an error.
    EXPECT_EQ(kalto_receive_trickle_down(small, sizeof(small)), 1);
    EXPECT_STREQ(small, "result_");

    unlink("result_trickle_down_7");
    // A scan that finds nothing clears have_trickle_down, and later calls return 0 without looking
    // until a notice sets it again.
    EXPECT_EQ(kalto_receive_trickle_down(buf, sizeof(buf)), 0);
    EXPECT_FALSE(kalto_rt::have_trickle_down);
    // A new file is looked for only after the client's notice.
    write("trickle_down_2", "");
    EXPECT_EQ(kalto_receive_trickle_down(buf, sizeof(buf)), 0);
    kalto_rt::handle_trickle_down_msg("<have_trickle_down/>");
    EXPECT_EQ(kalto_receive_trickle_down(buf, sizeof(buf)), 1);
    EXPECT_STREQ(buf, "trickle_down_2");

    // The file is still there and the flag still set, so the 0 comes from the option alone.
    kalto_rt::options.handle_trickle_down_msgs = 0;
    EXPECT_EQ(kalto_receive_trickle_down(buf, sizeof(buf)), 0);
}

TEST(RuntimeProjectDirTest, UrlToProjectDir) {
    char dir[KALTO_PATH_MAX];
    // The scheme and the final slash are dropped, the inner slash becomes an underscore, and the
    // result is placed under projects/.
    url_to_project_dir("http://example.org/proj/", dir);
    EXPECT_STREQ(dir, "projects/example.org_proj");
    char small[12];
    // 12 bytes leave room for 11 characters: the 9 of "projects/" and the first 2 of the host
    // name.
    url_to_project_dir("https://a.example.org/x/", small, sizeof(small));
    EXPECT_STREQ(small, "projects/a.");
}

}  // namespace
