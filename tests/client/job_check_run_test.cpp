// The job check held against real runs: one job directory per way a job
// can be right or wrong about its files, checked with --check and then
// run by kalto_client. The check must neither refuse a job that runs nor
// pass one that fails.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/confine.h"
#include "tests/client/client_test_util.h"

namespace {

using client_test::ClientProcess;
using client_test::TempDir;
using client_test::write_file;

// One archive entry. A name that ends in "/" becomes a folder entry, as the cases below use for
// "results/" and "run/".
struct Member {
    std::string name;
    unsigned mode;  // 0: no Unix mode bits (a member made elsewhere)
    std::string data;
};

// Writes a ZIP archive with `members`, their mode bits as given.
void make_zip(const std::string& path, const std::vector<Member>& members) {
    // The arguments after the path come in threes: name, octal mode, data. The Unix mode sits in
    // the upper 16 bits of external_attr, so a file of mode 0755 gets 0o100755 << 16. The system
    // number 3 marks the entry as made on Unix, which tells a reader that these bits count; mode 0
    // leaves them out. The fixed date keeps the archive independent of the clock.
    static const char* script = R"PY(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)
a = sys.argv[2:]
for i in range(0, len(a), 3):
    info = zipfile.ZipInfo(a[i], (2020, 1, 1, 0, 0, 0))
    mode = int(a[i + 1], 8)
    if mode:
        info.create_system = 3
        info.external_attr = ((0o040000 if a[i].endswith('/') else 0o100000) | mode) << 16
    else:
        info.create_system = 0
    z.writestr(info, a[i + 2])
z.close()
)PY";
    std::vector<std::string> args = {"python3", "-c", script, path};
    for (const Member& m : members) {
        // The mode travels as octal text because the script reads it with base 8: 0755 becomes
        // "755". A 32-bit value needs at most 11 octal digits, so 16 characters hold it with its
        // end.
        char mode[16];
        snprintf(mode, sizeof mode, "%o", m.mode);
        args.insert(args.end(), {m.name, mode, m.data});
    }
    pid_t pid = fork();
    if (pid == 0) {
        // execvp wants a null-terminated array of non-const pointers. These point into the strings
        // of args, so args must not change once the array is filled.
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp("python3", argv.data());
        // Reached only when execvp fails. _exit leaves the child without running exit handlers or
        // flushing stdio buffers copied from the test process, and 127 makes the parent's status
        // check below fail.
        _exit(127);
    }
    int st = 0;
    // A failing ASSERT returns from this helper only, which is why it returns void. The calling
    // test is marked failed but goes on to run the client.
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "making " << path;
}

// A script that ends with 0 after writing out.txt.
const std::string WORKER = "#!/bin/sh\necho done > out.txt\n";

// One job and the verdict expected of it. The last field may be left out, which means that no
// warning is looked for.
struct RunCase {
    const char* name;
    // May hold the marker @OUT@, which the test replaces with a real path before it writes
    // job.xml.
    std::string job_xml;  // inside <job_desc>
    // Fills the job directory. It is called with the directory's path after job.xml has been
    // written, so the directory exists by then.
    std::function<void(const std::string& dir)> files;
    // The check's verdict: "" when it finds no error, else words of its
    // error line. The run fails exactly when the check finds an error.
    std::vector<std::string> error;
    // Looked for whatever the verdict on errors is: a case with only a warning must still pass the
    // check and run to success.
    std::string warning = "";  // words of a warning line, or ""
};

// `more` lands after <application> inside the same <task>, so it can carry elements such as
// <stdin_filename> or <exec_dir>.
std::string task(const std::string& app, const std::string& more = "") {
    return "<task><application>" + app + "</application>" + more + "</task>\n";
}

