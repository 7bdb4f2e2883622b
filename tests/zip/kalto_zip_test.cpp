#include "zip/kalto_zip.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/test_util.h"
#include "tests/zip/hostile_archives.h"
#include "tests/zip/result_files.h"

namespace {

// A fresh directory under /tmp for each test, removed afterwards.
class ZipTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(scratch.made()); }
    void TearDown() override {
        // Tests take rights away; removal needs them back.
        run("chmod -R u+rwx '" + dir + "' 2>/dev/null");
        ASSERT_TRUE(scratch.remove());
    }

    std::string path(const std::string& rel) const { return dir + "/" + rel; }

    void enter(const std::string& rel) { ASSERT_TRUE(scratch.enter(rel)); }

    static int run(const std::string& cmd) { return system(cmd.c_str()); }

    // Runs a Python script (given as text) with arguments; returns its exit
    // status and leaves its standard output in `out`.
    int python(const std::string& script, const std::string& args, std::string* out = nullptr) {
        std::string sp = path("script.py");
        write(sp, script);
        std::string op = path("script.out");
        int rc = run("python3 '" + sp + "' " + args + " > '" + op + "'");
        if (out) *out = read(op);
        unlink(op.c_str());
        unlink(sp.c_str());
        return rc;
    }

    static void write(const std::string& p, const std::string& data, mode_t mode = 0644) {
        std::string d = p.substr(0, p.find_last_of('/'));
        run("mkdir -p '" + d + "'");
        test_util::write_file(p, data);
        chmod(p.c_str(), mode);
    }

    static std::string read(const std::string& p) { return test_util::read_file(p); }
    static bool exists(const std::string& p) { return test_util::exists(p); }

    static mode_t mode_of(const std::string& p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }

    static time_t mtime_of(const std::string& p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 ? st.st_mtime : 0;
    }

    static void set_mtime(const std::string& p, time_t t) {
        struct utimbuf u = {t, t};
        utime(p.c_str(), &u);
    }

    static std::string random_bytes(size_t n, unsigned seed) {
        std::mt19937 gen(seed);
        std::string s(n, '\0');
        for (char& c : s) c = static_cast<char>(gen() & 0xff);
        return s;
    }

    // Whether a command-line tool is installed.
    static bool have_tool(const char* name) {
        return system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
    }

    // Every reader at hand reads `zip` back as the files of `src`, byte for
    // byte: our unpacker, unzip's test, 7-Zip's test and bsdtar. A reader that
    // is not installed is passed over with a note.
    void expect_every_reader_agrees(const std::string& zip, const std::string& src) {
        std::string q = "'" + zip + "'";
        std::string ours = path("back_ours"), tar = path("back_tar");
        ASSERT_EQ(kalto_zip(KALTO_ZIP_UNPACK, zip, ours), 0);
        EXPECT_EQ(run("diff -r '" + src + "' '" + ours + "'"), 0) << "our unpacker";
        EXPECT_EQ(run("unzip -tq " + q + " >/dev/null"), 0) << "unzip -t";
        if (have_tool("7z")) {
            EXPECT_EQ(run("7z t " + q + " >/dev/null"), 0) << "7z t";
        } else {
            GTEST_LOG_(INFO) << "7z is not installed: its test is passed over";
        }
        if (have_tool("bsdtar")) {
            EXPECT_EQ(run("mkdir -p '" + tar + "' && bsdtar -xf " + q + " -C '" + tar +
                          "' && diff -r '" + src + "' '" + tar + "'"),
                      0)
                << "bsdtar";
        } else {
            GTEST_LOG_(INFO) << "bsdtar is not installed: its reading is passed over";
        }
        run("rm -rf '" + ours + "' '" + tar + "'");
    }

    test_util::ScratchDir scratch{"kalto_zip_test"};
    std::string dir = scratch.path();
};

// Python check of an archive we wrote: prints one line per member with its
// name, method, level flags, Unix mode, whether its compressed size is at
// most that of zlib's level 9 on the same data (a few bytes of block
// framing aside), and the local date and time.
const char* kDescribe = R"PY(
import sys, zipfile, zlib
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
for i in z.infolist():
    data = z.read(i)
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    level9 = i.compress_size <= len(c.compress(data) + c.flush()) + 16
    print(i.filename, i.compress_type, i.flag_bits & 6, oct((i.external_attr >> 16) & 0o7777),
          level9, "%04d%02d%02d%02d%02d%02d" % i.date_time)
)PY";

using ZipPack = ZipTest;

TEST_F(ZipPack, ArchiveIsStandardAndRoundTrips) {
    write(path("src/sub/notes.txt"), std::string(50000, 'x') + "tail\n");
    write(path("src/data.bin"), random_bytes(300000, 1));
    write(path("src/run.sh"), "#!/bin/sh\necho hi\n", 0755);
    write(path("src/setuid"), "s", 04755);
    write(path("src/empty"), "");
    set_mtime(path("src/data.bin"), 1300000001);  // an odd second
    std::vector<std::string> files = {path("src/sub/notes.txt"), path("src/data.bin"),
                                      path("src/run.sh"), path("src/setuid"), path("src/empty")};
    std::string zip = path("out.zip");

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int r = kalto_zip(KALTO_ZIP_PACK, zip, &files);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(r, 0);

    EXPECT_EQ(run("unzip -tq '" + zip + "' >/dev/null"), 0);
    std::string out;
    ASSERT_EQ(python(kDescribe, "'" + zip + "'", &out), 0);
    std::istringstream lines(out);
    std::map<std::string, std::string> modes = {{"notes.txt", "0o644"},
                                                {"data.bin", "0o644"},
                                                {"run.sh", "0o755"},
                                                {"setuid", "0o4755"},
                                                {"empty", "0o644"}};
    std::vector<std::string> names;
    std::string name, method, flags, mode, level9, date;
    while (lines >> name >> method >> flags >> mode >> level9 >> date) {
        names.push_back(name);
        EXPECT_EQ(method, "8") << name;  // Deflate
        EXPECT_EQ(flags, "2") << name;   // maximum compression
        EXPECT_EQ(level9, "True") << name;
        EXPECT_EQ(mode, modes[name]) << name;
        if (name == "data.bin") {
            time_t t = 1300000001;
            struct tm tm;
            localtime_r(&t, &tm);
            char want[96];
            snprintf(want, sizeof want, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec / 2 * 2);
            EXPECT_EQ(date, want);  // two-second resolution, rounded down
        }
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"notes.txt", "data.bin", "run.sh", "setuid", "empty"}));

    // Back through our own unpacker: contents, permissions, times.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r = kalto_zip(KALTO_ZIP_UNPACK, zip, path("dest/inner"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(r, 0);
    EXPECT_EQ(read(path("dest/inner/notes.txt")), read(path("src/sub/notes.txt")));
    EXPECT_EQ(read(path("dest/inner/data.bin")), read(path("src/data.bin")));
    EXPECT_EQ(read(path("dest/inner/empty")), "");
    EXPECT_EQ(mode_of(path("dest/inner/run.sh")), 0755u);
    EXPECT_EQ(mode_of(path("dest/inner/setuid")), 0755u);  // set-user bit dropped
    EXPECT_EQ(mode_of(path("dest/inner/notes.txt")), 0644u);
    EXPECT_EQ(mtime_of(path("dest/inner/data.bin")), 1300000001);
    EXPECT_EQ(mtime_of(path("dest/inner/run.sh")), mtime_of(path("src/run.sh")));
}

