// parse_init_data_file on an init data file from the fuzzer, read through a
// memory stream, and the record written back out: every field the reader
// filled must be a terminated text the writer can print.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/app_init_data.h"
#include "lib/error_numbers.h"

namespace {

template <size_t N>
void check_terminated(const char (&field)[N]) {
    if (!memchr(field, 0, N)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    FILE* f = fmemopen(text.data(), text.size(), "r");
    if (!f) abort();
    APP_INIT_DATA rec;
    rec.clear();
    parse_init_data_file(f, rec);
    fclose(f);

    check_terminated(rec.app_name);
    check_terminated(rec.user_name);
    check_terminated(rec.team_name);
    check_terminated(rec.project_dir);
    check_terminated(rec.kalto_dir);
    check_terminated(rec.wu_name);
    check_terminated(rec.result_name);
    check_terminated(rec.authenticator);
    check_terminated(rec.gpu_type);

    // The copy operations must carry whatever was read.
    APP_INIT_DATA copy(rec);
    if ((copy.project_preferences == nullptr) != (rec.project_preferences == nullptr)) abort();
    if (rec.project_preferences && strcmp(copy.project_preferences, rec.project_preferences))
        abort();

    char* out = nullptr;
    size_t out_len = 0;
    FILE* w = open_memstream(&out, &out_len);
    if (!w) abort();
    write_init_data_file(w, copy);
    fclose(w);
    free(out);
    return 0;
}
