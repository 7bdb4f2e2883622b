// The archive steps through the real wrapper: hostile input archives in a
// small tmpfs slot (refused before writing or stopped, the slot as it was,
// the message), members named like the wrapper's own files, a packing that
// runs out of space, and an output archive of 70,000 members that the
// common tools and our own unpacker read whole.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/integration/fault_fixture.h"
#include "tests/zip/hostile_archives.h"
#include "zip/kalto_zip.h"

namespace wrapper_it {
namespace {

// The wrapper's own files, left out when the slot is compared before and
// after a run.
const std::set<std::string> kOwnFiles = {"stderr.txt",
                                         "stderr.old",
                                         "wrapper_checkpoint.txt",
                                         "wrapper_checkpoint_temp.txt",
                                         "initial_file_list",
                                         "initial_file_list_temp",
                                         "kalto_mmap_file",
                                         "kalto_finish_called",
                                         "kalto_lockfile",
                                         "temp.zip",
                                         "wrapper_processes.txt",
                                         "wrapper_processes_temp.txt"};

class ArchiveIt : public FaultSlot {
  protected:
    // Mounts a tmpfs of `size` (e.g. "64m") on the slot, in a mount
    // namespace of this process's own; skips the test when it can't.
    bool mount_slot(const std::string& size) {
        static bool unshared = false;
        if (!unshared) {
            if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                return false;
            }
            unshared = true;
        }
        if (mount("kalto_archive", slot.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                  ("size=" + size + ",mode=0755").c_str()) != 0) {
            return false;
        }
        mounted = true;
        return true;
    }

    // Every path below the slot (hidden ones too) but the wrapper's own
    // files, with the size of each file.
    std::string slot_listing() const {
        std::string out;
        std::string text = shell("cd '" + slot + "' && find . -printf '%P %s %y\\n' | sort");
        size_t start = 0;
        while (start < text.size()) {
            size_t nl = text.find('\n', start);
            if (nl == std::string::npos) nl = text.size();
            std::string line = text.substr(start, nl - start);
            start = nl + 1;
            std::string name = line.substr(0, line.find(' '));
            if (name.empty() || kOwnFiles.count(name)) continue;
            out += line + "\n";
        }
        return out;
    }

    void make_hostile(const std::string& kind, const std::string& count = "") {
        write(base + "/make.py", hostile_zip::kScript);
        ASSERT_EQ(
            system(("python3 '" + base + "/make.py' '" + path("in.zip") + "' " + kind + " " + count)
                       .c_str()),
            0)
            << kind;
    }