// Archives every reader reads back byte for byte: a mix of text,
// incompressible and empty files; and a file of 100 MiB, past the size
// deflated whole, whose chunks join into one stream (compressible and
// random stretches, the end not on a chunk boundary, or just on one).
TEST_F(ZipPack, EveryReaderReadsItBack) {
    std::string small = path("small");
    write(small + "/text.txt", std::string(200000, 'a') + "words and more words\n");
    write(small + "/random.bin", random_bytes(1 << 20, 7));
    write(small + "/empty", "");
    write(small + "/empty2", "");
    std::vector<std::string> files = {small + "/text.txt", small + "/random.bin", small + "/empty",
                                      small + "/empty2"};
    ASSERT_EQ(kalto_zip(KALTO_ZIP_PACK, path("small.zip"), &files), 0);
    expect_every_reader_agrees(path("small.zip"), small);

    std::string big = path("big");
    {
        std::string data;
        data.reserve(100u << 20);
        std::mt19937 gen(3);
        while (data.size() < (100u << 20) + 12345) {
            if (gen() % 3 == 0) {
                data += random_bytes(1 << 20, gen());
            } else {
                std::string line = "line " + std::to_string(gen() % 1000) + " of the log\n";
                for (size_t n = 0; n < (1u << 20); n += line.size()) data += line;
            }
        }
        data.resize((100u << 20) + 12345);
        write(big + "/big.bin", data);
    }
    files = {big + "/big.bin"};
    ASSERT_EQ(kalto_zip(KALTO_ZIP_PACK, path("big.zip"), &files), 0);
    struct stat st;
    ASSERT_EQ(stat(path("big.zip").c_str(), &st), 0);
    EXPECT_LT(st.st_size, 100 << 20);  // the text stretches did compress
    expect_every_reader_agrees(path("big.zip"), big);

    // On two threads a 72 MiB file is nine full batches of two chunks: the
    // stream is ended after the last, with nothing left to read.
    std::string even = path("even");
    std::string line = "an even line\n";
    std::string data;
    while (data.size() < (72u << 20)) data += line;
    data.resize(72u << 20);
    write(even + "/even.bin", data);
    files = {even + "/even.bin"};
    kalto_zip_set_threads(2);
    int r = kalto_zip(KALTO_ZIP_PACK, path("even.zip"), &files);
    kalto_zip_set_threads(0);
    ASSERT_EQ(r, 0);
    expect_every_reader_agrees(path("even.zip"), even);
}

// A small set of the kinds of files science programs write (logs, tables,
// records, configuration, float arrays, compressed data), of the sizes
// they come in: every reader reads the archive back, and it is no larger
// than the zip tool's at its highest level.
TEST_F(ZipPack, ResultFilesReadBackAndBeatTheZipTool) {
    std::string src = path("results");
    run("mkdir -p '" + src + "'");
    std::vector<std::string> files = result_files::make(src, 4e6, 150, 7);
    ASSERT_GT(files.size(), 100u);
    ASSERT_EQ(kalto_zip(KALTO_ZIP_PACK, path("results.zip"), &files), 0);
    expect_every_reader_agrees(path("results.zip"), src);

    std::string list = path("list");
    {
        std::ofstream l(list);
        for (const std::string& f : files) l << f << "\n";
    }
    ASSERT_EQ(run("zip -j9q '" + path("tool.zip") + "' -@ < '" + list + "'"), 0);
    struct stat ours, tool;
    ASSERT_EQ(stat(path("results.zip").c_str(), &ours), 0);
    ASSERT_EQ(stat(path("tool.zip").c_str(), &tool), 0);
    EXPECT_LT(ours.st_size, tool.st_size);
}

TEST_F(ZipPack, ManyFilesKeepListOrder) {
    // Enough members, of mixed sizes, to keep several compressing threads
    // busy; the archive must still list them in the caller's order.
    std::vector<std::string> files;
    for (int i = 0; i < 40; ++i) {
        std::string p = path("m/f" + std::to_string((i * 7) % 40));
        write(p, random_bytes(static_cast<size_t>(i % 5) * 40000, static_cast<unsigned>(i)) +
                     std::string(static_cast<size_t>(i) * 1000, 'a'));
        files.push_back(p);
    }
    ASSERT_EQ(kalto_zip(KALTO_ZIP_PACK, path("m.zip"), &files), 0);
    std::string out;
    ASSERT_EQ(python("import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\n"
                     "assert z.testzip() is None\nprint(' '.join(z.namelist()))\n",
                     "'" + path("m.zip") + "'", &out),
              0);
    std::string want;
    for (const std::string& f : files)
        want += (want.empty() ? "" : " ") + f.substr(f.rfind('/') + 1);
    EXPECT_EQ(out, want + "\n");
    ASSERT_EQ(kalto_zip(KALTO_ZIP_UNPACK, path("m.zip"), path("back")), 0);
    for (const std::string& f : files) {
        EXPECT_EQ(read(path("back/" + f.substr(f.rfind('/') + 1))), read(f)) << f;
    }
}

