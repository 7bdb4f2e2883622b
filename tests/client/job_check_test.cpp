// kalto_client --check: one broken job directory per mistake, run through
// the real binary (line, column and the words naming the problem), a clean
// job, bad usage, and the check's reading held against the wrapper's own
// job reader on the same files.

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "tests/client/client_test_util.h"
#include "tools/client/job_check_read.h"
#include "wrapper/globals.h"
#include "wrapper/job.h"

namespace {

using client_test::ClientProcess;
using client_test::TempDir;
using client_test::write_file;

// A job directory with an executable program "worker", a plain file
// "data.txt" and an input archive "in.zip" (empty), and the given job.xml.
void make_job_dir(const std::string& dir, const std::string& job_xml) {
    // The text is written as given, since many cases are broken XML on purpose.
    write_file(dir + "/job.xml", job_xml);
    write_file(dir + "/worker", "#!/bin/sh\nexit 0\n", true);
    write_file(dir + "/data.txt", "data\n");
    // An archive without members is just its closing record: 4 bytes of signature and 18 zero
    // bytes for counts, sizes and comment length, 22 in all. The lengths are passed because a
    // string made from a literal would stop at the first zero byte.
    write_file(dir + "/in.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
}

// One mistaken job and the line the check must print for it. A case passes when one output line
// starts with `where` and holds all of `words`.
struct Broken {
    const char* mistake;
    std::string xml;
    // "job.xml:LINE:COLUMN: error" or "...: warning", or for a value that is
    // taken the start of its line in the summary.
    const char* where;
    // Parts of the message rather than the whole, so its wording can change around them. The list
    // must not be empty, because the failure message prints its first entry.
    std::vector<const char*> words;
    // The expected exit status: 1 for an error, 0 for cases that give only a warning or show a
    // value that is taken.
    int rc = 1;
};

// A task that is right in every way, to surround the mistakes with.
const std::string GOOD = "<task><application>worker</application></task>\n";

std::string job(const std::string& body) { return "<job_desc>\n" + GOOD + body + "</job_desc>\n"; }

// Both the test of the messages and the comparison with the wrapper's reader go through this list,
// so a new entry is tried in both.
const std::vector<Broken>& broken_jobs() {
    // Columns count from 1, and a finding points at the element or at its value. In
    // <task><application>worker</application><weight>heavy</weight> the text before <weight> has 6
    // + 13 + 6 + 14 = 39 characters, so the element is at column 40 and its value at 48. A value
    // that does not convert is reported at 48, and one that converts but is not allowed, like -2,
    // at 40.
    static const std::vector<Broken> cases = {
        {"empty file", "", "job.xml:1:1: error", {"empty", "<job_desc>"}},
        {"wrong root",
         "<?xml version=\"1.0\"?>\n<job>\n</job>\n",
         "job.xml:2:1: error",
         {"first element is <job>", "expected <job_desc>"}},
        {"text before the root",
         "hello\n<job_desc></job_desc>\n",
         "job.xml:1:1: error",
         {"text before the first element"}},
        {"byte order mark",
         "\xEF\xBB\xBF<job_desc></job_desc>\n",
         "job.xml:1:1: error",
         {"byte order mark"}},
        {"file ends before </job_desc>",
         "<job_desc>\n" + GOOD,
         "job.xml:3:1: error",
         {"ends before </job_desc>"}},
        {"unclosed task",
         job("<task>\n  <application>worker</application>\n" + GOOD),
         "job.xml:3:1: error",
         {"<task> is not closed", "line 5", "one task"}},
        {"task cut off at the end",
         "<job_desc>\n" + GOOD + "  <task><weight>2</weight>\n",
         "job.xml:3:3: error",
         {"<task> is not closed", "file ends inside it"}},
        {"tag without a name",
         job("<task><application>worker</application><></task>\n"),
         "job.xml:3:40: error",
         {"a tag without a name"}},
        {"text outside elements",
         job("  stray words\n"),
         "job.xml:3:3: error",
         {"text directly inside <job_desc>", "stray words"}},
        {"text inside a task",
         job("<task>\n<application>worker</application> oops\n</task>\n"),
         "job.xml:4:35: error",
         {"text directly inside <task>", "oops"}},
        {"no application",
         job("<task>\n  <weight>2</weight>\n</task>\n"),
         "job.xml:3:1: error",
         {"task 2 has no <application>"}},
        {"program not found",
         job("<task><application>nothere</application></task>\n"),
         "job.xml:3:7: error",
         {"program nothere of task 2 is not found", "looks for it in the slot"}},
        {"absolute program not found",
         job("<task><application>/no/such/prog</application></task>\n"),
         "job.xml:3:7: error",
         {"/no/such/prog", "is not found", "application /no/such/prog missing"}},
        {"program not executable",
         job("<task><application>data.txt</application></task>\n"),
         "job.xml:3:7: error",
         {"data.txt", "not executable"}},
        {"misspelt element in a task",
         job("<task><application>worker</application>\n  <comand_line>-x</comand_line></task>\n"),
         "job.xml:4:3: error",
         {"unknown element <comand_line>", "did you mean <command_line>?"}},
        {"misspelt element in zip_output",
         job("<zip_output>\n  <zipfile>o.zip</zipfile>\n  <filename>^out</filename>\n"
             "</zip_output>\n"),
         "job.xml:4:3: error",
         {"unknown element <zipfile>", "did you mean <zipfilename>?"}},
        {"element at the wrong level",
         job("<application>worker</application>\n"),
         "job.xml:3:1: error",
         {"unknown element <application>", "belongs inside <task>"}},
        {"weight not a number",
         job("<task><application>worker</application><weight>heavy</weight></task>\n"),
         "job.xml:3:48: error",
         {"weight \"heavy\" is not a number", "keeps 1"}},
        {"weight out of range",
         job("<task><application>worker</application><weight>1e400</weight></task>\n"),
         "job.xml:3:48: error",
         {"\"1e400\" is out of range"}},
        {"weight below 0",
         job("<task><application>worker</application><weight>-2</weight></task>\n"),
         "job.xml:3:40: error",
         {"weight -2 is below 0"}},
        {"weight not finite",
         job("<task><application>worker</application><weight>inf</weight></task>\n"),
         "job.xml:3:40: error",
         {"not a finite number"}},
        {"kill_grace taken",
         job("<kill_grace>2.5</kill_grace>\n"),
         "  grace before SIGKILL",
         {"2.5 s (set by <kill_grace>)"},
         0},
        {"kill_grace not a number",
         job("<kill_grace>soon</kill_grace>\n"),
         "job.xml:3:13: error",
         {"kill_grace \"soon\" is not a number", "keeps 10"}},
        {"kill_grace out of range keeps the one before",
         job("<kill_grace>4</kill_grace>\n<kill_grace>90000</kill_grace>\n"),
         "job.xml:4:1: error",
         {"kill_grace 90000 is not a number of seconds from 0 to 86400", "keeps 4"}},
        {"kill_grace inside a task",
         job("<task><application>worker</application><kill_grace>3</kill_grace></task>\n"),
         "job.xml:3:40: error",
         {"unknown element <kill_grace> in <task>", "belongs inside <job_desc>"}},
        {"flag written as a word",
         job("<task><application>worker</application><multi_process>true</multi_process>"
             "</task>\n"),
         "job.xml:3:55: error",
         {"multi_process \"true\" is not a flag", "keeps 0"}},
        {"daemon written as yes",
         job("<task><application>worker</application>\n<daemon>yes</daemon></task>\n"),
         "job.xml:4:9: error",
         {"daemon \"yes\" is not a flag", "<daemon/>"}},
        {"empty flag element",
         job("<task><application>worker</application>\n<daemon></daemon></task>\n"),
         "job.xml:4:1: error",
         {"empty <daemon></daemon>", "write <daemon/>"}},
        {"number in short form",
         job("<task><application>worker</application>\n<weight/></task>\n"),
         "job.xml:4:1: error",
         {"<weight/> is not read"}},
        {"value closed by another end tag",
         job("<task><application>worker</application>\n<weight>2</wieght></task>\n"),
         "job.xml:4:1: error",
         {"closed by </wieght>"}},
        {"pattern without zipfilename",
         job("<zip_output><filename>^out</filename></zip_output>\n"),
         "job.xml:3:13: error",
         {"without a <zipfilename>", "nothing is packed"}},
        {"zipfilename without patterns",
         job("<zip_output><zipfilename>o.zip</zipfilename></zip_output>\n"),
         "job.xml:3:13: error",
         {"o.zip", "without any <filename> pattern"}},
        {"pattern that does not compile",
         job("<zip_output><zipfilename>o.zip</zipfilename>\n<filename>(abc</filename>"
             "</zip_output>\n"),
         "job.xml:4:1: error",
         {"\"(abc\" does not compile", "unterminated ()", "code -4"}},
        {"input archive not in the directory",
         job("<unzip_input><zipfilename>gone.zip</zipfilename></unzip_input>\n"),
         "job.xml:3:14: warning",
         {"input archive gone.zip is not in the job directory", "the wrapper skips it"},
         0},
        {"input archive that is no archive",
         job("<unzip_input><zipfilename>data.txt</zipfilename></unzip_input>\n"),
         "job.xml:3:14: error",
         {"input archive data.txt can't be read", "fails before the first task"}},
        {"slash in an attribute value",
         job("<task note=\"see docs/a.md\">\n<application>worker</application></task>\n"),
         "job.xml:3:1: error",
         {"\"/\" in an attribute value of <task>", "<task/>"}},
        {"CDATA mixed with text",
         job("<task><application>worker</application>\n"
             "<command_line>-a <![CDATA[<b>]]></command_line></task>\n"),
         "job.xml:4:15: error",
         {"text mixed with CDATA in <command_line>", "whole value"}},
        {"value over the expansion limit",
         job("<task><application>worker</application>\n<command_line>" + std::string(9000, 'x') +
             "</command_line></task>\n"),
         "job.xml:4:1: error",
         {"over 8191 characters", "refuses"}},
        {"job without tasks", "<job_desc>\n</job_desc>\n", "job.xml:1:1: warning", {"no tasks"}, 0},
        {"unquoted $PROJECT_DIR",
         job("<task><application>worker</application>\n"
             "<command_line>-i $PROJECT_DIR/data.txt</command_line></task>\n"),
         "job.xml:4:1: warning",
         {"$PROJECT_DIR is not quoted", "\"$PROJECT_DIR/...\""},
         0},
        {"daemon element that is not a daemon",
         job("<task><application>worker</application>\n<daemon>0</daemon></task>\n"),
         "job.xml:4:1: warning",
         {"not a daemon"},
         0},
        {"duplicate logical names",
         job("<task><application>worker</application>\n"
             "<stdin_filename>data.txt</stdin_filename>\n"
             "<stdout_filename>data.txt</stdout_filename></task>\n"),
         "job.xml:5:1: warning",
         {"data.txt is used again", "line 4"},
         0},
        {"output archive that is a job file",
         job("<zip_output><zipfilename>data.txt</zipfilename><filename>^o</filename>"
             "</zip_output>\n"),
         "job.xml:3:13: error",
         {"is a file of the job directory", "packs nothing"}},
    };
    return cases;
}

// Each case gets a directory of its own, so no file of one job can hide a mistake in the next.
TEST(JobCheck, EachMistakeIsFoundWithItsPlace) {
    for (const Broken& c : broken_jobs()) {
        TempDir dir;
        make_job_dir(dir.path(), c.xml);
        ClientProcess p({"--check", dir.path()}, dir.path());
        // The status is an EXPECT, so when it is wrong the test still goes on to look for the
        // message and tells both.
        EXPECT_EQ(p.wait(30), c.rc) << c.mistake << "\n" << p.out() << p.err();
        std::string out = p.out();
        bool found = false;
        for (const std::string& line : client_test::lines_of(out)) {
            // Searching backwards from position 0 tests the start of the line only. The added
            // colon closes the place, so "job.xml:3:7: error" has to be followed directly by the
            // message.
            if (line.rfind(std::string(c.where) + ":", 0) != 0) continue;
            bool all = true;
            // Place and words must meet on the same line. Otherwise a right message at a wrong
            // place could pass with the help of another finding.
            for (const char* w : c.words) all = all && line.find(w) != std::string::npos;
            found = found || all;
        }
        // Further findings are allowed: a mistake may lead to a second message, and only the line
        // named by the case is required.
        EXPECT_TRUE(found) << c.mistake << ": no line \"" << c.where << ": ...\" with "
                           << c.words.front() << " in\n"
                           << out;
        // Only the words of the report itself: the library's own lines are
        // caught, nothing else is printed on standard error.
        EXPECT_EQ(p.err(), "") << c.mistake;
    }
}

// The job uses a bit of everything that is allowed, so each line of the summary can be compared
// with a value that is known here.
TEST(JobCheck, CleanJobPassesAndSaysWhatWouldRun) {
    TempDir dir;
    make_job_dir(dir.path(),
                 "<?xml version=\"1.0\"?>\n<!-- a clean job -->\n<job_desc>\n"
                 "  <unzip_input><zipfilename>in.zip</zipfilename></unzip_input>\n"
                 "  <task>\n"
                 "    <application>worker</application>\n"
                 "    <command_line>-n $NTHREADS \"$PROJECT_DIR/data.txt\"</command_line>\n"
                 "    <weight>3</weight>\n"
                 "    <max_wall_time>3600</max_wall_time>\n"
                 "  </task>\n"
                 "  <task><application>$PROJECT_DIR/worker</application></task>\n"
                 "  <task><application>worker</application><daemon/></task>\n"
                 "  <zip_output><zipfilename>out.zip</zipfilename>\n"
                 "    <filename>^out_</filename><filename>\\.txt$</filename></zip_output>\n"
                 "</job_desc>\n");
    ClientProcess p({"--check", dir.path()}, dir.path());
    ASSERT_EQ(p.wait(30), 0) << p.out() << p.err();
    std::string out = p.out();
    std::string real = dir.path();
    // The report names programs by their resolved path. Where the temporary directory is reached
    // through a symbolic link, the two spellings differ, so the expected one is resolved too. If
    // that fails, the path stays as it is.
    char buf[PATH_MAX];
    if (realpath(dir.path().c_str(), buf)) real = buf;
    // The zero counts cover the whole file: the XML declaration, the comment and the quoted
    // $PROJECT_DIR must not raise even a warning.
    EXPECT_NE(out.find("job.xml: 0 errors, 0 warnings"), std::string::npos) << out;
    EXPECT_NE(out.find("task 1: " + real + "/worker\n"), std::string::npos) << out;
    // $NTHREADS shows as 1 because no thread count is given on the command line. The quotes of the
    // job file stay in the text.
    EXPECT_NE(out.find("command line: -n 1 \"" + real + "/data.txt\"\n"), std::string::npos) << out;
    // The share is 3 of 3 + 1: task 2 has the default weight 1, and the daemon is not counted.
    // With the daemon it would be 3 of 5, or 60 %.
    EXPECT_NE(out.find("weight 3 (75 % of the job)\n    wall-time limit 3600 s"), std::string::npos)
        << out;
    // Looks only from "task 2:" on, since the limit belongs to task 1 and must not show for a task
    // without one. If "task 2:" were missing, this search would find nothing and pass, so the next
    // line has to prove that it is there.
    EXPECT_EQ(out.find("wall-time limit", out.find("task 2:")), std::string::npos) << out;
    // The $PROJECT_DIR form and the plain name of task 1 have to lead to the same file.
    EXPECT_NE(out.find("task 2: " + real + "/worker\n"), std::string::npos) << out;
    // Daemons share the numbering of the tasks in the order of the file, so this one is task 3.
    EXPECT_NE(out.find("task 3 (daemon): " + real + "/worker\n"), std::string::npos) << out;
    EXPECT_NE(out.find("grace before SIGKILL: 10 s (the default)"), std::string::npos) << out;
    // The empty archive made by make_job_dir is enough here: it can be read, so it is listed as an
    // input.
    EXPECT_NE(out.find("unpacked before the first task: in.zip"), std::string::npos) << out;
    // The patterns are tried on the files that lie in the job directory now. None of their names
    // starts with out_, yet that is no mistake, since a run may still make such files.
    EXPECT_NE(out.find("pattern \"^out_\": selects no file"), std::string::npos) << out;
    // The double backslash is C++ only; the pattern itself is \.txt$. Of the files job.xml,
    // worker, data.txt and in.zip, it fits data.txt alone.
    EXPECT_NE(out.find("pattern \"\\.txt$\": selects data.txt today"), std::string::npos) << out;
}

// Status 2 means that the command line could not be used, and 1 that the job has errors. A caller
// can tell the two apart only by this number.
TEST(JobCheck, BadUsage) {
    TempDir dir;
    // In order: no directory, one argument too many, a directory that does not exist, an unknown
    // option, an empty value after "=", --json without --check, and program arguments after "--",
    // which a check has no use for.
    const std::vector<std::vector<std::string>> cases = {
        {"--check"},
        {"--check", dir.path(), "extra"},
        {"--check", dir / "no_such_dir"},
        {"--check", "--bogus", dir.path()},
        {"--check=", dir.path()},
        {"--json", dir.path()},
        {"--check", dir.path(), "--", "arg"},
    };
    for (const auto& args : cases) {
        ClientProcess p(args, dir.path());
        EXPECT_EQ(p.wait(30), 2) << args.size();
        // Only the presence of a message is tested, not its words.
        EXPECT_NE(p.err(), "");
    }
    // A directory without job.xml is a job with a mistake, not bad usage.
    TempDir empty;
    // Here the directory exists, so the usage is right and the finding goes to standard output
    // like any other, but without line and column, as there is no text to point into.
    ClientProcess p({"--check", empty.path()}, dir.path());
    EXPECT_EQ(p.wait(30), 1);
    EXPECT_NE(p.out().find("job.xml: error: can't read"), std::string::npos) << p.out();
}

// What the check collects is what the wrapper's own reader makes of the same
// file: the same tasks and daemons with the same values, the same archives.
TEST(JobCheck, ReadsAsTheWrapperReads) {
    // The wrapper's reader takes no path and reads from the working directory, so the test has to
    // change it for the whole process. The old one is kept here to go back to after each case.
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    for (const Broken& c : broken_jobs()) {
        // The wrapper stops reading at a pattern that does not compile; the
        // check reads on.
        if (c.xml.find("(abc") != std::string::npos) continue;
        TempDir dir;
        make_job_dir(dir.path(), c.xml);
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        // The wrapper's reader leaves its results in globals. Without the reset, the tasks of the
        // case before could mix with those of this one.
        wrapper::reset_globals();
        // Set after the reset, which would undo it. Both readers need the same project directory,
        // or values with $PROJECT_DIR would differ. The space in it makes a missing quote matter.
        strcpy(wrapper::aid.project_dir, "/project dir");
        // The wrapper complains about many of these files on standard error. The text is caught
        // and dropped, as only the result is compared.
        testing::internal::CaptureStderr();
        int r = wrapper::parse_job_file();
        testing::internal::GetCapturedStderr();
        // The results are taken out of the globals here, because the reset further down would
        // clear them before they are compared.
        std::vector<wrapper::TASK> tasks = std::move(wrapper::tasks),
                                   daemons = std::move(wrapper::daemons);
        std::vector<std::string> unzips = wrapper::unzip_filenames;
        std::string zip = wrapper::zip_filename;
        size_t npatterns = wrapper::zip_patterns.size();
        double grace = wrapper::kill_grace;
        // Goes back before the comparisons, some of which leave the test at once when they fail;
        // the tests after this one would otherwise start in the wrong directory.
        ASSERT_EQ(chdir(cwd), 0);

        client::CheckedJob job;
        client::CheckLog log;
        // The check reads the text itself and not the file, so nothing but the reading is compared
        // here, not the search for programs and archives.
        client::read_job_for_check(c.xml, job, log);
        // Comes only after the check's reading, so that both readers have worked with the same
        // settings.
        wrapper::reset_globals();

        // A refused value stops the wrapper's reading early; the check reads on.
        if (r == ERR_BUFFER_OVERFLOW) continue;
        // The two must agree on which files can't be read at all. A file with wrong values still
        // counts as readable if the wrapper gets through it.
        EXPECT_EQ(job.readable, r == 0) << c.mistake;
        if (r != 0) continue;
        // The wrapper keeps daemons in a list of their own, while the check has one list in file
        // order. It is split here to match, and the order inside each part stays. The pointers
        // lead into job.tasks, which must not change while they are used.
        std::vector<const wrapper::TASK*> t, d;
        for (const client::CheckedTask& ct : job.tasks) {
            (ct.task.daemon ? d : t).push_back(&ct.task);
        }
        // This has to be an ASSERT: the loop below indexes both lists with the same number.
        ASSERT_EQ(t.size(), tasks.size()) << c.mistake;
        ASSERT_EQ(d.size(), daemons.size()) << c.mistake;
        // The fields are compared for ordinary tasks; for daemons only the number is.
        for (size_t i = 0; i < t.size(); i++) {
            EXPECT_EQ(t[i]->application, tasks[i].application) << c.mistake;
            EXPECT_EQ(t[i]->command_line, tasks[i].command_line) << c.mistake;
            // An exact comparison of doubles is right here, since both sides come from the same
            // text. For "heavy" both must keep the default 1.
            EXPECT_EQ(t[i]->weight, tasks[i].weight) << c.mistake;
            EXPECT_EQ(t[i]->multi_process, tasks[i].multi_process) << c.mistake;
            EXPECT_EQ(t[i]->stdin_filename, tasks[i].stdin_filename) << c.mistake;
        }
        // Covers the rule that a refused value keeps the one before: after 4 and then 90000, both
        // readers must hold 4.
        EXPECT_EQ(job.kill_grace, grace) << c.mistake;
        // The check also records where each name stands in the file. Only the names are taken out,
        // to compare them in order with the wrapper's list.
        std::vector<std::string> check_unzips;
        for (const client::PlacedName& z : job.unzip_inputs) check_unzips.push_back(z.name);
        EXPECT_EQ(check_unzips, unzips) << c.mistake;
        EXPECT_EQ(job.zip_output.name, zip) << c.mistake;
        // Only the number is compared, so a pattern that one reader drops is noticed, but a
        // difference in its text is not.
        EXPECT_EQ(job.patterns.size(), npatterns) << c.mistake;
    }
}

}  // namespace
