// The table of <task> elements, held against both of its readers: every
// element, in every form its kind allows, comes out of the job check with
// the same task settings as out of the wrapper's TASK::parse, and every
// name is offered by the check's "did you mean".

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "lib/miofile.h"
#include "lib/parse.h"
#include "tools/client/job_check_names.h"
#include "tools/client/job_check_read.h"
#include "wrapper/globals.h"
#include "wrapper/task_elements.h"

namespace {

using wrapper::TASK;
using wrapper::TaskElement;
using wrapper::TaskValueKind;

// Every setting a task element can reach.
auto settings(const TASK& t) {
    return std::make_tuple(t.application, t.exec_dir, t.env_vars, t.stdin_filename,
                           t.stdout_filename, t.stderr_filename, t.checkpoint_filename,
                           t.fraction_done_filename, t.command_line, t.weight, t.daemon,
                           t.append_cmdline_args, t.multi_process, t.max_wall_time);
}

// The bodies of a task to try for element `name` of `kind`: values that
// are taken, values that do not convert, empty and repeated elements.
std::vector<std::string> forms(const std::string& name, TaskValueKind kind) {
    auto el = [&](const std::string& v) { return "<" + name + ">" + v + "</" + name + ">"; };
    std::vector<std::string> f = {el(""), "<" + name + "/>"};
    switch (kind) {
        case TaskValueKind::STRING:
        case TaskValueKind::MACRO:
            f.push_back(el("  a &lt;b&gt; c  "));
            f.push_back(el("<![CDATA[x &lt; y]]>"));
            f.push_back(el("$PROJECT_DIR/in -t $NTHREADS"));
            f.push_back(el("first") + el("second"));
            break;
        case TaskValueKind::NUMBER:
            f.push_back(el("0.5"));
            f.push_back(el(" 2 "));
            f.push_back(el("abc"));
            f.push_back(el("3") + el("abc"));
            break;
        case TaskValueKind::FLAG:
            f.push_back(el("1"));
            f.push_back(el("0x1"));
            f.push_back(el("0"));
            f.push_back(el("yes"));
            f.push_back(el("1") + el("yes"));
            break;
    }
    return f;
}

// The task the wrapper reads from `xml` (one <task> in a <job_desc>).
TASK wrapper_reading(const std::string& xml) {
    MIOFILE mf;
    mf.init_buf_read(xml.c_str());
    XML_PARSER xp(&mf);
    TASK task;
    EXPECT_TRUE(xp.parse_start("job_desc")) << xml;
    EXPECT_FALSE(xp.get_tag()) << xml;
    EXPECT_TRUE(xp.match_tag("task")) << xml;
    testing::internal::CaptureStderr();
    int r = task.parse(xp, 1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, 0) << xml;
    return task;
}

class TaskElementTable : public testing::Test {
  protected:
    void SetUp() override {
        wrapper::reset_globals();
        strcpy(wrapper::aid.project_dir, "/p");
        wrapper::nthreads = 8;
    }
    void TearDown() override { wrapper::reset_globals(); }
};

TEST_F(TaskElementTable, BothReadersMakeTheSameTask) {
    for (const TaskElement& e : wrapper::task_elements()) {
        bool changed = false;
        for (const std::string& body : forms(e.name, e.kind)) {
            std::string xml = "<job_desc>\n<task>" + body + "</task>\n</job_desc>\n";
            TASK by_wrapper = wrapper_reading(xml);
            client::CheckedJob job;
            client::CheckLog log;
            client::read_job_for_check(xml, job, log);
            ASSERT_TRUE(job.readable) << xml;
            ASSERT_EQ(job.tasks.size(), 1u) << xml;
            EXPECT_EQ(settings(job.tasks[0].task), settings(by_wrapper)) << xml;
            changed = changed || settings(by_wrapper) != settings(TASK());
        }
        // Some form of each element must reach a field, or the comparison
        // above proves nothing for it.
        EXPECT_TRUE(changed) << e.name;
    }
}

TEST_F(TaskElementTable, EachElementHasOneFieldOfItsKind) {
    std::set<std::string> names;
    std::set<const void*> seen;
    TASK t;
    for (const TaskElement& e : wrapper::task_elements()) {
        EXPECT_TRUE(names.insert(e.name).second) << e.name << " twice";
        int set =
            (e.text != nullptr) + (e.list != nullptr) + (e.number != nullptr) + (e.flag != nullptr);
        ASSERT_EQ(set, 1) << e.name;
        const void* field = nullptr;
        switch (e.kind) {
            case TaskValueKind::STRING:
                ASSERT_TRUE(e.text) << e.name;
                field = &(t.*e.text);
                break;
            case TaskValueKind::MACRO:
                ASSERT_TRUE(e.text || e.list) << e.name;
                field = e.text ? static_cast<const void*>(&(t.*e.text)) : &(t.*e.list);
                break;
            case TaskValueKind::NUMBER:
                ASSERT_TRUE(e.number) << e.name;
                field = &(t.*e.number);
                break;
            case TaskValueKind::FLAG:
                ASSERT_TRUE(e.flag) << e.name;
                field = &(t.*e.flag);
                break;
        }
        EXPECT_TRUE(seen.insert(field).second) << e.name << " shares its field";
    }
}

TEST_F(TaskElementTable, TheCheckKnowsEveryNameAndOffersIt) {
    for (const TaskElement& e : wrapper::task_elements()) {
        std::string name = e.name;
        EXPECT_TRUE(client::is_known_at(name, "task")) << name;
        std::string typo = name.substr(0, name.size() - 1);
        EXPECT_EQ(client::advice_for_unknown(typo, "task"), "; did you mean <" + name + ">?")
            << typo;
        EXPECT_EQ(client::advice_for_unknown(name, "job_desc"),
                  "; <" + name + "> belongs inside <task>")
            << name;
    }
}

}  // namespace
