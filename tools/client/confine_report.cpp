/*
 * Covers the two ends of confinement reporting. Before a run, a job's policy is read and printed
 * beside what a probe of this kernel says can be enforced. After a run, the wrapper's own line is
 * picked out of the run's causes and turned into a JSON value.
 */
#include "tools/client/confine_report.h"

#include "lib/parse.h"
#include "wrapper/job.h"

namespace client {

int read_confine_for_check(XML_PARSER& xp) {
    // The second argument tells the reader which form was met: `<confine/>`, or a start tag with
    // content to follow.
    return wrapper::parse_confine(xp, xp.match_tag("confine/"));
}

void print_confine_check(FILE* out, const ConfinePolicy& policy) {
    if (!policy.enabled) return;
    fprintf(out, "Confinement the job asks for:\n");
    fprintf(out,
            "  the system folders, /proc, /sys, /dev and the project directory read-only; the "
            "slot read-write\n");
    for (const std::string& p : policy.read) fprintf(out, "  also read: %s\n", p.c_str());
    for (const std::string& p : policy.write) fprintf(out, "  also write: %s\n", p.c_str());
    fprintf(out, "  network: %s\n", policy.network ? "allowed" : "refused");
    fprintf(out, "  required: %s\n",
            policy.required ? "yes (a host that cannot confine fails the job)"
                            : "no (a host that cannot confine runs the job unconfined)");
    ConfineSupport s = probe_confine_support();
    Confinement c;
    // Policy and probe result are paired only because confine_enforced_words() takes a
    // Confinement; nothing is applied here.
    c.policy = policy;
    c.support = s;
    if (!s.files) {
        fprintf(out, "This host cannot confine: this kernel offers no access control for files%s\n",
                policy.required ? "; the job would fail with status 196" : "");
        return;
    }
    fprintf(out, "This host enforces: %s (interface version %d)\n",
            confine_enforced_words(c).c_str(), s.abi);
    if (!s.tcp) fprintf(out, "  this kernel cannot restrict TCP\n");
    if (!s.scoping) fprintf(out, "  this kernel cannot scope signals and abstract sockets\n");
}

std::string enforced_confinement(const std::vector<std::string>& causes) {
    for (const std::string& c : causes) {
        for (const char* start : {"wrapper: tasks confined: ", "wrapper: tasks not confined: "}) {
            // 9 is the length of "wrapper: ", so "wrapper: tasks confined: x" gives "tasks
            // confined: x".
            if (c.rfind(start, 0) == 0) return c.substr(9);
        }
    }
    return "";
}

nlohmann::json confinement_json(const std::vector<std::string>* causes) {
    // A null `causes` and a list without such a line both end as JSON null.
    std::string line = causes ? enforced_confinement(*causes) : "";
    return line.empty() ? nlohmann::json(nullptr) : nlohmann::json(line);
}

}  // namespace client
