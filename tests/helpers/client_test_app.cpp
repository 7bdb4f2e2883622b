// An application of the client runtime for kalto_client's tests.
//
//   client_test_app --nthreads N MODE [ARGS...]
//
// Every run appends one line to "runs.txt" in its working directory: the
// time (seconds since the epoch) and all its arguments. Then MODE says:
//   temporary_exit  the first run in a slot asks for a restart with
//                   kalto_temporary_exit(2, "come back later"); later runs
//                   report half their work done, wait a moment and finish
//                   with status 0
//   trickle         sends the trickle-up message "hello up" of variety
//                   "greeting", asks for an upload of "result.dat" (which it
//                   writes first), waits up to 20 s for the upload's status,
//                   writes it to "upload_status.txt" and finishes with 0

#include <cstdio>
#include <cstring>
#include <string>

#include "api/kalto_api.h"
#include "lib/error_numbers.h"
#include "lib/util.h"

namespace {

int earlier_runs() {
    int n = 0;
    if (FILE* f = fopen("runs.txt", "r")) {
        for (int c; (c = fgetc(f)) != EOF;) n += c == '\n';
        fclose(f);
    }
    return n;
}

void write_text(const char* path, const std::string& text) {
    if (FILE* f = fopen(path, "w")) {
        fputs(text.c_str(), f);
        fclose(f);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (kalto_init() != 0) return 3;
    std::string mode = argc > 3 ? argv[3] : "";
    int earlier = earlier_runs();
    std::string line = std::to_string(dtime());
    for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
    if (FILE* f = fopen("runs.txt", "a")) {
        fprintf(f, "%s\n", line.c_str());
        fclose(f);
    }
    if (mode == "temporary_exit") {
        if (earlier == 0) {
            kalto_temporary_exit(2, "come back later");
            return 4;  // only when the request file can't be written
        }
        kalto_fraction_done(0.5);
        kalto_sleep(1.5);
        kalto_finish(0);
    }
    if (mode == "trickle") {
        if (kalto_send_trickle_up("greeting", "hello up") != 0) kalto_finish(5);
        write_text("result.dat", "result\n");
        std::string name = "result.dat";
        if (kalto_upload_file(name) != 0) kalto_finish(6);
        int status = ERR_NOT_FOUND;
        for (int i = 0; i < 200 && status == ERR_NOT_FOUND; ++i) {
            kalto_sleep(0.1);
            status = kalto_upload_status(name);
        }
        write_text("upload_status.txt", std::to_string(status) + "\n");
        kalto_finish(0);
    }
    fprintf(stderr, "client_test_app: unknown mode %s\n", mode.c_str());
    kalto_finish(2);
}