TEST_F(ZipPack, ReplacesExistingArchiveAndSkipsDirectories) {
    write(path("a"), "A");
    write(path("b"), "B");
    write(path("c"), "C");
    std::vector<std::string> first = {path("a"), path("b")};
    ASSERT_EQ(kalto_zip(KALTO_ZIP_PACK, path("x.zip"), &first), 0);
    run("mkdir -p '" + path("d/inner") + "'");
    write(path("d/inner/deep"), "D");
    std::vector<std::string> second = {path("d"), path("c")};
    ASSERT_EQ(kalto_zip(KALTO_ZIP_PACK, path("x.zip"), &second), 0);
    std::string out;
    ASSERT_EQ(python("import sys, zipfile\nprint(zipfile.ZipFile(sys.argv[1]).namelist())\n",
                     "'" + path("x.zip") + "'", &out),
              0);
    EXPECT_EQ(out, "['c']\n");
}

TEST_F(ZipPack, RequestsThatMakeNoArchive) {
    write(path("one/same.txt"), "1");
    write(path("two/same.txt"), "2");
    run("mkdir -p '" + path("emptydir") + "'");
    struct Case {
        const char* what;
        std::vector<std::string> files;
        int code;
        std::string culprit;
    } cases[] = {
        {"empty list", {}, KALTO_ZIP_ERR_NOTHING_TO_PACK, ""},
        {"only a directory", {path("emptydir")}, KALTO_ZIP_ERR_NOTHING_TO_PACK, ""},
        {"same bare name",
         {path("one/same.txt"), path("two/same.txt")},
         KALTO_ZIP_ERR_DUPLICATE_NAME,
         path("two/same.txt")},
        // A regular file whose reading fails.
        {"read error",
         {path("one/same.txt"), "/proc/self/mem"},
         KALTO_ZIP_ERR_READ,
         "/proc/self/mem"},
    };
    for (const Case& c : cases) {
        write(path("old.zip"), "an earlier archive");
        ZipReport report;
        EXPECT_EQ(kalto_zip(KALTO_ZIP_PACK, path("old.zip"), &c.files, report), c.code) << c.what;
        EXPECT_FALSE(exists(path("old.zip"))) << c.what;
        EXPECT_EQ(report.culprit, c.culprit) << c.what;
        EXPECT_FALSE(report.reason.empty()) << c.what;
    }
    write(path("old.zip"), "an earlier archive");
    EXPECT_NE(kalto_zip(KALTO_ZIP_PACK, path("old.zip"), nullptr), 0);
    EXPECT_FALSE(exists(path("old.zip")));
    EXPECT_EQ(kalto_zip(KALTO_ZIP_PACK, nullptr, "x"), KALTO_ZIP_ERR_ARGS);
    EXPECT_EQ(kalto_zip(KALTO_ZIP_PACK, "", "x"), KALTO_ZIP_ERR_ARGS);
    // No file has the empty name: nothing to unpack.
    EXPECT_EQ(kalto_zip(KALTO_ZIP_UNPACK, "", ""), KALTO_ZIP_ERR_NO_ARCHIVE);
    EXPECT_EQ(kalto_zip(KALTO_ZIP_UNPACK, std::string(), nullptr), KALTO_ZIP_ERR_NO_ARCHIVE);
}

TEST_F(ZipPack, EntriesThatAreNoRegularFileAreLeftOut) {
    write(path("d/a.txt"), "A");
    write(path("d/z.txt"), "Z");
    run("mkdir -p '" + path("d/sub") + "'");
    run("ln -s nowhere '" + path("d/dangling") + "'");
    run("ln -s loop '" + path("d/loop") + "'");
    ASSERT_EQ(mkfifo(path("d/fifo").c_str(), 0644), 0);
    struct Case {
        std::string path;
        const char* words;  // in the reason
    } left[] = {
        {path("d/sub"), "directory"},
        {path("d/dangling"), "leads nowhere"},
        {path("d/loop"), "loop"},
        {path("d/fifo"), "pipe"},
        {path("d/gone"), "no longer exists"},
        {"", "names no file"},
    };
    std::vector<std::string> files = {path("d/a.txt")};
    for (const Case& c : left) files.push_back(c.path);
    files.push_back(path("d/z.txt"));

    ZipReport report;
    ASSERT_EQ(kalto_zip(KALTO_ZIP_PACK, path("x.zip"), &files, report), 0);
    std::string out;
    ASSERT_EQ(python("import sys, zipfile\nprint(zipfile.ZipFile(sys.argv[1]).namelist())\n",
                     "'" + path("x.zip") + "'", &out),
              0);
    EXPECT_EQ(out, "['a.txt', 'z.txt']\n");
    ASSERT_EQ(report.left_out.size(), std::size(left));
    for (size_t i = 0; i < std::size(left); ++i) {
        EXPECT_EQ(report.left_out[i].path, left[i].path);
        EXPECT_NE(report.left_out[i].reason.find(left[i].words), std::string::npos)
            << report.left_out[i].reason;
    }
    EXPECT_TRUE(report.culprit.empty());
}