    void write(const std::string& file, const std::string& text) const {
        write_file(file[0] == '/' ? file : path(file), text);
    }
};

TEST_F(ArchiveIt, HostileInputArchivesInASmallSlot) {
    if (!mount_slot("64m")) GTEST_SKIP() << "no tmpfs can be mounted: " << strerror(errno);
    const std::string unpacked = "wrapper: input archive in.zip";
    struct Case {
        const char* kind;
        int code;
        std::string line;  // a part of the plain line
    } cases[] = {
        // Refused before anything is written: 4 GiB declared, the budget is
        // what the 64 MiB file system has free less 5 % of it.
        {"bomb", KALTO_ZIP_ERR_TOO_BIG,
         unpacked + " can't be unpacked: it declares 4,294,967,305 bytes in 2 members, more than "
                    "the budget of "},
        // Stopped at its declared size, then undone.
        {"liar", KALTO_ZIP_ERR_BAD_ARCHIVE,
         unpacked + ": member \"liar\" refused: its data is damaged"},
        {"shared", KALTO_ZIP_ERR_BAD_ARCHIVE,
         unpacked + ": member \"copy1\" refused: it shares its local header and data with "
                    "another member"},
        {"overlap", KALTO_ZIP_ERR_BAD_ARCHIVE,
         unpacked + ": member \"b\" refused: its data overlaps that of another member"},
        {"badcrc", KALTO_ZIP_ERR_BAD_ARCHIVE,
         unpacked + ": member \"bad.txt\" refused: its data is damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        shell("rm -rf '" + slot + "'/* '" + slot + "'/.[!.]*");
        write("x.txt", "the slot's own x");
        make_hostile(c.kind);
        write_job("<unzip_input><zipfilename>in.zip</zipfilename></unzip_input>\n" +
                  task("--write ran yes"));
        const std::string before = slot_listing();
        EXPECT_EQ(run_wrapper(), 1) << logs();
        EXPECT_NE(log().find("kalto_unzip() error: " + std::to_string(c.code) + "\n" + c.line),
                  std::string::npos)
            << log();
        EXPECT_EQ(slot_listing(), before);
        EXPECT_EQ(read("x.txt"), "the slot's own x");
        EXPECT_FALSE(has("ran"));
        if (c.code == KALTO_ZIP_ERR_TOO_BIG) {
            // The budget's reason names the file system and the reserve.
            EXPECT_NE(log().find(" bytes (the file system's "), std::string::npos) << log();
        }
    }
}

TEST_F(ArchiveIt, DiskBoundOfTheInitData) {
    if (!mount_slot("64m")) GTEST_SKIP() << "no tmpfs can be mounted: " << strerror(errno);
    write(base + "/big", std::string(3 << 20, 'b'));
    std::vector<std::string> files = {base + "/big"};
    ASSERT_EQ(kalto_zip(KALTO_ZIP_PACK, path("in.zip"), &files), 0);
    attach_client();
    FILE* f = fopen(path("init_data.xml").c_str(), "r");
    ASSERT_NE(f, nullptr);
    APP_INIT_DATA aid;
    ASSERT_EQ(parse_init_data_file(f, aid), 0);
    fclose(f);
    aid.rsc_disk_bound = 2e6;
    f = fopen(path("init_data.xml").c_str(), "w");
    ASSERT_NE(f, nullptr);
    write_init_data_file(f, aid);
    fclose(f);
    write_job("<unzip_input><zipfilename>in.zip</zipfilename></unzip_input>\n" +
              task("--write ran yes"));
    EXPECT_EQ(run_wrapper(), 1) << logs();
    EXPECT_NE(log().find("kalto_unzip() error: " + std::to_string(KALTO_ZIP_ERR_TOO_BIG) +
                         "\nwrapper: input archive in.zip can't be unpacked: it declares "
                         "3,145,728 bytes in 1 members, more than the budget of "),
              std::string::npos)
        << log();
    EXPECT_NE(log().find("bytes (the job's disk bound of 2,000,000 bytes less the "),
              std::string::npos)
        << log();
    EXPECT_FALSE(has("big"));
    EXPECT_FALSE(has("ran"));
}

TEST_F(ArchiveIt, MembersNamedLikeTheWrappersFilesAreNotWritten) {
    make_hostile("reserved");
    write_job("<unzip_input><zipfilename>in.zip</zipfilename></unzip_input>\n" +
              task("--write ran yes"));
    EXPECT_EQ(run_wrapper(), 0) << logs();
    const std::string own = "\" not written: the name is the wrapper's own\n";
    for (const char* m :
         {"stderr.txt", "wrapper_checkpoint.txt", "job.xml/x", "./initial_file_list"}) {
        EXPECT_NE(log().find("wrapper: input archive in.zip: member \"" + std::string(m) + own),
                  std::string::npos)
            << m << "\n"
            << log();
    }
    // The one task ran (the archive's checkpoint would have skipped it), the
    // rest of the archive is there, and the log is the wrapper's.
    EXPECT_EQ(read("ran"), "yes");
    EXPECT_EQ(read("ok.txt"), "fine\n");
    EXPECT_EQ(read("first.txt"), "harmless\n");
    EXPECT_EQ(log().find("a log of the archive"), std::string::npos);
    EXPECT_FALSE(has("in.zip"));
}

TEST_F(ArchiveIt, PackingOutOfSpaceNamesTheCause) {
    if (!mount_slot("8m")) GTEST_SKIP() << "no tmpfs can be mounted: " << strerror(errno);
    // The task writes 3 MiB that do not compress, then fills the disk but
    // for 64 KiB: the archive can't be written.
    write(base + "/fill.py",
          "import os\n"
          "open('out_big', 'wb').write(os.urandom(3 << 20))\n"
          "v = os.statvfs('.')\n"
          "open('filler', 'wb').write(b'f' * (v.f_bavail * v.f_frsize - (64 << 10)))\n");
    write_job(
        "<zip_output><zipfilename>result.zip</zipfilename><filename>^out_</filename>"
        "</zip_output>\n<task><application>/usr/bin/python3</application><command_line>" +
        base + "/fill.py</command_line></task>\n");
    EXPECT_EQ(run_wrapper(), 1) << logs();
    EXPECT_NE(log().find("kalto_zip() failed: " + std::to_string(KALTO_ZIP_ERR_WRITE) +
                         "\nwrapper: the output archive can't be built: the archive can't be "
                         "written: No space left on device\n"),
              std::string::npos)
        << log();
    EXPECT_FALSE(has("result.zip"));
    EXPECT_FALSE(has("temp.zip"));
}

TEST_F(ArchiveIt, OutputArchiveOfSeventyThousandMembers) {
    write(base + "/many.py",
          "for i in range(70000):\n"
          "    open('out_%06d' % i, 'w').write(str(i) * (i % 7))\n");
    write_job(
        "<zip_output><zipfilename>result.zip</zipfilename><filename>^out_</filename>"
        "</zip_output>\n<task><application>/usr/bin/python3</application><command_line>" +
        base + "/many.py</command_line></task>\n");
    ASSERT_EQ(run_wrapper({}, 120), 0) << logs();
    ASSERT_TRUE(has("result.zip"));
    EXPECT_EQ(shell("unzip -tq '" + path("result.zip") + "' >/dev/null 2>&1; echo $?"), "0\n");
    const std::string check =
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "names = z.namelist()\n"
        "assert len(names) == 70000, len(names)\n"
        "for n in names:\n"
        "    i = int(n[4:])\n"
        "    assert z.read(n) == (str(i) * (i % 7)).encode(), n\n"
        "    assert open(sys.argv[2] + '/' + n).read() == str(i) * (i % 7), n\n"
        "print('intact')\n";
    write(base + "/check.py", check);
    ASSERT_EQ(kalto_zip(KALTO_ZIP_UNPACK, path("result.zip"), base + "/out"), 0);
    EXPECT_EQ(shell("python3 '" + base + "/check.py' '" + path("result.zip") + "' '" + base +
                    "/out' 2>&1"),
              "intact\n");
}

}  // namespace
}  // namespace wrapper_it
