// The element names job.xml knows, by the element they belong in, and the
// advice the job check gives for a name it does not know.

#ifndef KALTO_TOOLS_CLIENT_JOB_CHECK_NAMES_H
#define KALTO_TOOLS_CLIENT_JOB_CHECK_NAMES_H

#include <string>

#include "wrapper/task_elements.h"

namespace client {

// How the wrapper's task reader takes an element's value; the job check
// uses the same kinds for the archive elements and kill_grace.
using ValueKind = wrapper::TaskValueKind;

// Whether `name` is an element the wrapper reads directly inside `level`
// ("job_desc", "task", "unzip_input" or "zip_output").
bool is_known_at(const std::string& name, const std::string& level);

// For an element `name` that `level` does not know: "; did you mean
// <near>?" when a known name of that level is near it (a few letters
// apart, a different case, or one the start of the other), else "; <name>
// belongs inside <other>" when another level knows it, else "".
std::string advice_for_unknown(const std::string& name, const std::string& level);

// Edit distance (insertions, deletions, substitutions) between a and b.
size_t edit_distance(const std::string& a, const std::string& b);

}  // namespace client

#endif  // KALTO_TOOLS_CLIENT_JOB_CHECK_NAMES_H