TEST_F(ZipPack, Zip64MembersOnSmallFiles) {
    // Members as large as 4 GiB take too long for a unit test; the ZIP64
    // path is the same for any size once the threshold is lowered.
    kalto_zip_set_zip64_threshold(0);
    write(path("big1"), random_bytes(100000, 3));
    write(path("big2"), std::string(70000, 'q'));
    std::vector<std::string> files = {path("big1"), path("big2")};
    int r = kalto_zip(KALTO_ZIP_PACK, path("z64.zip"), &files);
    kalto_zip_set_zip64_threshold(0xF0000000ULL);
    ASSERT_EQ(r, 0);
    EXPECT_EQ(run("unzip -tq '" + path("z64.zip") + "' >/dev/null"), 0);
    // Every local header carries a ZIP64 extra block (tag 1) and asks for
    // version 4.5 to extract.
    std::string out;
    ASSERT_EQ(python(R"PY(
import sys, struct, zipfile
data = open(sys.argv[1], 'rb').read()
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
for i in z.infolist():
    off = i.header_offset
    n, m = struct.unpack('<HH', data[off + 26:off + 30])
    extra = data[off + 30 + n:off + 30 + n + m]
    tags = []
    while len(extra) >= 4:
        t, l = struct.unpack('<HH', extra[:4]); tags.append(t); extra = extra[4 + l:]
    print(i.filename, 1 in tags, struct.unpack('<H', data[off + 4:off + 6])[0])
)PY",
                     "'" + path("z64.zip") + "'", &out),
              0);
    EXPECT_EQ(out, "big1 True 45\nbig2 True 45\n");
    ASSERT_EQ(kalto_zip(KALTO_ZIP_UNPACK, path("z64.zip"), path("out")), 0);
    EXPECT_EQ(read(path("out/big1")), read(path("big1")));
    EXPECT_EQ(read(path("out/big2")), read(path("big2")));
}

using ZipUnpack = ZipTest;

TEST_F(ZipUnpack, ArchiveOfTheZipToolFileForFile) {
    write(path("tree/top.txt"), "top\n");
    write(path("tree/bin/tool"), random_bytes(20000, 5), 0750);
    write(path("tree/a/b/c/deep.dat"), std::string(100000, 'z'));
    run("mkdir -p '" + path("tree/emptydir") + "'");
    run("ln -s top.txt '" + path("tree/link") + "'");
    ASSERT_EQ(run("cd '" + path("tree") + "' && zip -qry '" + path("t.zip") + "' ."), 0);
    ASSERT_EQ(kalto_zip(KALTO_ZIP_UNPACK, path("t.zip"), path("out")), 0);
    EXPECT_EQ(run("diff -r '" + path("tree") + "' '" + path("out") + "'"), 0);
    EXPECT_EQ(mode_of(path("out/bin/tool")), 0750u);
    EXPECT_EQ(mtime_of(path("out/a/b/c/deep.dat")), mtime_of(path("tree/a/b/c/deep.dat")));
    char target[64] = {};
    ASSERT_GT(readlink(path("out/link").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "top.txt");
}

TEST_F(ZipUnpack, IntoWorkingDirectoryReplacingFiles) {
    write(path("src/f.txt"), "new contents");
    write(path("src/g.txt"), "also new");
    std::vector<std::string> files = {path("src/f.txt"), path("src/g.txt")};
    ASSERT_EQ(kalto_zip(KALTO_ZIP_PACK, path("in.zip"), &files), 0);

    run("mkdir -p '" + path("slot") + "' '" + path("outside") + "'");
    write(path("slot/f.txt"), "old", 0444);  // read-only: replaced without asking
    // An existing link to a file outside, and a hard link to one: the member
    // replaces the name, never the file behind it.
    write(path("outside/target"), "keep me");
    run("ln -s '" + path("outside/target") + "' '" + path("slot/g.txt") + "'");
    write(path("outside/hard"), "keep me too");
    ASSERT_EQ(run("ln '" + path("outside/hard") + "' '" + path("slot/h.txt") + "'"), 0);
    write(path("src/h.txt"), "hard replaced");
    files.push_back(path("src/h.txt"));
    ASSERT_EQ(kalto_zip(KALTO_ZIP_PACK, path("in.zip"), &files), 0);

    enter("slot");
    ASSERT_EQ(kalto_zip(KALTO_ZIP_UNPACK, "../in.zip", nullptr), 0);
    EXPECT_EQ(read("f.txt"), "new contents");
    EXPECT_EQ(read("g.txt"), "also new");
    EXPECT_EQ(read("h.txt"), "hard replaced");
    EXPECT_EQ(read(path("outside/target")), "keep me");
    EXPECT_EQ(read(path("outside/hard")), "keep me too");
    // Two or more entries name no target: the working directory again.
    std::vector<std::string> two = {path("ignored1"), path("ignored2")};
    ASSERT_EQ(kalto_zip(KALTO_ZIP_UNPACK, std::string("../in.zip"), &two), 0);
    EXPECT_FALSE(exists(path("ignored1")));
}

TEST_F(ZipUnpack, MissingOrBrokenArchives) {
    EXPECT_EQ(kalto_zip(KALTO_ZIP_UNPACK, path("none.zip"), path("out")), KALTO_ZIP_ERR_NO_ARCHIVE);
    EXPECT_FALSE(exists(path("out")));

    write(path("src/a.txt"), random_bytes(200000, 7));
    std::vector<std::string> files = {path("src/a.txt")};
    ASSERT_EQ(kalto_zip(KALTO_ZIP_PACK, path("good.zip"), &files), 0);
    std::string good = read(path("good.zip"));

    // Same length, one byte of the compressed data changed: CRC or inflate
    // error, and the partial file is not left behind.
    std::string flipped = good;
    flipped[30 + 5 + 9 + 1000] ^= 0x55;
    // Cut in the middle: the central directory is gone.
    std::string cut = good.substr(0, good.size() / 2);
    struct Case {
        const char* what;
        std::string data;
    } cases[] = {{"text file", "this is not an archive\n"},
                 {"empty file", ""},
                 {"truncated", cut},
                 {"damaged data", flipped}};
    for (const Case& c : cases) {
        write(path("bad.zip"), c.data);
        int r = kalto_zip(KALTO_ZIP_UNPACK, path("bad.zip"), path("out"));
        EXPECT_NE(r, 0) << c.what;
        EXPECT_NE(r, KALTO_ZIP_ERR_NO_ARCHIVE) << c.what;
        EXPECT_FALSE(exists(path("out/a.txt"))) << c.what;
    }
}

// Writes a hand-made archive: argv[1] is the archive, then name=content
// pairs; a name starting with "@" is stored as a symbolic link.
const char* kMakeArchive = R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    for arg in sys.argv[2:]:
        name, _, content = arg.partition('=')
        if name.startswith('@'):
            i = zipfile.ZipInfo(name[1:])
            i.create_system = 3
            i.external_attr = 0o120777 << 16
            z.writestr(i, content)
        else:
            z.writestr(name, content)
)PY";