// /bin/true with the last letter of its program interpreter's name changed,
// so that this system has no such interpreter; "" when it names none (a
// static /bin/true).
std::string with_missing_interpreter(std::string bin) {
    // An ELF program stores its interpreter's path as a nul-terminated string, such as
    // /lib64/ld-linux-x86-64.so.2, usually near the start. A match beyond the first 4096 bytes is
    // not taken for that path, and the case is then left out.
    size_t at = bin.find("/ld-");
    if (at == std::string::npos || at > 4096) return "";
    size_t end = bin.find('\0', at);
    if (end == std::string::npos || end == at) return "";
    // One byte is swapped in place, so the file's length and all its offsets stay valid. A name
    // ending in "so.2" then ends in "so.Q"; a final Q becomes R, so the byte changes in either
    // case.
    bin[end - 1] = bin[end - 1] == 'Q' ? 'R' : 'Q';
    return bin;
}

// A bare ELF header for a machine this system does not run.
std::string foreign_binary() {
    // 64 bytes is the size of a 64-bit ELF header. It starts as zeros, and only the fields that
    // tell the kind of file and its machine are filled in.
    std::string h(64, '\0');
    const char ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
    // The length is given because the array has no closing nul.
    h.replace(0, sizeof ident, ident, sizeof ident);
    h[16] = 2;  // an executable
#if defined(__aarch64__) || defined(__arm__)
    h[18] = 62;  // x86-64
#else
    // 183 does not fit a signed char, hence the cast. Only the low byte of this two-byte field is
    // set; the high byte stays 0.
    h[18] = static_cast<char>(183);  // arm64
#endif
    h[20] = 1;
    return h;
}

// Builds the cases that depend on the host, so their number differs between systems: each group is
// added only where its outcome is known in advance. Without a readable /bin/true the list is
// empty.
std::vector<RunCase> binary_cases() {
    std::vector<RunCase> out;
    // The bytes of /bin/true ("" when it can't be read).
    std::string bin = client_test::read_file("/bin/true");
    if (bin.empty()) return out;
    // The returned function holds its own copy of the bytes, since it is kept in a RunCase and
    // called long after this function's strings are gone.
    auto with = [](std::string bytes) {
        return [bytes](const std::string& d) { write_file(d + "/prog", bytes, true); };
    };
    // The counterpart of the next case: the same bytes unchanged must pass, so a failure there
    // comes from the interpreter's name alone.
    out.push_back({"a binary of this system", task("prog"), with(bin), {}});
    std::string broken = with_missing_interpreter(bin);
    if (!broken.empty()) {
        out.push_back({"a binary whose program interpreter this system lacks",
                       task("prog"),
                       with(broken),
                       {"linked against the program interpreter", "does not have"}});
    }
    // Confined programs (where this kernel enforces file rules): one outside
    // every path the rules allow, and the same let in by <read>. @OUT@
    // stands for a folder beside the job directory.
    if (probe_confine_support().files) {
        // For a job at <tmp>/job this creates <tmp>/outside/worker, the same folder the test puts
        // in place of @OUT@. The two must stay in step, or the program is not found at all and the
        // case tests something else.
        auto outside = [](const std::string& d) {
            std::filesystem::create_directories(d + "/../outside");
            write_file(d + "/../outside/worker", WORKER, true);
        };
        // The program exists and is executable, so the confinement rules alone make this run fail.
        // The next case adds only <read> and must succeed.
        out.push_back({"a confined program outside the paths it may run from",
                       "<confine/>\n" + task("@OUT@/worker"),
                       outside,
                       {"program", "lies outside every path", "<read>"}});
        out.push_back({"a confined program in a folder given by <read>",
                       "<confine><read>@OUT@</read></confine>\n" + task("@OUT@/worker"),
                       outside,
                       {}});
    }
    // Where emulators may be registered, a foreign program's start is not
    // known in advance (the check only warns).
    if (access("/proc/sys/fs/binfmt_misc/status", F_OK) != 0) {
        // "Exec format error" is the system's text for ENOEXEC, with which the kernel answers a
        // start of such a file.
        out.push_back({"a binary for another machine",
                       task("prog"),
                       with(foreign_binary()),
                       {"it is a program for", "Exec format error"}});
    }
    return out;
}

