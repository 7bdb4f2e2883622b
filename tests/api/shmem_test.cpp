#include "api/shmem.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "api/app_ipc.h"
#include "lib/error_numbers.h"
#include "tests/test_util.h"

namespace {

namespace fs = std::filesystem;

// A key no segment uses yet, derived from the process id so that parallel
// runs do not meet; segments of others are never touched.
int free_test_key() {
    // Each process id gets 64 neighbouring candidates in the low 20 bits. Process 1000 starts at
    // 64000, or 0xfa00, and so tries 0x4b60fa00 to 0x4b60fa3f.
    for (int i = 0; i < 64; i++) {
        int key = 0x4b600000 | ((getpid() * 64 + i) & 0xfffff);
        // Size 0 without IPC_CREAT makes this a pure lookup, so probing never leaves a segment
        // behind.
        if (shmget(key, 0, 0) < 0) return key;
    }
    // 0 can stand for "none found" because every candidate has the bits of 0x4b600000 set.
    return 0;
}

class ChannelsShmemTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(scratch_.made());
        key_ = free_test_key();
        ASSERT_NE(key_, 0);
    }
    void TearDown() override {
        // Runs after a failed assertion too, which is when a segment would otherwise be left over.
        // A test that already destroyed its segment is fine, since destroying a missing one
        // returns 0.
        if (key_) destroy_shmem(key_);
    }
    std::string path(const char* name) const { return scratch_ / name; }

    test_util::ScratchDir scratch_{"kalto_shmem"};
    int key_ = 0;
};

// The child attaches the block on its own (attach() returns it or null),
// answers the first control message with "got <text>" on the status channel
// and exits; the parent sends, waits for the answer and for the child's end.
void exchange_with_child(SHM_CHANNELS* mine, const std::function<SHM_CHANNELS*()>& attach) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        SHM_CHANNELS* ch = attach();
        // The child leaves through _exit on every path, so it never returns into the test
        // framework or runs the fixture's destructors on the parent's scratch directory. The codes
        // tell the outcomes apart: 3 for a failed attach, 2 for no message, 0 for an answer sent.
        if (!ch) _exit(3);
        char buf[MSG_CHANNEL_MAX_TEXT + 1];
        // 1000 tries with 10 ms between them give the parent about 10 s to send.
        for (int i = 0; i < 1000; i++) {
            if (ch->control_request.get_msg(buf)) {
                std::string reply = std::string("got ") + buf;
                while (!ch->app_status.send_msg(reply.c_str())) usleep(1000);
                _exit(0);
            }
            usleep(10000);
        }
        _exit(2);
    }
    EXPECT_TRUE(mine->control_request.send_msg("<suspend/>"));
    char reply[MSG_CHANNEL_MAX_TEXT + 1] = "";
    bool got = false;
    // Polls for about as long as the child does, then goes on to waitpid either way, so the child
    // is reaped even when no answer came.
    for (int i = 0; i < 1000 && !got; i++) {
        got = mine->app_status.get_msg(reply);
        if (!got) usleep(10000);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(got);
    EXPECT_STREQ(reply, "got <suspend/>");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The child emptied the control channel; the reply was taken here.
    EXPECT_EQ(mine->control_request.buf[0], 0);
    EXPECT_EQ(mine->app_status.buf[0], 0);
}