TEST_F(ZipUnpack, HostileArchivesAreRefused) {
    run("mkdir -p '" + path("outside") + "' '" + path("slot/real") + "'");
    const std::string out = path("outside");
    run("ln -s '" + out + "' '" + path("slot/escape") + "'");
    // Every archive begins with a harmless member. Names and link targets
    // are checked before anything is written; a path through an existing
    // link, or a link whose folder on disk is higher than its name says, is
    // only seen when it is reached, and the unpack is then undone. Either
    // way the harmless member must not stay.
    struct Case {
        const char* what;
        std::string members;
        std::string culprit;
    } cases[] = {
        {"absolute name", "ok.txt=x '" + out + "/abs=x'", out + "/abs"},
        {"parent component", "ok.txt=x ../outside/up=x", "../outside/up"},
        {"parent inside the name", "ok.txt=x sub/../../outside/mid=x", "sub/../../outside/mid"},
        {"link member to an absolute path", "ok.txt=x @lnk=" + out, "lnk"},
        {"link member climbing out", "ok.txt=x @lnk=../outside", "lnk"},
        {"link climbing out of its folder", "ok.txt=x @a/lnk=../../outside", "a/lnk"},
        {"link climbing after a name", "ok.txt=x @lnk=real/../../outside", "lnk"},
        {"through an existing link", "ok.txt=x escape/through=x", "escape/through"},
        // up leads to the top, so lnk's folder is the top itself.
        {"link in a folder reached through a link", "ok.txt=x @a/b/up=../.. @a/b/up/lnk=../outside",
         "a/b/up/lnk"},
    };
    for (const Case& c : cases) {
        run("rm -rf '" + path("slot/ok.txt") + "' '" + path("slot/a") + "'");
        ASSERT_EQ(python(kMakeArchive, "'" + path("h.zip") + "' " + c.members), 0) << c.what;
        ZipReport report;
        const std::vector<std::string> slot = {path("slot")};
        EXPECT_EQ(kalto_zip(KALTO_ZIP_UNPACK, path("h.zip"), &slot, report),
                  KALTO_ZIP_ERR_UNSAFE_MEMBER)
            << c.what;
        EXPECT_EQ(run("test -z \"$(ls -A '" + out + "')\""), 0) << c.what << ": wrote outside";
        EXPECT_FALSE(exists(path("slot/ok.txt"))) << c.what;
        EXPECT_FALSE(exists(path("slot/lnk"))) << c.what;
        EXPECT_FALSE(exists(path("slot/a"))) << c.what << ": directories made stay";
        EXPECT_EQ(report.culprit, c.culprit) << c.what;
        EXPECT_FALSE(report.reason.empty()) << c.what;
    }

    // Links that stay inside are fine, and writing through them too.
    run("ln -s real '" + path("slot/inner") + "'");
    ASSERT_EQ(python(kMakeArchive, "'" + path("h.zip") + "' inner/f=through @down=real/f ./dot=d"),
              0);
    ASSERT_EQ(kalto_zip(KALTO_ZIP_UNPACK, path("h.zip"), path("slot")), 0);
    EXPECT_EQ(read(path("slot/real/f")), "through");
    EXPECT_EQ(read(path("slot/down")), "through");
    EXPECT_EQ(read(path("slot/dot")), "d");
}

TEST_F(ZipUnpack, LinksThatClimbButStayInsideAreMade) {
    // A tree as packages ship it, packed by the zip tool with its links.
    write(path("tree/lib/tool"), "#!/bin/sh\n", 0755);
    write(path("tree/share/doc/a/readme"), "r");
    run("mkdir -p '" + path("tree/bin") + "' '" + path("tree/share/doc/b") + "'");
    run("ln -s ../lib/tool '" + path("tree/bin/tool") + "'");
    run("ln -s ../../../lib/tool '" + path("tree/share/doc/b/tool") + "'");
    run("ln -s ./../a/readme '" + path("tree/share/doc/b/readme") + "'");
    run("ln -s .. '" + path("tree/share/doc/up") + "'");
    ASSERT_EQ(run("cd '" + path("tree") + "' && zip -qry '" + path("t.zip") + "' ."), 0);
    ZipReport report;
    const std::vector<std::string> dest = {path("out")};
    ASSERT_EQ(kalto_zip(KALTO_ZIP_UNPACK, path("t.zip"), &dest, report), 0)
        << report.culprit << ": " << report.reason;
    EXPECT_EQ(read(path("out/bin/tool")), "#!/bin/sh\n");
    EXPECT_EQ(read(path("out/share/doc/b/tool")), "#!/bin/sh\n");
    EXPECT_EQ(read(path("out/share/doc/b/readme")), "r");
    char target[64] = {};
    ASSERT_GT(readlink(path("out/bin/tool").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "../lib/tool");
    EXPECT_EQ(read(path("out/share/doc/up/doc/a/readme")), "r");
}

TEST_F(ZipUnpack, RestoresDirectoryTree) {
    // Directory members and a read-only directory that still gets filled.
    ASSERT_EQ(python(R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    d = zipfile.ZipInfo('ro/'); d.create_system = 3; d.external_attr = (0o40555 << 16) | 0x10
    z.writestr(d, '')
    z.writestr('ro/inside.txt', 'filled')
    z.writestr('e/mpty/', '')
)PY",
                     "'" + path("d.zip") + "'"),
              0);
    ASSERT_EQ(kalto_zip(KALTO_ZIP_UNPACK, path("d.zip"), path("t")), 0);
    EXPECT_EQ(read(path("t/ro/inside.txt")), "filled");
    EXPECT_EQ(mode_of(path("t/ro")), 0555u);
    struct stat st;
    ASSERT_EQ(stat(path("t/e/mpty").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// An archive as other writers make it when members are large: sizes and
// offsets only in the ZIP64 blocks of the central directory, one member
// beyond 4 GiB (the file is sparse), and the ZIP64 end records.
const char* kMakeZip64Layout = R"PY(
import struct, zlib, sys
HOLE = 5 << 30
a = b'stored member data\n' * 3
b = b'deflated member ' * 500
c = zlib.compressobj(9, zlib.DEFLATED, -15)
cb = c.compress(b) + c.flush()
f = open(sys.argv[1], 'wb')
def local(name, method, crc, csz, usz, extra):
    return struct.pack('<IHHHHHIIIHH', 0x04034b50, 45, 0, method, 0, 0x21, crc, csz, usz,
                       len(name), len(extra)) + name + extra
def central(name, method, crc, csz, usz, mode, off, extra):
    return struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 0x32d, 45, 0, method, 0, 0x21, crc,
                       csz, usz, len(name), len(extra), 0, 0, 0, mode << 16, off) + name + extra
ext = struct.pack('<HHQQ', 1, 16, len(a), len(a))
f.write(local(b'a', 0, zlib.crc32(a), 0xffffffff, 0xffffffff, ext) + a)
cen = central(b'a', 0, zlib.crc32(a), 0xffffffff, 0xffffffff, 0o100755, 0, ext)
f.seek(HOLE)
f.write(local(b'b', 8, zlib.crc32(b), len(cb), len(b), b'') + cb)
cen += central(b'b', 8, zlib.crc32(b), len(cb), 0xffffffff, 0o100644, 0xffffffff,
               struct.pack('<HHQQ', 1, 16, len(b), HOLE))
cd_off = f.tell()
f.write(cen)
z64 = f.tell()
f.write(struct.pack('<IQHHIIQQQQ', 0x06064b50, 44, 45, 45, 0, 0, 2, 2, len(cen), cd_off))
f.write(struct.pack('<IIQI', 0x07064b50, 0, z64, 1))
f.write(struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 0xffff, 0xffff, 0xffffffff, 0xffffffff, 0))
)PY";