// The list is built once, on the first call. The size given to the test range, the test names and
// the test bodies therefore all index the same list. A new case needs only an entry here.
const std::vector<RunCase>& run_cases() {
    static const std::vector<RunCase> cases = [] {
        // Many entries come in pairs that differ in one detail, one failing and one running, so
        // that a check that refuses too much is caught as well as one that lets too much pass.
        std::vector<RunCase> all = {
            {"program from an input archive",
             "<unzip_input><zipfilename>bundle.zip</zipfilename></unzip_input>\n" +
                 task("bin/tool"),
             [](const std::string& d) {
                 make_zip(d + "/bundle.zip", {{"bin/tool", 0755, WORKER}});
             },
             {}},
            {"archive member without the x bit",
             "<unzip_input><zipfilename>bundle.zip</zipfilename></unzip_input>\n" +
                 task("bin/tool"),
             [](const std::string& d) {
                 // Same archive as in the case before except for the mode: 0644 lacks the x bit,
                 // and the unpacked file can't be started.
                 make_zip(d + "/bundle.zip", {{"bin/tool", 0644, WORKER}});
             },
             {"bin/tool (from bundle.zip)", "is not executable"}},
            {"archive member without mode bits",
             "<unzip_input><zipfilename>bundle.zip</zipfilename></unzip_input>\n" + task("tool"),
             [](const std::string& d) {
                 // Mode 0 makes make_zip leave out the Unix attributes. The verdict is the same as
                 // for 0644: no known x bit means not executable.
                 make_zip(d + "/bundle.zip", {{"tool", 0, WORKER}});
             },
             {"tool (from bundle.zip)", "is not executable"}},
            {"./name of a job file",
             task("./worker"),
             [](const std::string& d) { write_file(d + "/worker", WORKER, true); },
             {}},
            {"file of a job subfolder named from the slot",
             task("bin/worker"),
             [](const std::string& d) {
                 // The file is there, but a relative name is looked up in the slot, where files of
                 // job subfolders do not appear. The expected advice is the very form that the
                 // next case runs with success.
                 std::filesystem::create_directories(d + "/bin");
                 write_file(d + "/bin/worker", WORKER, true);
             },
             {"bin/worker", "is not found", "<application>$PROJECT_DIR/bin/worker</application>"}},
            {"file of a job subfolder under $PROJECT_DIR",
             task("$PROJECT_DIR/bin/worker"),
             [](const std::string& d) {
                 std::filesystem::create_directories(d + "/bin");
                 write_file(d + "/bin/worker", WORKER, true);
             },
             {}},
            {"archive member named under $PROJECT_DIR",
             "<unzip_input><zipfilename>bundle.zip</zipfilename></unzip_input>\n" +
                 task("$PROJECT_DIR/bin/tool"),
             [](const std::string& d) {
                 // The reverse mistake: members of an input archive are unpacked into the slot,
                 // not into the project directory, so here the advice is to drop the prefix.
                 make_zip(d + "/bundle.zip", {{"bin/tool", 0755, WORKER}});
             },
             {"is not found", "land in the slot", "<application>bin/tool</application>"}},
            {"interpreter that does not exist",
             task("worker"),
             [](const std::string& d) { write_file(d + "/worker", "#!/no/such/python2\n", true); },
             {"the interpreter /no/such/python2", "does not exist"}},
            {"interpreter found through env on PATH",
             task("worker"),
             [](const std::string& d) {
                 // The named program is env; the check has to follow it and look for sh on the
                 // PATH.
                 write_file(d + "/worker", "#!/usr/bin/env sh\necho done > out.txt\n", true);
             },
             {}},
            {"interpreter through env that is not on PATH",
             task("worker"),
             [](const std::string& d) {
                 write_file(d + "/worker", "#!/usr/bin/env no_such_python_xyz\n", true);
             },
             {"\"no_such_python_xyz\" through /usr/bin/env", "is on the PATH"}},
            {"interpreter through env with an option",
             task("worker"),
             [](const std::string& d) {
                 // Linux hands everything after the interpreter to it as one argument, so env
                 // looks for a program called "sh -e". The option -S makes env split the words,
                 // and this is what the advice offers.
                 write_file(d + "/worker", "#!/usr/bin/env sh -e\necho done > out.txt\n", true);
             },
             {"\"sh -e\" through /usr/bin/env as one program name", "-S sh -e"}},
            {"script with CRLF line ends",
             task("worker"),
             [](const std::string& d) {
                 // The kernel takes the carriage return as part of the interpreter's name and
                 // finds no such file. The report has to show it as a visible \r, or the quoted
                 // name would look right.
                 write_file(d + "/worker", "#!/bin/sh\r\necho done > out.txt\r\n", true);
             },
             {"CRLF", "\"/bin/sh\\r\""}},
            {"progress file that is an input member",
             "<unzip_input><zipfilename>in.zip</zipfilename></unzip_input>\n" +
                 task("worker", "<fraction_done_filename>in.txt</fraction_done_filename>"),
             [](const std::string& d) {
                 // The usual WORKER would succeed without its input. This one ends with 3 when
                 // in.txt is gone, so the deletion of the progress file shows as a failed run.
                 make_zip(d + "/in.zip", {{"in.txt", 0644, "input\n"}});
                 write_file(d + "/worker", "#!/bin/sh\ntest -f in.txt || exit 3\n", true);
             },
             {"the progress file in.txt of task 1 is also a member of the input archive in.zip",
              "deletes it"}},
            {"progress file that is a job file",
             task("worker", "<fraction_done_filename>data.txt</fraction_done_filename>"),
             [](const std::string& d) {
                 // The same trap with a file of the job directory in place of an archive member;
                 // the script again turns the lost input into status 3.
                 write_file(d + "/data.txt", "input\n");
                 write_file(d + "/worker", "#!/bin/sh\ntest -f data.txt || exit 3\n", true);
             },
             {"the progress file data.txt of task 1 is also a file of the job directory"}},
            {"output archive in a folder that will not exist",
             task("worker") +
                 "<zip_output><zipfilename>results/o.zip</zipfilename><filename>^out</filename>"
                 "</zip_output>\n",
             [](const std::string& d) { write_file(d + "/worker", WORKER, true); },
             {"results/o.zip", "the folder results", "temp.zip"}},
            {"output archive in a folder an input archive makes",
             "<unzip_input><zipfilename>in.zip</zipfilename></unzip_input>\n" + task("worker") +
                 "<zip_output><zipfilename>results/o.zip</zipfilename><filename>^out</filename>"
                 "</zip_output>\n",
             [](const std::string& d) {
                 // A folder entry without data is enough: unpacking creates results before the
                 // output archive is written there.
                 make_zip(d + "/in.zip", {{"results/", 0755, ""}});
                 write_file(d + "/worker", WORKER, true);
             },
             {}},
            {"standard input that no input holds",
             task("worker", "<stdin_filename>absent.txt</stdin_filename>"),
             [](const std::string& d) { write_file(d + "/worker", WORKER, true); },
             {"the standard input absent.txt of task 1", "the start of task 1 fails"}},
            {"standard input that is a job file",
             task("worker", "<stdin_filename>in.txt</stdin_filename>"),
             [](const std::string& d) {
                 write_file(d + "/worker", WORKER, true);
                 write_file(d + "/in.txt", "input\n");
             },
             {}},
            {"standard input that an earlier task makes",
             task("maker") + task("worker", "<stdin_filename>made.txt</stdin_filename>"),
             [](const std::string& d) {
                 // The first task leaves made.txt where the second one looks for it. The check
                 // can't tell what a program will write, so it may only warn here; an error would
                 // refuse a job that runs.
                 write_file(d + "/maker", "#!/bin/sh\necho made > made.txt\n", true);
                 write_file(d + "/worker", WORKER, true);
             },
             {},
             "fails unless an earlier program of the job makes it"},
            {"directory that no input makes",
             task("$PROJECT_DIR/worker", "<exec_dir>run</exec_dir>"),
             [](const std::string& d) { write_file(d + "/worker", WORKER, true); },
             {"the directory run of task 1", "is not in the slot"}},
            {"directory that an input archive makes",
             "<unzip_input><zipfilename>in.zip</zipfilename></unzip_input>\n" +
                 task("$PROJECT_DIR/worker", "<exec_dir>run</exec_dir>"),
             [](const std::string& d) {
                 // The folder comes from the archive, so exec_dir exists when the task starts.
                 // Without it the case would be the failing one above.
                 make_zip(d + "/in.zip", {{"run/", 0755, ""}});
                 write_file(d + "/worker", WORKER, true);
             },
             {}},
            {"standard output in a folder that is not there",
             task("worker", "<stdout_filename>logs/out.txt</stdout_filename>"),
             [](const std::string& d) { write_file(d + "/worker", WORKER, true); },
             {"the standard output logs/out.txt of task 1 goes into the folder logs"}},
            {"input archive with a member that would land outside the slot",
             "<unzip_input><zipfilename>in.zip</zipfilename></unzip_input>\n" + task("worker"),
             [](const std::string& d) {
                 // The name climbs out of the folder it is unpacked into, so the unpacking is
                 // refused and the whole job fails before worker starts.
                 make_zip(d + "/in.zip", {{"../evil.txt", 0644, "x"}});
                 write_file(d + "/worker", WORKER, true);
             },
             {"input archive in.zip can't be unpacked", "member \"../evil.txt\" refused"}},
            {"input archive that is missing",
             "<unzip_input><zipfilename>gone.zip</zipfilename></unzip_input>\n" + task("worker"),
             [](const std::string& d) { write_file(d + "/worker", WORKER, true); },
             {},
             "input archive gone.zip is not in the job directory: the wrapper skips it"},
        };
        // The host's own cases go last, so the fixed ones keep the same index, and with it the
        // same test name, on every system. Moving out of the returned list is fine because it
        // lives until the loop ends.
        for (RunCase& c : binary_cases()) all.push_back(std::move(c));
        return all;
    }();
    return cases;
}

