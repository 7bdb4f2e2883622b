// What kalto_client says about confinement: the policy a job asks for and
// what this host can enforce (--check), and what a run's wrapper enforced
// (the run report).

#ifndef KALTO_TOOLS_CLIENT_CONFINE_REPORT_H
#define KALTO_TOOLS_CLIENT_CONFINE_REPORT_H

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lib/confine.h"

class XML_PARSER;

namespace client {

// Reads a `confine` element for the check (its start tag just read, or
// `<confine/>`) with the wrapper's own reader, into the wrapper's policy.
// Returns the reader's result.
int read_confine_for_check(XML_PARSER& xp);

// The check's lines: nothing when `policy` is not enabled; else the policy
// and what this host can enforce of it.
void print_confine_check(FILE* out, const ConfinePolicy& policy);

// The wrapper's line on confinement among `causes` ("tasks confined: ..."
// or "tasks not confined: ..."), without its "wrapper: " prefix; empty
// when the run had none (the job asked for no confinement).
std::string enforced_confinement(const std::vector<std::string>& causes);

// The report's "confinement" value: that line, or null.
nlohmann::json confinement_json(const std::vector<std::string>* causes);

}  // namespace client

#endif  // KALTO_TOOLS_CLIENT_CONFINE_REPORT_H