TEST_F(ChannelsShmemTest, SystemVSegmentBetweenTwoProcesses) {
    void* p = nullptr;
    ASSERT_EQ(create_shmem(key_, sizeof(SHM_CHANNELS), 0, &p), 0);
    ASSERT_NE(p, nullptr);
    auto* block = static_cast<SHM_CHANNELS*>(p);
    APP_CLIENT_SHM shm;
    shm.segment = block;
    // Done before the fork, so the child cannot meet a reset halfway through the exchange.
    shm.reset_msgs();

    // Owner and group only.
    int id = shmget(key_, 0, 0);
    ASSERT_GE(id, 0);
    struct shmid_ds ds;
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    // The mask drops the status flags that the kernel keeps in the same field above the permission
    // bits.
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0660u);

    int key = key_;
    // A forked child inherits the parent's mapping, so using block there would prove nothing about
    // the key. The child gets the key alone and attaches a second time.
    exchange_with_child(block, [key]() -> SHM_CHANNELS* {
        void* q = nullptr;
        size_t size = 0;
        if (attach_shmem(key, &q, &size) || size < sizeof(SHM_CHANNELS)) return nullptr;
        return static_cast<SHM_CHANNELS*>(q);
    });

    testing::internal::CaptureStderr();
    EXPECT_EQ(print_shmem_info(key_), 0);
    std::string info = testing::internal::GetCapturedStderr();
    char expected[128];
    // One attachment is expected because the child's ended with its exit, which
    // exchange_with_child has waited for; only p remains.
    snprintf(expected, sizeof(expected), "shmem key: %x\t\tid: %d, size: 8192, nattach: 1\n", key_,
             id);
    EXPECT_EQ(info, expected);

    // Detached before it is destroyed, so no attachment keeps the segment alive after its removal.
    EXPECT_EQ(detach_shmem(p), 0);
    EXPECT_EQ(destroy_shmem(key_), 0);
    EXPECT_LT(shmget(key_, 0, 0), 0);
}

TEST_F(ChannelsShmemTest, SystemVGroupAndMissingSegment) {
    unsigned int gid = getgid();
    void* p = nullptr;
    ASSERT_EQ(create_shmem(key_, 4096, gid, &p), 0);
    if (gid) {
        struct shmid_ds ds;
        ASSERT_EQ(shmctl(shmget(key_, 0, 0), IPC_STAT, &ds), 0);
        EXPECT_EQ(ds.shm_perm.gid, gid);
    }
    size_t size = 0;
    void* q = nullptr;
    EXPECT_EQ(attach_shmem(key_, &q, &size), 0);
    EXPECT_EQ(size, 4096u);
    detach_shmem(q);
    detach_shmem(p);
    EXPECT_EQ(destroy_shmem(key_), 0);

    // No segment under the key.
    EXPECT_EQ(destroy_shmem(key_), 0);
    testing::internal::CaptureStderr();
    // A non-null marker makes an untouched pointer visible: a failed System V attach leaves it
    // alone, while the mapped-file functions below set it to null.
    q = &size;
    EXPECT_EQ(attach_shmem(key_, &q), ERR_SHMGET);
    EXPECT_EQ(q, &size);
    EXPECT_EQ(print_shmem_info(key_), ERR_SHMGET);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("shmget in attach_shmem"), std::string::npos);
}