// True when a single line of that kind holds all the words, in any order; words spread over
// several lines do not count. The kind is matched with its colons, as in "job.xml: error: ...", so
// the plain word "error" in a message does not make an error line.
bool has_line_with(const std::string& out, const std::string& kind,
                   const std::vector<std::string>& words) {
    for (const std::string& line : client_test::lines_of(out)) {
        if (line.find(": " + kind + ": ") == std::string::npos) continue;
        bool all = true;
        for (const std::string& w : words) all = all && line.find(w) != std::string::npos;
        if (all) return true;
    }
    return false;
}

// One case a test, so that the cases' runs go on side by side.
class JobCheckAgainstRunCase : public ::testing::TestWithParam<size_t> {};

// The check goes first, so it sees the job directory as it was made, before a run can leave
// anything behind. Then the same directory is run for real, and both outcomes are held against the
// one expectation.
TEST_P(JobCheckAgainstRunCase, WhatTheCheckSaysIsWhatTheRunDoes) {
    const RunCase& c = run_cases()[GetParam()];
    TempDir dir;
    std::string job = dir / "job";
    std::filesystem::create_directories(job);
    std::string xml = c.job_xml;
    // The loop goes on until no marker is left: the <read> case holds two, one in <read> and one
    // in <application>. The marker is 5 characters long.
    for (size_t at; (at = xml.find("@OUT@")) != std::string::npos;)
        xml.replace(at, 5, dir.path() + "/outside");
    write_file(job + "/job.xml", "<job_desc>\n" + xml + "</job_desc>\n");
    c.files(job);

    ClientProcess check({"--check", job}, dir.path());
    int check_rc = check.wait(30);
    std::string out = check.out();
    bool expect_error = !c.error.empty();
    // Warnings alone leave the status at 0; an error makes it 1. Any other status, such as 2 for
    // bad usage, fails here.
    EXPECT_EQ(check_rc, expect_error ? 1 : 0) << c.name << "\n" << out;
    if (expect_error) {
        EXPECT_TRUE(has_line_with(out, "error", c.error)) << c.name << "\n" << out;
    } else {
        // A job that runs must get no error line at all, not merely none with certain words.
        EXPECT_EQ(out.find(": error: "), std::string::npos) << c.name << "\n" << out;
    }
    if (!c.warning.empty()) {
        EXPECT_TRUE(has_line_with(out, "warning", {c.warning})) << c.name << "\n" << out;
    }

    ClientProcess run({"--progress-interval", "60", job}, dir.path());
    int run_rc = run.wait(60);
    // This must come before the comparison below: -1 is not 0 either, so a run without a real exit
    // status would pass as the expected failure.
    ASSERT_NE(run_rc, -1) << c.name;
    // Only success or failure is compared. Which status a failing run ends with is shown in the
    // message but not tested.
    EXPECT_EQ(run_rc != 0, expect_error) << c.name << ": the run ended with " << run_rc << "\n"
                                         << run.out() << run.err();
}

