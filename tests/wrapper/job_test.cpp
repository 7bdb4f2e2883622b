// Reading job.xml: elements and defaults, macros, archive settings, the
// failure results and messages, and the refusal of values that do not fit.

#include "wrapper/job.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/str_util.h"
#include "tests/wrapper/jobtask_fixture.h"
#include "wrapper/globals.h"

using jobtask_test::read_file;
using jobtask_test::write_file;
using wrapper::TASK;
using namespace std::string_literals;

namespace {

// Runs wrapper::parse_job_file() on small XML texts and checks what it leaves behind: the return
// value, the wrapper globals it filled and the lines it printed on standard error. Most fixture
// tests go through parse(); those that ask where reading stopped write job.xml themselves and pass
// a JobFileStop. The globals outlive a call, so a test that reads several job files calls
// reset_globals() before each further one, and sets project_dir or nthreads after that reset.
// Three plain tests call str_replace_all, macro_substitute and with_thousands directly, with no
// job file.
class JobtaskJobFile : public jobtask_test::SlotTest {
  protected:
    // Writes job.xml, parses it and returns the result; messages on
    // standard error land in `err`.
    int parse(const std::string& xml) {
        write_file("job.xml", xml);
        // GoogleTest allows one standard error capture at a time, so each CaptureStderr needs its
        // GetCapturedStderr before the next begins. Nothing between the two may return early,
        // which is why no ASSERT stands here.
        testing::internal::CaptureStderr();
        int r = wrapper::parse_job_file();
        err = testing::internal::GetCapturedStderr();
        return r;
    }
    // Replaced by each parse(), so it holds the output of the latest reading and not a running
    // log. Tests that call parse_job_file() directly must fill it themselves.
    std::string err;
};

// The first task sets each field away from its default, the second sets nothing and so shows the
// defaults, and the third is there for the daemon list. The padded weight " 2 " must read as 2,
// and both <multi_process/> and a value of 1 must turn a flag on.
TEST_F(JobtaskJobFile, EveryElementReachesItsField) {
    ASSERT_EQ(parse("<?xml version=\"1.0\"?>\n<!-- a job -->\n<job_desc version=\"2\">\n"
                    "<task>\n"
                    "  <application>worker</application>\n"
                    "  <exec_dir>sub</exec_dir>\n"
                    "  <setenv>A=1</setenv>\n"
                    "  <setenv>B=two words=x</setenv>\n"
                    "  <stdin_filename>in</stdin_filename>\n"
                    "  <stdout_filename>out</stdout_filename>\n"
                    "  <stderr_filename>err</stderr_filename>\n"
                    "  <command_line>-a &lt;b</command_line>\n"
                    "  <checkpoint_filename>ckpt</checkpoint_filename>\n"
                    "  <fraction_done_filename>frac</fraction_done_filename>\n"
                    "  <weight> 2 </weight>\n"
                    "  <multi_process/>\n"
                    "  <append_cmdline_args>1</append_cmdline_args>\n"
                    "  <unknown>passed over</unknown>\n"
                    "</task>\n"
                    "<task></task>\n"
                    "<task><application>d</application><daemon/></task>\n"
                    "</job_desc>\n"),
              0);
    // Three <task> elements give two tasks and one daemon: an element with <daemon/> goes to the
    // daemons list and takes no place in tasks.
    ASSERT_EQ(wrapper::tasks.size(), 2u);
    ASSERT_EQ(wrapper::daemons.size(), 1u);
    const TASK& t = wrapper::tasks[0];
    EXPECT_EQ(t.application, "worker");
    EXPECT_EQ(t.exec_dir, "sub");
    // Repeated <setenv> elements add up in file order, and each is kept whole: the spaces and the
    // second equals sign of "B=two words=x" survive.
    EXPECT_EQ(t.env_vars, (std::vector<std::string>{"A=1", "B=two words=x"}));
    EXPECT_EQ(t.stdin_filename, "in");
    EXPECT_EQ(t.stdout_filename, "out");
    EXPECT_EQ(t.stderr_filename, "err");
    // The entity &lt; is decoded in ordinary element text; CdataIsTakenAsWritten covers the
    // opposite rule.
    EXPECT_EQ(t.command_line, "-a <b");
    EXPECT_EQ(t.checkpoint_filename, "ckpt");
    EXPECT_EQ(t.fraction_done_filename, "frac");
    EXPECT_EQ(t.weight, 2.0);
    EXPECT_TRUE(t.multi_process);
    EXPECT_TRUE(t.append_cmdline_args);
    EXPECT_FALSE(t.daemon);
    // Text of an unknown element comes back as an item of its own.
    EXPECT_NE(err.find("TASK::parse(): unexpected text passed over"), std::string::npos) << err;

    // An empty <task></task> is accepted and still takes a place in the list. Its weight is 1
    // rather than 0.
    const TASK& empty = wrapper::tasks[1];
    EXPECT_EQ(empty.application, "");
    EXPECT_EQ(empty.weight, 1.0);
    EXPECT_FALSE(empty.daemon || empty.multi_process || empty.append_cmdline_args);
    EXPECT_TRUE(empty.env_vars.empty());
    EXPECT_EQ(empty.pid, 0);
    EXPECT_EQ(empty.current_cpu_time, 0);
    EXPECT_EQ(empty.final_cpu_time, 0);
    EXPECT_TRUE(empty.checkpoint_unseen);
    EXPECT_EQ(wrapper::daemons[0].application, "d");
}

// A value that does not convert keeps the field's value, with one warning
// line naming the task and the element once the task is read.
TEST_F(JobtaskJobFile, NumbersAndFlags) {
    // The rows fix some uneven rules. An empty <weight> reads as 0 without a warning, while an
    // empty <daemon> is refused. Flags take numbers, 0x1 included, but not words such as yes, true
    // or on. 1e400 is beyond the range of a double and counts as not converting. In
    // <daemon/><daemon></daemon> the first element has already set the flag, so the refused second
    // one leaves it on and the warning says "using 1".
    struct Case {
        const char* children;
        double weight;
        bool daemon;
        const char* warning;  // "" for none
    } cases[] = {
        {"<weight>0.5</weight>", 0.5, false, ""},
        {"<weight>abc</weight>", 1.0, false,
         "wrapper: task 1: the value of <weight> does not convert; using 1\n"},
        {"<weight>1e400</weight><application>burn</application>", 1.0, false,
         "wrapper: task 1 (burn): the value of <weight> does not convert; using 1\n"},
        {"<weight></weight>", 0.0, false, ""},
        {"<daemon>1</daemon>", 1.0, true, ""},
        {"<daemon>0x1</daemon>", 1.0, true, ""},
        {"<daemon>0</daemon>", 1.0, false, ""},
        {"<daemon>yes</daemon>", 1.0, false,
         "wrapper: task 1: the value of <daemon> does not convert; using 0\n"},
        // Named a daemon: the warning comes at the end of the task.
        {"<multi_process>true</multi_process><daemon/>", 1.0, true,
         "wrapper: daemon 1: the value of <multi_process> does not convert; using 0\n"},
        {"<daemon/><daemon></daemon>", 1.0, true,
         "wrapper: daemon 1: the value of <daemon> does not convert; using 1\n"},
        {"<append_cmdline_args>on</append_cmdline_args>", 1.0, false,
         "wrapper: task 1: the value of <append_cmdline_args> does not convert; using 0\n"},
    };
    for (const Case& c : cases) {
        wrapper::reset_globals();
        ASSERT_EQ(parse(std::string("<job_desc><task>") + c.children + "</task></job_desc>"), 0)
            << c.children;
        // The flag decides which list received the task, so looking in the expected list and
        // finding one entry checks the flag as well.
        const auto& list = c.daemon ? wrapper::daemons : wrapper::tasks;
        ASSERT_EQ(list.size(), 1u) << c.children;
        EXPECT_EQ(list[0].weight, c.weight) << c.children;
        // Compared whole, not searched, so a second warning or one in a row that expects none
        // fails here too.
        EXPECT_EQ(err, c.warning) << c.children;
    }
    // Numbered over all tasks of the file, daemons included.
    wrapper::reset_globals();
    // The daemon is number 1 although it is stored in the other list. The next task is therefore
    // number 2 while being the sole entry of tasks, so a number in a message is a place in the
    // file and not an index into tasks.
    ASSERT_EQ(parse("<job_desc><task><daemon/></task><task><weight>x</weight></task></job_desc>"),
              0);
    EXPECT_EQ(err, "wrapper: task 2: the value of <weight> does not convert; using 1\n");
    ASSERT_EQ(wrapper::tasks.size(), 1u);
    EXPECT_EQ(wrapper::tasks[0].number, 2);
    EXPECT_EQ(wrapper::daemons.at(0).number, 1);
}

// exec_dir, setenv and command_line are expanded; the other six fields must keep the macro text
// exactly as written. All nine get the same value, so expansion added to or lost from one of them
// shows up at once.
TEST_F(JobtaskJobFile, MacrosOnExactlyThreeFields) {
    struct Case {
        const char* project_dir;
        int nthreads;
        // An empty project directory expands to ".", so "$PROJECT_DIR/in.dat" becomes "./in.dat"
        // and not "/in.dat" at the file system root. In the last row the inserted text holds the
        // macro name itself; scanning it again would replace it over and over.
        const char* expanded;
    } cases[] = {
        {"", 1, "./in.dat -t 1"},
        {"/p", 8, "/p/in.dat -t 8"},
        // A replacement holding the macro name is inserted once.
        {"/x/$PROJECT_DIR", 2, "/x/$PROJECT_DIR/in.dat -t 2"},
    };
    for (const Case& c : cases) {
        wrapper::reset_globals();
        // Must follow reset_globals() and precede the parse, because expansion happens while the
        // file is read.
        snprintf(wrapper::aid.project_dir, sizeof wrapper::aid.project_dir, "%s", c.project_dir);
        wrapper::nthreads = c.nthreads;
        const char* v = "$PROJECT_DIR/in.dat -t $NTHREADS";
        std::string x;
        for (const char* e :
             {"application", "exec_dir", "setenv", "stdin_filename", "stdout_filename",
              "stderr_filename", "command_line", "checkpoint_filename", "fraction_done_filename"}) {
            x += std::string("<") + e + ">" + v + "</" + e + ">";
        }
        ASSERT_EQ(parse("<job_desc><task>" + x + "</task></job_desc>"), 0);
        ASSERT_EQ(wrapper::tasks.size(), 1u);
        const TASK& t = wrapper::tasks[0];
        EXPECT_EQ(t.exec_dir, c.expanded);
        ASSERT_EQ(t.env_vars.size(), 1u);
        EXPECT_EQ(t.env_vars[0], c.expanded);
        EXPECT_EQ(t.command_line, c.expanded);
        for (const std::string* s :
             {&t.application, &t.stdin_filename, &t.stdout_filename, &t.stderr_filename,
              &t.checkpoint_filename, &t.fraction_done_filename}) {
            EXPECT_EQ(*s, v);
        }
    }
}

// Inside CDATA the four characters of &lt; stay four characters, whereas the same entity in plain
// text becomes a single "<".
TEST_F(JobtaskJobFile, CdataIsTakenAsWritten) {
    ASSERT_EQ(parse("<job_desc><task><command_line><![CDATA[-x &lt; y]]></command_line></task>"
                    "</job_desc>"),
              0);
    ASSERT_EQ(wrapper::tasks.size(), 1u);
    EXPECT_EQ(wrapper::tasks[0].command_line, "-x &lt; y");
}

TEST_F(JobtaskJobFile, ArchiveElements) {
    // The two kinds of archive element treat repeats differently. Input names add up, even across
    // separate <unzip_input> elements with a <zip_output> between them, giving a, b, c in file
    // order. For the output name the last one wins, so first.zip is dropped.
    ASSERT_EQ(parse("<job_desc>"
                    "<unzip_input><zipfilename>a.zip</zipfilename>"
                    "<zipfilename>b.zip</zipfilename></unzip_input>"
                    "<zip_output><zipfilename>first.zip</zipfilename>"
                    "<zipfilename>out.zip</zipfilename>"
                    "<filename>^result_.*</filename><filename>\\.log$</filename>"
                    "</zip_output>"
                    "<unzip_input><zipfilename>c.zip</zipfilename></unzip_input>"
                    "</job_desc>"),
              0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(wrapper::unzip_filenames, (std::vector<std::string>{"a.zip", "b.zip", "c.zip"}));
    EXPECT_EQ(wrapper::zip_filename, "out.zip");
    ASSERT_EQ(wrapper::zip_patterns.size(), 2u);
    // A result of 1 is a match and 0 is none. Patterns search within the name unless anchored:
    // "^result_.*" refuses my_result_1 because of its prefix, while "\.log$" finds its match at
    // the end of run.log.
    EXPECT_EQ(re_exec_w(wrapper::zip_patterns[0], "result_1", 0, nullptr), 1);
    EXPECT_EQ(re_exec_w(wrapper::zip_patterns[0], "my_result_1", 0, nullptr), 0);
    EXPECT_EQ(re_exec_w(wrapper::zip_patterns[1], "run.log", 0, nullptr), 1);
    // The texts, for messages, beside the compiled patterns; emptied with them.
    EXPECT_EQ(wrapper::zip_pattern_texts, (std::vector<std::string>{"^result_.*", "\\.log$"}));
    // The pattern texts run parallel to the compiled patterns, so a reset has to empty both; texts
    // left behind would pair with the wrong patterns after the next reading.
    wrapper::reset_globals();
    EXPECT_TRUE(wrapper::zip_pattern_texts.empty());
}

// Here job.xml holds just a <soft_link> element naming the real file. The name has to be resolved
// before the XML is read, since a root element other than <job_desc> is a syntax error.
TEST_F(JobtaskJobFile, JobFileThroughItsLinkFile) {
    write_file("real_job.xml", "<job_desc><task><application>w</application></task></job_desc>");
    write_file("job.xml", "<soft_link>real_job.xml</soft_link>\n");
    ASSERT_EQ(wrapper::parse_job_file(), 0);
    ASSERT_EQ(wrapper::tasks.size(), 1u);
    EXPECT_EQ(wrapper::tasks[0].application, "w");
}

// Syntax errors print nothing themselves; they show in the result. Unknown tags and stray text are
// printed but do not fail the job, so those rows expect 0. One unknown element with text gives
// three separate lines, for the tag, the text and the end tag, which is why the same XML stands in
// three rows.
TEST_F(JobtaskJobFile, FailuresAndMessages) {
    struct Case {
        const char* xml;  // null: no job.xml at all
        int result;
        const char* message;  // a part of standard error; "" for none
        // Tasks completed before an error stay in the list, and the one that was cut off is not
        // added: with a whole first task and an unfinished second, the count is 1. A caller must
        // look at the result before using the list.
        size_t ntasks;
    } cases[] = {
        {nullptr, ERR_FOPEN, " can't open job file job.xml\n", 0},
        {"", ERR_XML_SYNTAX, "", 0},
        {"<job><task></task></job>", ERR_XML_SYNTAX, "", 0},
        {"<job_desc><task><application>a</application></task>", ERR_XML_SYNTAX, "", 1},
        {"<job_desc><task><application>a</application></task><task><application>b", ERR_XML_SYNTAX,
         "", 1},
        {"<job_desc>stray<task></task></job_desc>", 0, " unexpected text in job.xml: stray\n", 1},
        {"<job_desc><other>x</other></job_desc>", 0, " unexpected tag in job.xml: other\n", 0},
        {"<job_desc><other>x</other></job_desc>", 0, " unexpected text in job.xml: x\n", 0},
        {"<job_desc><other>x</other></job_desc>", 0, " unexpected tag in job.xml: /other\n", 0},
        {"<job_desc><task>words</task></job_desc>", 0, " TASK::parse(): unexpected text words\n",
         1},
        {"<job_desc><unzip_input><name>n</name></unzip_input></job_desc>", 0,
         " unexpected tag in job.xml: name\n", 0},
        {"<job_desc><zip_output><name/></zip_output></job_desc>", 0,
         " unexpected tag in job.xml: name/\n", 0},
        {"<job_desc><zip_output><zipfilename>z</zipfilename>", ERR_XML_SYNTAX, "", 0},
    };
    for (const Case& c : cases) {
        wrapper::reset_globals();
        // The null row needs job.xml to be absent, whatever ran before it.
        unlink("job.xml");
        int r;
        if (c.xml) {
            r = parse(c.xml);
        } else {
            testing::internal::CaptureStderr();
            r = wrapper::parse_job_file();
            err = testing::internal::GetCapturedStderr();
        }
        const char* what = c.xml ? c.xml : "(no file)";
        EXPECT_EQ(r, c.result) << what;
        EXPECT_NE(err.find(c.message), std::string::npos) << what << "\n" << err;
        // Searching for an empty string succeeds at position 0, so the check above proves nothing
        // for these rows. This one demands that standard error is really empty.
        if (!*c.message) {
            EXPECT_EQ(err, "") << what;
        }
        EXPECT_EQ(wrapper::tasks.size(), c.ntasks) << what;
    }
}

// Reading stops at the pattern; the tasks after it are never read.
TEST_F(JobtaskJobFile, BadOutputPatternStopsTheJob) {
    // "(a" has an unclosed parenthesis and cannot compile. The task after it is valid, so an empty
    // task list at the end shows that reading stopped and not that the task was bad.
    write_file("job.xml",
               "<job_desc><zip_output><filename>(a</filename></zip_output>"
               "<task><application>a</application></task></job_desc>");
    testing::internal::CaptureStderr();
    EXPECT_EQ(wrapper::parse_job_file(), wrapper::JOB_PATTERN_REFUSED);
    std::string err = testing::internal::GetCapturedStderr();
    size_t at = err.find("re_comp_w() failed: ");
    ASSERT_NE(at, std::string::npos) << err;
    // The code is read back from the printed line and then used to build the expected text, so the
    // test depends on its being negative but not on its exact value.
    int code = atoi(err.c_str() + at + strlen("re_comp_w() failed: "));
    EXPECT_LT(code, 0);
    // Then which pattern, and the library's own words for what is wrong.
    char why[256];
    re_error(code, nullptr, why, sizeof why);
    // The comparison runs from the first message to the end of the output, so nothing may be
    // printed after the pattern line.
    EXPECT_EQ(err.substr(at), "re_comp_w() failed: " + std::to_string(code) +
                                  "\nwrapper: output pattern \"(a\" does not compile: " + why +
                                  "\n");
    EXPECT_TRUE(wrapper::tasks.empty());
}

// A value that does not fit the expansion buffer is refused with one line
// naming the task and the value's start, and the job fails; it is never cut.
TEST_F(JobtaskJobFile, OverLongValuesAreRefused) {
    // The project directory is 200 characters long.
    std::string raw_limit = std::string(8182, 'a') + "$NTHREADS";       // 8,191 as written
    // Written it is 8,003 characters, 7,991 plus the 12 of $PROJECT_DIR; the 200-character
    // directory brings it to exactly 8,191, the longest accepted result.
    std::string exact = std::string(8191 - 200, 'e') + "$PROJECT_DIR";  // 8,191 expanded
    // Also short as written, 8,004 characters, but 3 + 7,989 + 200 makes 8,192 once expanded, one
    // too many. Checking the written length alone would let it through.
    std::string one_more = "ONE" + std::string(8192 - 203, 'o') + "$PROJECT_DIR";  // 8,192
    std::string big = "BIG" + std::string(8189, 'b');  // 8,192 as written
    struct Case {
        std::string children;
        int result;
        std::string expanded_or_message;
        const char* value_start = "";
    } cases[] = {
        {"<command_line>" + raw_limit + "</command_line>", 0, std::string(8182, 'a') + "1"},
        {"<command_line>" + exact + "</command_line>", 0,
         std::string(8191 - 200, 'e') + std::string(200, 'p')},
        {"<application>app</application><command_line>" + big + "</command_line>",
         ERR_BUFFER_OVERFLOW, "task 2 (app): command_line over 8191 characters", "refused: BIGbbb"},
        {"<setenv>" + big + "</setenv>", ERR_BUFFER_OVERFLOW, "task 2: setenv over",
         "refused: BIGbbb"},
        {"<exec_dir>" + one_more + "</exec_dir>", ERR_BUFFER_OVERFLOW, "task 2: exec_dir over",
         "refused: ONEooo"},
    };
    for (const Case& c : cases) {
        wrapper::reset_globals();
        // Filled after the reset and ended by hand, as memset writes no terminator.
        memset(wrapper::aid.project_dir, 'p', 200);
        wrapper::aid.project_dir[200] = 0;
        // The empty task in front makes the tested one number 2, as the messages say. The one
        // behind shows whether reading went on: 3 tasks on success, 1 after a refusal.
        int r =
            parse("<job_desc><task></task><task>" + c.children + "</task><task></task></job_desc>");
        EXPECT_EQ(r, c.result) << c.children.substr(0, 40);
        if (r == 0) {
            ASSERT_EQ(wrapper::tasks.size(), 3u);
            EXPECT_EQ(wrapper::tasks[1].command_line, c.expanded_or_message);
            continue;
        }
        EXPECT_NE(err.find(c.expanded_or_message), std::string::npos) << err;
        // One line, showing the start of the value and not the rest of it.
        EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
        // With values above 8,000 characters, a line this short proves that the value itself was
        // not printed in full.
        EXPECT_LT(err.size(), 300u) << err;
        EXPECT_NE(err.find(c.value_start), std::string::npos) << err;
        // Reading stopped at the refused task.
        EXPECT_EQ(wrapper::tasks.size(), 1u);
    }
}

// Replacement goes once through the original text and never into what it has just inserted, so
// "$X$X" with "$X" replaced by "$X$X" ends at four copies. On an error the buffer must be left as
// it was, which the last two rows check.
TEST(JobtaskStrReplaceAll, Table) {
    struct Case {
        const char* s;
        const char* pattern;
        const char* replacement;
        // The limit handed to the function, counting the terminator; the real buffer stays 64
        // bytes. "12345" needs 6 and fits a size of 6, while "123456" needs 7 and is refused.
        size_t size;
        int result;
        const char* expected;
    } cases[] = {
        {"a$Xb$X", "$X", "yy", 64, 0, "ayybyy"},
        {"$X", "$X", "[$X]", 64, 0, "[$X]"},
        {"$X$X", "$X", "$X$X", 64, 0, "$X$X$X$X"},
        {"none", "$X", "y", 64, 0, "none"},
        {"$X", "$X", "", 64, 0, ""},
        {"$X", "$X", "12345", 6, 0, "12345"},
        {"$X", "$X", "123456", 6, ERR_BUFFER_OVERFLOW, "$X"},
        {"abc", "", "x", 64, ERR_NULL, "abc"},
    };
    for (const Case& c : cases) {
        char buf[64];
        snprintf(buf, sizeof buf, "%s", c.s);
        EXPECT_EQ(wrapper::str_replace_all(buf, c.size, c.pattern, c.replacement), c.result)
            << c.s << " " << c.replacement;
        EXPECT_STREQ(buf, c.expected);
    }
}

// The expansion to 8,001 characters succeeds; the one to 8,000 + 255 = 8,255 does not fit and must
// leave the macro text unexpanded, not half replaced.
TEST(JobtaskMacroSubstitute, OverflowLeavesTheValue) {
    wrapper::reset_globals();
    char buf[wrapper::MACRO_BUF_LEN];
    std::string v(8000, 'x');
    v += "$NTHREADS";
    wrapper::nthreads = 4;
    snprintf(buf, sizeof buf, "%s", v.c_str());
    EXPECT_EQ(wrapper::macro_substitute(buf), 0);
    EXPECT_EQ(std::string(buf), std::string(8000, 'x') + "4");
    memset(wrapper::aid.project_dir, 'p', 255);
    wrapper::aid.project_dir[255] = 0;
    v = std::string(8000, 'x') + "$PROJECT_DIR";
    snprintf(buf, sizeof buf, "%s", v.c_str());
    EXPECT_EQ(wrapper::macro_substitute(buf), ERR_BUFFER_OVERFLOW);
    EXPECT_EQ(std::string(buf), v);
    // This test has no fixture, so it clears the globals itself. Otherwise the 255-character
    // directory would remain for whatever runs next in the process.
    wrapper::reset_globals();
}

}  // namespace

// Where an unreadable job file stopped, and what it still owed there.
TEST_F(JobtaskJobFile, UnreadableFileTellsWhereItStopped) {
    struct Case {
        const char* xml;
        int result, line, column;
        const char* expected;
    } cases[] = {
        {"<?xml version=\"1.0\"?>\n  <job>\n</job>\n", ERR_XML_SYNTAX, 2, 3,
         "<job_desc> as the first element"},
        {"", ERR_XML_SYNTAX, 1, 1, "<job_desc> as the first element"},
        {"<job_desc>\n<task>\n<application>a</application>\n", ERR_XML_SYNTAX, 4, 1, "</task>"},
        {"<job_desc>\n<task><application>a</application></task>\n  ", ERR_XML_SYNTAX, 3, 3,
         "</job_desc>"},
        {"<job_desc>\n<zip_output><zipfilename>z</zipfilename>", ERR_XML_SYNTAX, 2, 41,
         "</zip_output>"},
        {"<job_desc>\n<unzip_input>\n", ERR_XML_SYNTAX, 3, 1, "</unzip_input>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        wrapper::reset_globals();
        write_file("job.xml", c.xml);
        wrapper::JobFileStop stop;
        testing::internal::CaptureStderr();
        EXPECT_EQ(wrapper::parse_job_file(&stop), c.result);
        // Ends the capture and drops the text; the messages are checked in other tests.
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(stop.line, c.line);
        EXPECT_EQ(stop.column, c.column);
        EXPECT_EQ(stop.expected, c.expected);
    }
    // A value refused for its length: the place of the item after it.
    wrapper::reset_globals();
    write_file("job.xml", "<job_desc>\n<task>\n<command_line>" + std::string(9000, 'x') +
                              "</command_line>\n</task></job_desc>");
    wrapper::JobFileStop stop;
    testing::internal::CaptureStderr();
    EXPECT_EQ(wrapper::parse_job_file(&stop), ERR_BUFFER_OVERFLOW);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(stop.line, 3);
    EXPECT_EQ(stop.expected, "a value of at most 8191 characters");
}

// Both ends of the range, 0 and 86400, are accepted. A refused value gives a warning and the
// default of 10, but the job is still read. The nan row matters because comparisons with NaN are
// false, so a test for "below 0 or above 86400" would not catch it.
TEST_F(JobtaskJobFile, KillGraceIsTakenWithinItsRange) {
    struct Case {
        const char* value;
        double grace;
        bool warned;
    } cases[] = {
        {"2.5", 2.5, false}, {"0", 0, false},    {"86400", 86400, false}, {"-1", 10, true},
        {"1e9", 10, true},   {"soon", 10, true}, {"nan", 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        wrapper::reset_globals();
        ASSERT_EQ(
            parse(std::string("<job_desc><kill_grace>") + c.value + "</kill_grace></job_desc>"), 0);
        EXPECT_EQ(wrapper::kill_grace, c.grace);
        // Compared with a flag in both directions, so a warning for an accepted value fails as
        // well as a missing one.
        EXPECT_EQ(err.find("wrapper: job.xml: <kill_grace> must be a number of seconds from 0 to "
                           "86400; using 10\n") != std::string::npos,
                  c.warned)
            << err;
    }
}

// A job file that repeats an unknown tag or stray text prints the first 20
// lines of each kind and one count line for the rest at the end; what it
// says otherwise is read as usual.
TEST_F(JobtaskJobFile, RepeatedLinesAreCutAfterTwentyOfAKind) {
    // The three kinds are counted apart. With 12,365 tags, 25 texts and 23 texts in tasks, 20 of
    // each are printed and the rest, 12,345, 5 and 3, go into the count lines. The row of 20 each
    // shows that reaching the limit exactly gives no count line, and the row of 21 checks the
    // singular "tag".
    struct Case {
        int tags, texts, task_texts;
        std::vector<std::string> closing;  // the count lines, in order
    } cases[] = {
        {20, 20, 20, {}},
        {21, 0, 0, {"wrapper: ... and 1 more unexpected tag\n"}},
        {12365,
         25,
         23,
         {"wrapper: ... and 12,345 more unexpected tags\n",
          "wrapper: ... and 5 more unexpected texts\n",
          "wrapper: ... and 3 more unexpected texts in tasks\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tags);
        wrapper::reset_globals();
        std::string xml = "<job_desc>\n";
        // Half the tags before the task, half after it.
        for (int i = 0; i < c.tags / 2; ++i) xml += "<u/>";
        xml += "\n<task><application>worker</application>";
        // Each <x/> parts one text from the next, so they arrive as separate items. Unknown tags
        // within a task must not add to the tag count, or the total of 12,345 would be off.
        for (int i = 0; i < c.task_texts; ++i) xml += "t<x/>";
        xml += "<weight>3</weight></task>\n";
        // Comments part the texts without being items themselves.
        for (int i = 0; i < c.texts; ++i) xml += "s<!---->";
        for (int i = c.tags / 2; i < c.tags; ++i) xml += "<u/>";
        xml += "<zip_output><zipfilename>out.zip</zipfilename></zip_output></job_desc>\n";
        ASSERT_EQ(parse(xml), 0);
        ASSERT_EQ(wrapper::tasks.size(), 1u);
        EXPECT_EQ(wrapper::tasks[0].application, "worker");
        EXPECT_EQ(wrapper::tasks[0].weight, 3.0);
        EXPECT_EQ(wrapper::zip_filename, "out.zip");

        std::vector<std::string> lines;
        // Each piece keeps its newline, so a search for "u/\n" is tied to the end of the line.
        for (size_t at = 0, nl; (nl = err.find('\n', at)) != std::string::npos; at = nl + 1) {
            lines.push_back(err.substr(at, nl - at + 1));
        }
        // Counts lines that contain the text, not occurrences of it.
        auto count = [&](const char* part) {
            int n = 0;
            for (const std::string& l : lines) n += l.find(part) != std::string::npos;
            return n;
        };
        EXPECT_EQ(count(" unexpected tag in job.xml: u/\n"), std::min(c.tags, 20));
        EXPECT_EQ(count(" unexpected text in job.xml: s\n"), std::min(c.texts, 20));
        EXPECT_EQ(count(" TASK::parse(): unexpected text t\n"), std::min(c.task_texts, 20));
        ASSERT_GE(lines.size(), c.closing.size());
        // Takes as many lines from the end as there are count lines expected, which checks their
        // order and that nothing is printed after them. When none are expected this compares two
        // empty lists, and the check below does the work.
        std::vector<std::string> last(lines.end() - static_cast<long>(c.closing.size()),
                                      lines.end());
        EXPECT_EQ(last, c.closing);
        EXPECT_EQ(count("wrapper: ... and "), static_cast<int>(c.closing.size())) << err;
    }
    // Every kind of line that job.xml can repeat is cut the same way.
    wrapper::reset_globals();
    std::string xml = "<job_desc>";
    // Each of the 22 rounds gives one bad weight and one refused <kill_grace>, so 2 of each kind
    // are left over. A bad value does not cost the task, and all 22 are kept.
    for (int i = 0; i < 22; ++i)
        xml += "<task><weight>w</weight></task><kill_grace>-1</kill_grace>";
    ASSERT_EQ(parse(xml + "</job_desc>"), 0);
    EXPECT_EQ(wrapper::tasks.size(), 22u);
    EXPECT_NE(err.find("wrapper: ... and 2 more values that do not convert\n"
                       "wrapper: ... and 2 more refused <kill_grace> values\n"),
              std::string::npos)
        << err;

    // Each reading counts afresh.
    wrapper::reset_globals();
    ASSERT_EQ(parse("<job_desc><u/></job_desc>"), 0);
    EXPECT_NE(err.find(" unexpected tag in job.xml: u/\n"), std::string::npos) << err;
}

// 999 and 1000 stand on either side of the first comma, 12345 has a short leading group, and
// 1000000 shows that groups of zeros are written as three digits.
TEST(JobtaskWithThousands, GroupsOfThree) {
    struct Case {
        unsigned long long n;
        const char* text;
    } cases[] = {{0, "0"},
                 {999, "999"},
                 {1000, "1,000"},
                 {12345, "12,345"},
                 {12499980, "12,499,980"},
                 {1000000, "1,000,000"}};
    for (const Case& c : cases) EXPECT_EQ(with_thousands(c.n), c.text);
}

// A NUL byte anywhere in the job file fails it at the NUL's place; nothing
// after it is read (and so nothing after it is reported).
TEST_F(JobtaskJobFile, NulByteIsASyntaxErrorAtItsPlace) {
    struct Case {
        const char* what;
        // A std::string built with the s suffix, because a plain character pointer would end at
        // the NUL and the rest of the file would never be written.
        std::string xml;
        int line, column;
    } cases[] = {
        {"in a tag name", "<job_desc>\n<ta\0sk><application>a</application></task>\n</job_desc>"s,
         2, 4},
        {"in an attribute", "<job_desc>\n<task id=\"a\0b\"></task></job_desc>"s, 2, 12},
        {"in a value", "<job_desc><task><application>a\0b</application></task></job_desc>"s, 1, 31},
        {"in stray text", "<job_desc>\n  x\0y<task></task></job_desc>"s, 2, 4},
        {"in a comment", "<job_desc><!-- \0 --><task></task></job_desc>"s, 1, 16},
        {"before the end tag", "<job_desc><task></task>\0</job_desc>"s, 1, 24},
        {"in the root tag", "<job_\0desc>"s, 1, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Guards the table itself: a row that lost its s suffix would be cut before the NUL and
        // test something else.
        ASSERT_NE(c.xml.find('\0'), std::string::npos);
        wrapper::reset_globals();
        write_file("job.xml", c.xml);
        wrapper::JobFileStop stop;
        testing::internal::CaptureStderr();
        EXPECT_EQ(wrapper::parse_job_file(&stop), ERR_XML_SYNTAX);
        err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(stop.line, c.line);
        EXPECT_EQ(stop.column, c.column);
        EXPECT_EQ(stop.expected, "text, found a NUL byte");
        // In the stray text row the x stands before the NUL, yet it is not reported either: the
        // text fails as a whole.
        EXPECT_EQ(err.find("unexpected"), std::string::npos) << err;
    }
}

// Whatever is not a regular file at job.xml (directly, through a symbolic
// link or through a link file) is refused at once, never opened blocking.
TEST_F(JobtaskJobFile, FifoOrDeviceAtJobFileIsRefusedAtOnce) {
    // Opening a FIFO for reading normally waits until a writer appears, and /dev/zero never ends,
    // so a wrong order of checks would show as a hang and not as a failed comparison.
    ASSERT_EQ(mkfifo("fifo", 0600), 0);
    ASSERT_EQ(mkdir("dir", 0700), 0);
    struct Case {
        const char* what;
        std::function<void()> make;
        // When a link file leads elsewhere, the message adds the resolved name in brackets after
        // job.xml; symbolic links get no such addition.
        const char* via;  // the name read, when not job.xml itself
    } cases[] = {
        {"a FIFO", [] { ASSERT_EQ(mkfifo("job.xml", 0600), 0); }, ""},
        {"a link to a FIFO", [] { ASSERT_EQ(symlink("fifo", "job.xml"), 0); }, ""},
        {"a link file naming a FIFO",
         [] { write_file("job.xml", "<soft_link>fifo</soft_link>\n"); }, " (fifo)"},
        {"a link to a device", [] { ASSERT_EQ(symlink("/dev/zero", "job.xml"), 0); }, ""},
        {"a directory", [] { ASSERT_EQ(symlink("dir", "job.xml"), 0); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wrapper::reset_globals();
        // Removes the link or FIFO of the previous row, without which mkfifo and symlink would
        // fail because the name exists. A link's target is left alone, so fifo and dir serve
        // again.
        unlink("job.xml");
        // An ASSERT that fails inside make() leaves just that function; the loop goes on and the
        // checks below then run on whatever is at job.xml.
        c.make();
        wrapper::JobFileStop stop;
        testing::internal::CaptureStderr();
        EXPECT_EQ(wrapper::parse_job_file(&stop), ERR_FOPEN);
        err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(" can't open job file "), std::string::npos) << err;
        std::string why =
            " is not a regular file (a FIFO, a device or a directory); it is not read\n";
        EXPECT_NE(err.find("wrapper: job.xml" + std::string(c.via) + why), std::string::npos)
            << err;
        // Nothing was read, so there is no place to tell; 0 cannot be mistaken for a real line, as
        // those start at 1.
        EXPECT_EQ(stop.line, 0);
    }
}