TEST_F(ZipUnpack, Zip64LayoutOfOtherWriters) {
    std::string zip = path("z64.zip");
    ASSERT_EQ(python(kMakeZip64Layout, "'" + zip + "'"), 0);
    ASSERT_EQ(run("unzip -tq '" + zip + "' >/dev/null"), 0);  // the fixture itself is sound
    ASSERT_EQ(kalto_zip(KALTO_ZIP_UNPACK, zip, path("out")), 0);
    std::string a;
    for (int i = 0; i < 3; ++i) a += "stored member data\n";
    std::string b;
    for (int i = 0; i < 500; ++i) b += "deflated member ";
    EXPECT_EQ(read(path("out/a")), a);
    EXPECT_EQ(mode_of(path("out/a")), 0755u);
    EXPECT_EQ(read(path("out/b")), b);
    std::string contents;
    EXPECT_NE(kalto_UnzipToMemory(zip.data(), const_cast<char*>("b"), contents), 0);
    EXPECT_EQ(contents, b);
}

using ZipMemory = ZipTest;

TEST_F(ZipMemory, OneMemberIntoAString) {
    ASSERT_EQ(python(kMakeArchive, "'" + path("m.zip") + "' a.txt=hello dir/b.txt=world"), 0);
    write(path("nul.txt"), std::string("before\0after", 12));
    std::string zip = path("m.zip");
    std::string contents = "unchanged";
    EXPECT_NE(kalto_UnzipToMemory(zip.data(), const_cast<char*>("dir/b.txt"), contents), 0);
    EXPECT_EQ(contents, "world");

    std::vector<std::string> files = {path("nul.txt")};
    std::string zip2 = path("n.zip");
    ASSERT_EQ(kalto_zip(KALTO_ZIP_PACK, zip2, &files), 0);
    EXPECT_NE(kalto_UnzipToMemory(zip2.data(), const_cast<char*>("nul.txt"), contents), 0);
    EXPECT_EQ(contents, "before");

    contents = "unchanged";
    std::string missing = path("missing.zip");
    EXPECT_EQ(kalto_UnzipToMemory(zip.data(), const_cast<char*>("b.txt"), contents), 0);
    EXPECT_EQ(kalto_UnzipToMemory(zip.data(), const_cast<char*>("A.TXT"), contents), 0);
    EXPECT_EQ(kalto_UnzipToMemory(missing.data(), const_cast<char*>("a.txt"), contents), 0);
    EXPECT_EQ(kalto_UnzipToMemory(nullptr, nullptr, contents), 0);
    EXPECT_EQ(contents, "unchanged");
}

using ZipFilelist = ZipTest;