// The end of the range is exclusive, so the indexes go from 0 to the size less one.
INSTANTIATE_TEST_SUITE_P(Job, JobCheckAgainstRunCase,
                         ::testing::Range<size_t>(0, run_cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             // Test names may hold only letters, digits and underscores, so every
                             // other character becomes "_". Case 3, "./name of a job file", turns
                             // into "3___name_of_a_job_file". The index in front keeps names apart
                             // that become equal this way.
                             std::string name;
                             for (char ch : std::string(run_cases()[info.param].name)) {
                                 // The cast matters: isalnum is undefined for a negative char.
                                 name += isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return std::to_string(info.param) + "_" + name;
                         });

// The same findings as JSON, and --check taken anywhere among the options.
TEST(JobCheckAgainstRun, OptionFormsAndJson) {
    TempDir dir;
    std::string job = dir / "job";
    std::filesystem::create_directories(job);
    // The job has exactly one mistake of each weight: gone.zip is missing, which is a warning, and
    // bin/worker lies in a job subfolder, which is an error. The counts in the JSON below rest on
    // this.
    write_file(job + "/job.xml",
               "<job_desc>\n<unzip_input><zipfilename>gone.zip</zipfilename></unzip_input>\n" +
                   task("bin/worker") + "</job_desc>\n");
    std::filesystem::create_directories(job + "/bin");
    write_file(job + "/bin/worker", WORKER, true);

    ClientProcess plain({"--check", job}, dir.path());
    // The output of this plain form is the yardstick for the other forms.
    ASSERT_EQ(plain.wait(30), 1);
    // The job directory may follow --check, be joined to it with "=", or come before it. Other
    // options in between must not change a byte of the output.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--keep", "--check", job},
                                                 {"--check=" + job},
                                                 {job, "--nthreads", "2", "--check"}}) {
        ClientProcess p(args, dir.path());
        EXPECT_EQ(p.wait(30), 1) << args[0] << p.err();
        EXPECT_EQ(p.out(), plain.out()) << args[0];
    }

    ClientProcess js({"--check", "--json", job}, dir.path());
    ASSERT_EQ(js.wait(30), 1) << js.err();
    std::string j = js.out();
    // These are searches in the text, so they depend on the layout of one space after each colon.
    EXPECT_NE(j.find("\"errors\": 1"), std::string::npos) << j;
    EXPECT_NE(j.find("\"warnings\": 1"), std::string::npos) << j;
    EXPECT_NE(j.find("\"severity\": \"error\""), std::string::npos) << j;
    EXPECT_NE(j.find("$PROJECT_DIR/bin/worker"), std::string::npos) << j;
    EXPECT_NE(j.find("\"name\": \"gone.zip\""), std::string::npos) << j;
    // Belongs to gone.zip, while "found" below belongs to the task's program.
    EXPECT_NE(j.find("\"present\": false"), std::string::npos) << j;
    EXPECT_NE(j.find("\"found\": false"), std::string::npos) << j;

    ClientProcess help({"--help"}, dir.path());
    EXPECT_EQ(help.wait(30), 0);
    // The line break in the pattern asks for the option alone on its line, so a mention inside a
    // sentence does not count.
    EXPECT_NE(help.out().find("  --check\n"), std::string::npos);
    EXPECT_NE(help.out().find("  --json\n"), std::string::npos);
}

}  // namespace
