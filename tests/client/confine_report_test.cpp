// What kalto_client tells of confinement: --check shows the policy and what
// this host can enforce, and the --report file what the run enforced.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "lib/confine.h"
#include "tests/client/client_test_util.h"

using namespace client_test;
using nlohmann::json;

namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The smallest job body the two tests share: it goes in alone for a job without confinement, or
// after a <confine> element.
const std::string TASK = "<task><application>it_task</application></task>\n";

TEST(ClientConfine, CheckShowsThePolicyAndTheHost) {
    TempDir tmp;
    std::string job = tmp / "job";
    // $PROJECT_DIR is written unexpanded here, while the expected line below holds the job's real
    // path, so the test also proves that the check expands it.
    make_job(
        job,
        "<confine><read>$PROJECT_DIR/lib</read><write>/scratch</write><required/></confine>\n" +
            TASK);
    ClientProcess p({"--check", job}, tmp.path());
    ASSERT_EQ(p.wait(30), 0) << p.out() << p.err();
    std::string out = p.out();
    EXPECT_TRUE(contains(out, "job.xml: 0 errors, 0 warnings")) << out;
    EXPECT_TRUE(contains(out, "Confinement the job asks for:")) << out;
    EXPECT_TRUE(contains(out, "  also read: " + job + "/lib\n")) << out;
    EXPECT_TRUE(contains(out, "  also write: /scratch\n")) << out;
    EXPECT_TRUE(contains(out, "  network: refused\n")) << out;
    // The policy lines above come from the job and hold on every host. This one depends on the
    // running kernel, so it is expected only where the probe reports file rules.
    if (probe_confine_support().files) {
        EXPECT_TRUE(contains(out, "This host enforces: files")) << out;
    }

    // The variable makes the client report a kernel without file rules, so the refusal text can be
    // tested on any host. The check still ends with 0 although it foretells a failing run.
    ClientProcess none({"--check", job}, tmp.path(), nullptr, {"KALTO_CONFINE_PRETEND_NONE=1"});
    ASSERT_EQ(none.wait(30), 0) << none.out() << none.err();
    EXPECT_TRUE(contains(none.out(),
                         "This host cannot confine: this kernel offers no access control "
                         "for files; the job would fail with status 196"))
        << none.out();

    // A job without the element shows nothing of it.
    make_job(job, TASK);
    ClientProcess plain({"--check", job}, tmp.path());
    ASSERT_EQ(plain.wait(30), 0) << plain.out() << plain.err();
    // The first letter is left out so that both "Confinement" and "confine" would be caught.
    EXPECT_FALSE(contains(plain.out(), "onfine")) << plain.out();
}

TEST(ClientConfine, ReportSaysWhatWasEnforced) {
    for (bool confined : {true, false}) {
        TempDir tmp;
        std::string job = tmp / "job", slot = tmp / "slot";
        make_job(job, (confined ? "<confine/>\n" : "") + TASK);
        ClientProcess p(
            {"--slot", slot, "--project-dir", tmp / "project", "--report", tmp / "r.json", job},
            tmp.path());
        ASSERT_EQ(p.wait(60), 0) << p.out() << p.err();
        // With exceptions turned off, bad JSON gives a discarded value, which the next line turns
        // into a plain test failure.
        json r = json::parse(read_file(tmp / "r.json"), nullptr, false);
        ASSERT_FALSE(r.is_discarded());
        if (!confined) {
            // Indexing a non-const json object adds a null for an absent key, so this passes for a
            // null entry and for a missing one.
            EXPECT_TRUE(r["confinement"].is_null()) << r.dump(2);
        } else if (probe_confine_support().files) {
            // Searching backwards from position 0 makes this a prefix test: more words may follow
            // "files".
            EXPECT_EQ(r["confinement"].get<std::string>().rfind("tasks confined: files", 0), 0u)
                << r.dump(2);
        }
    }
}

}  // namespace