TEST_F(ZipFilelist, FragmentsMatchInOrder) {
    for (const char* n : {"ab", "a_b", "ba", "xaxb", "aa", ".ab", "b"})
        write(path("d/" + std::string(n)), n);
    run("mkdir -p '" + path("d/ab_dir") + "'");
    run("ln -s ab '" + path("d/ab_link") + "'");
    struct Case {
        const char* pattern;
        std::vector<std::string> names;
    } cases[] = {
        {"a|b", {"a_b", "ab", "xaxb"}},
        {"a|a", {"aa"}},  // the second fragment starts one past the first
        {"b", {"a_b", "ab", "b", "ba", "xaxb"}},
        {"*", {"a_b", "aa", "ab", "b", "ba", "xaxb"}},
        {"*.*", {"a_b", "aa", "ab", "b", "ba", "xaxb"}},
        {"", {"a_b", "aa", "ab", "b", "ba", "xaxb"}},
        {"x|a|x|b", {"xaxb"}},                     // more than three fragments are all honoured
        {"b|", {"a_b", "ab", "b", "ba", "xaxb"}},  // "" occurs even at the end
        {"zz", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        ASSERT_TRUE(
            kalto_filelist(path("d"), c.pattern, &got, SORT_BY_NAME | SORT_ASCENDING, true));
        std::vector<std::string> want;
        for (const std::string& n : c.names) want.push_back(path("d/" + n));
        EXPECT_EQ(got, want) << c.pattern;
    }
    EXPECT_FALSE(kalto_filelist(path("d"), "*", nullptr, 0, true));
    std::vector<std::string> none = {"kept"};
    EXPECT_TRUE(kalto_filelist(path("nowhere"), "*", &none, 0, false));
    EXPECT_EQ(none, std::vector<std::string>{"kept"});
}

TEST_F(ZipFilelist, PrefixesAndSortOrders) {
    write(path("data/old"), "1");
    write(path("data/mid"), "2");
    write(path("data/new"), "3");
    set_mtime(path("data/old"), 1000000000);
    set_mtime(path("data/mid"), 1100000000);
    set_mtime(path("data/new"), 1200000000);
    enter(".");

    std::vector<std::string> got;
    ASSERT_TRUE(kalto_filelist("./data/", "*", &got, SORT_BY_NAME | SORT_ASCENDING, true));
    EXPECT_EQ(got, (std::vector<std::string>{"./data/mid", "./data/new", "./data/old"}));
    ASSERT_TRUE(kalto_filelist("data", "*", &got, SORT_BY_NAME | SORT_DESCENDING, true));
    EXPECT_EQ(got, (std::vector<std::string>{"data/old", "data/new", "data/mid"}));
    EXPECT_EQ(g_ucSort.load(), SORT_BY_NAME | SORT_DESCENDING);
    ASSERT_TRUE(kalto_filelist("data", "*", &got, SORT_BY_TIME | SORT_ASCENDING, true));
    EXPECT_EQ(got, (std::vector<std::string>{"data/old", "data/mid", "data/new"}));
    ASSERT_TRUE(kalto_filelist("data", "*", &got, SORT_BY_TIME, true));
    EXPECT_EQ(got, (std::vector<std::string>{"data/new", "data/mid", "data/old"}));
    // Name wins when both are asked for with a direction.
    ASSERT_TRUE(
        kalto_filelist("data", "*", &got, SORT_BY_TIME | SORT_BY_NAME | SORT_ASCENDING, true));
    EXPECT_EQ(got, (std::vector<std::string>{"data/mid", "data/new", "data/old"}));

    // Without clearing, earlier entries are sorted together with the new.
    got = {"data/zzz", "data/aaa"};
    ASSERT_TRUE(kalto_filelist("data", "o", &got, SORT_BY_NAME | SORT_ASCENDING, false));
    EXPECT_EQ(got, (std::vector<std::string>{"data/aaa", "data/old", "data/zzz"}));
    // No sort request keeps earlier entries first and in place.
    got = {"zzz"};
    ASSERT_TRUE(kalto_filelist("data", "e", &got, 0, false));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "zzz");
    EXPECT_EQ(got[1], "data/new");

    // A directory given with backslashes keeps them in the results.
    ASSERT_TRUE(kalto_filelist("data\\", "mid", &got, 0, true));
    EXPECT_EQ(got, std::vector<std::string>{"data\\mid"});
    // An empty directory means the working directory, with bare names.
    write(path("old_top"), "t");
    ASSERT_TRUE(kalto_filelist("", "old", &got, 0, true));
    EXPECT_EQ(got, std::vector<std::string>{"old_top"});

    g_ucSort = SORT_BY_NAME | SORT_DESCENDING;
    EXPECT_TRUE(StringVectorSort("b", "a"));
    EXPECT_FALSE(StringVectorSort("a", "b"));
    g_ucSort = SORT_BY_TIME | SORT_ASCENDING;
    EXPECT_TRUE(StringVectorSort("data/old", "data/new"));
    g_ucSort = 0;
    EXPECT_FALSE(StringVectorSort("a", "b"));
    EXPECT_FALSE(StringVectorSort("b", "a"));
}