// The exclusive creation makes a segment only when the key is free; a
// taken key is reported as such, silently, and the segment there is left
// as it was.
TEST_F(ChannelsShmemTest, ExclusiveCreationNeverTakesAnExistingSegment) {
    void* p = nullptr;
    bool taken = true;
    ASSERT_EQ(create_shmem_excl(key_, 4096, getgid(), &p, taken), 0);
    EXPECT_FALSE(taken);
    ASSERT_NE(p, nullptr);
    struct shmid_ds ds;
    ASSERT_EQ(shmctl(shmget(key_, 0, 0), IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0660u);
    EXPECT_EQ(ds.shm_segsz, 4096u);
    static_cast<char*>(p)[0] = 'x';

    // Taken, whatever size is asked for.
    for (int size : {4096, 8192}) {
        void* q = &taken;
        testing::internal::CaptureStderr();
        EXPECT_EQ(create_shmem_excl(key_, size, 0, &q, taken), ERR_SHMGET);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_TRUE(taken);
        EXPECT_EQ(q, &taken);
    }
    ASSERT_EQ(shmctl(shmget(key_, 0, 0), IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_nattch, 1u);
    EXPECT_EQ(static_cast<char*>(p)[0], 'x');
    detach_shmem(p);
}

TEST_F(ChannelsShmemTest, MappedFileBetweenTwoProcesses) {
    std::string file = path(MMAPPED_FILE_NAME);
    // With the mask cleared, the file shows the mode that create_shmem_mmap itself arranges; a
    // usual mask of 022 could turn 0660 into 0640. It is restored before the first assertion,
    // which might return early.
    mode_t old_mask = umask(0);
    void* p = nullptr;
    int retval = create_shmem_mmap(file.c_str(), sizeof(SHM_CHANNELS), &p);
    umask(old_mask);
    ASSERT_EQ(retval, 0);
    ASSERT_NE(p, nullptr);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_size, static_cast<off_t>(sizeof(SHM_CHANNELS)));

    auto* block = static_cast<SHM_CHANNELS*>(p);
    exchange_with_child(block, [file]() -> SHM_CHANNELS* {
        void* q = nullptr;
        size_t size = 0;
        if (attach_shmem_mmap(file.c_str(), &q, &size) || size < sizeof(SHM_CHANNELS)) {
            return nullptr;
        }
        return static_cast<SHM_CHANNELS*>(q);
    });
    EXPECT_EQ(detach_shmem_mmap(p, sizeof(SHM_CHANNELS)), 0);
    EXPECT_EQ(destroy_shmem_mmap(0), 0);
}

TEST_F(ChannelsShmemTest, MappedFileSizes) {
    // p points at itself as a non-null marker, so a null afterwards must have been stored by the
    // call. It is set again before each failing call.
    void* p = &p;
    // A size of 0 maps nothing.
    EXPECT_EQ(create_shmem_mmap(path("zero").c_str(), 0, &p), ERR_SHMGET);
    EXPECT_EQ(p, nullptr);

    // Missing and empty files cannot be attached.
    p = &p;
    EXPECT_EQ(attach_shmem_mmap(path("missing").c_str(), &p), ERR_SHMGET);
    EXPECT_EQ(p, nullptr);
    std::ofstream(path("empty")).close();
    p = &p;
    EXPECT_EQ(attach_shmem_mmap(path("empty").c_str(), &p), ERR_SHMGET);
    EXPECT_EQ(p, nullptr);

    // A longer file keeps its length and its content.
    std::string longer = path("longer");
    {
        std::ofstream out(longer, std::ios::binary);
        out << std::string(10000, 'L');
    }
    // Maps less than the file holds: index 8191 is the last byte of the mapping, and the 1808
    // bytes behind it must survive.
    ASSERT_EQ(create_shmem_mmap(longer.c_str(), 8192, &p), 0);
    EXPECT_EQ(static_cast<char*>(p)[8191], 'L');
    detach_shmem_mmap(p, 8192);
    EXPECT_EQ(fs::file_size(longer), 10000u);

    // Attaching maps the whole file.
    size_t size = 0;
    ASSERT_EQ(attach_shmem_mmap(longer.c_str(), &p, &size), 0);
    EXPECT_EQ(size, 10000u);
    EXPECT_EQ(static_cast<char*>(p)[9999], 'L');
    detach_shmem_mmap(p, size);

    // A shorter file is extended with zeros after what it holds.
    std::string shorter = path("shorter");
    {
        std::ofstream out(shorter, std::ios::binary);
        out << "abc";
    }
    // The opposite case: 3 bytes grow to 8192, so the last mapped byte lies in the added part and
    // must read as zero.
    ASSERT_EQ(create_shmem_mmap(shorter.c_str(), 8192, &p), 0);
    EXPECT_EQ(memcmp(p, "abc", 3), 0);
    EXPECT_EQ(static_cast<char*>(p)[8191], 0);
    detach_shmem_mmap(p, 8192);
    EXPECT_EQ(fs::file_size(shorter), 8192u);
}

}  // namespace