// Everything in a directory, "name" per line, sorted (hidden names too).
std::string listing(const std::string& dir) {
    std::string out;
    FILE* p = popen(("cd '" + dir + "' && find . | sort").c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
}

using ZipLimits = ZipTest;

TEST_F(ZipLimits, HostileArchivesLeaveTheTargetAsItWas) {
    const unsigned long long none = ~0ULL;
    struct Case {
        const char* kind;
        const char* count;  // members of "empty"
        unsigned long long max_bytes, max_members;
        int code;
        std::string culprit;
        std::string reason;  // a part of it
    } cases[] = {
        {"bomb", "", 64 << 20, none, KALTO_ZIP_ERR_TOO_BIG, "",
         "it declares 4,294,967,305 bytes in 2 members, more than the budget of 67,108,864 bytes "
         "(test limits)"},
        {"liar", "", 64 << 20, none, KALTO_ZIP_ERR_BAD_ARCHIVE, "liar", "its data is damaged"},
        {"shared", "", none, none, KALTO_ZIP_ERR_BAD_ARCHIVE, "copy1",
         "it shares its local header and data with another member"},
        {"overlap", "", none, none, KALTO_ZIP_ERR_BAD_ARCHIVE, "b",
         "its data overlaps that of another member"},
        {"empty", "100", none, 50, KALTO_ZIP_ERR_TOO_BIG, "",
         "it holds 101 members, more than the 50 new files allowed (test limits)"},
        {"badcrc", "", none, none, KALTO_ZIP_ERR_BAD_ARCHIVE, "bad.txt", "its data is damaged"},
    };
    write(path("t/keep.txt"), "kept");
    write(path("t/x.txt"), "old");
    ASSERT_EQ(run("ln -s keep.txt '" + path("t/lnk") + "'"), 0);
    const std::string before = listing(path("t"));
    for (const Case& c : cases) {
        ASSERT_EQ(python(hostile_zip::kScript,
                         "'" + path("h.zip") + "' " + c.kind + " " + std::string(c.count)),
                  0)
            << c.kind;
        UnpackLimits lim;
        lim.max_bytes = c.max_bytes;
        lim.max_members = c.max_members;
        lim.why = "test limits";
        ZipReport report;
        EXPECT_EQ(kalto_unzip(path("h.zip"), path("t"), lim, report), c.code) << c.kind;
        EXPECT_EQ(report.culprit, c.culprit) << c.kind;
        EXPECT_NE(report.reason.find(c.reason), std::string::npos)
            << c.kind << ": " << report.reason;
        EXPECT_EQ(listing(path("t")), before) << c.kind;
        EXPECT_EQ(read(path("t/x.txt")), "old") << c.kind;
    }
}

TEST_F(ZipLimits, FailedUnpackPutsBackWhatItReplaced) {
    // The members replace a file, a link and a hard link, then one fails its
    // CRC check: all three are back, nothing of the archive stays.
    write(path("t/x.txt"), "old x", 0600);
    write(path("outside"), "outside");
    ASSERT_EQ(run("ln -s ../outside '" + path("t/first.txt") + "'"), 0);
    ASSERT_EQ(run("mkdir -p '" + path("t/d") + "' && ln '" + path("outside") + "' '" +
                  path("t/d/new.txt") + "'"),
              0);
    const std::string before = listing(path("t"));
    ASSERT_EQ(python(hostile_zip::kScript, "'" + path("h.zip") + "' badcrc"), 0);
    ZipReport report;
    EXPECT_EQ(kalto_unzip(path("h.zip"), path("t"), UnpackLimits(), report),
              KALTO_ZIP_ERR_BAD_ARCHIVE);
    EXPECT_EQ(listing(path("t")), before);
    EXPECT_EQ(read(path("t/x.txt")), "old x");
    EXPECT_EQ(mode_of(path("t/x.txt")), 0600u);
    char target[64] = {};
    ASSERT_GT(readlink(path("t/first.txt").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "../outside");
    struct stat st;
    ASSERT_EQ(stat(path("t/d/new.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u);
    EXPECT_EQ(read(path("outside")), "outside");

    // The same archive without the bad member: replaced, and nothing moved
    // aside is left.
    ASSERT_EQ(python(kMakeArchive, "'" + path("g.zip") + "' x.txt=new d/new.txt=new"), 0);
    ASSERT_EQ(kalto_unzip(path("g.zip"), path("t"), UnpackLimits(), report), 0);
    EXPECT_EQ(read(path("t/x.txt")), "new");
    EXPECT_EQ(read(path("outside")), "outside");
    EXPECT_EQ(listing(path("t")), before);
}

TEST_F(ZipLimits, ReservedNamesAreNotWritten) {
    ASSERT_EQ(python(hostile_zip::kScript, "'" + path("h.zip") + "' reserved"), 0);
    UnpackLimits lim;
    lim.reserved_names = {"stderr.txt", "wrapper_checkpoint.txt", "job.xml", "initial_file_list"};
    write(path("t/stderr.txt"), "the real log");
    ZipReport report;
    ASSERT_EQ(kalto_unzip(path("h.zip"), path("t"), lim, report), 0) << report.reason;
    EXPECT_EQ(report.not_written, (std::vector<std::string>{"stderr.txt", "wrapper_checkpoint.txt",
                                                            "job.xml/x", "./initial_file_list"}));
    EXPECT_EQ(report.not_written_count, 4u);
    EXPECT_EQ(listing(path("t")), ".\n./first.txt\n./ok.txt\n./stderr.txt\n");
    EXPECT_EQ(read(path("t/stderr.txt")), "the real log");
    // Names below the top are not the wrapper's.
    ASSERT_EQ(python(kMakeArchive, "'" + path("s.zip") + "' sub/stderr.txt=s"), 0);
    ASSERT_EQ(kalto_unzip(path("s.zip"), path("t"), lim, report), 0);
    EXPECT_EQ(read(path("t/sub/stderr.txt")), "s");
}

TEST_F(ZipLimits, ArchivesOfManyMembers) {
    // The zip tool's archive of exactly 65,535 members: the plain end record
    // is full and there are no ZIP64 end records.
    ASSERT_EQ(
        run("mkdir -p '" + path("src") + "' && cd '" + path("src") +
            "' && python3 -c \"[open('f%05d' % i, 'w').write(str(i)) for i in range(65535)]\"" +
            " && zip -9 -q ../z.zip -r ."),
        0);
    ASSERT_EQ(kalto_zip(KALTO_ZIP_UNPACK, path("z.zip"), path("out")), 0);
    EXPECT_EQ(run("diff -r '" + path("src") + "' '" + path("out") + "'"), 0);
    ASSERT_EQ(run("rm -rf '" + path("out") + "' '" + path("z.zip") + "'"), 0);

    // And ours, ZIP64 end records included, for 70,000 members (the
    // wrapper's tests unpack such an archive again).
    for (int i = 65535; i < 69999; ++i) {
        char name[16];
        snprintf(name, sizeof name, "/f%05d", i);
        test_util::write_file(path("src") + name, std::to_string(i));
    }
    std::vector<std::string> files;
    for (int i = 0; i < 69999; ++i) {
        char name[16];
        snprintf(name, sizeof name, "/f%05d", i);
        files.push_back(path("src") + name);
    }
    write(path("src/g"), "one more");
    files.push_back(path("src/g"));
    ASSERT_EQ(kalto_zip(KALTO_ZIP_PACK, path("z.zip"), &files), 0);
    EXPECT_EQ(run("unzip -tq '" + path("z.zip") + "' >/dev/null"), 0);
    std::string out;
    ASSERT_EQ(python(R"PY(
import sys, zipfile
d = open(sys.argv[1], 'rb').read()
print(len(zipfile.ZipFile(sys.argv[1]).infolist()), d.rfind(b'PK\x06\x06') > 0, d.rfind(b'PK\x06\x07') > 0)
)PY",
                     "'" + path("z.zip") + "'", &out),
              0);
    EXPECT_EQ(out, "70000 True True\n");
    expect_every_reader_agrees(path("z.zip"), path("src"));
}

}  // namespace
