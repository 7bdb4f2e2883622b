// A task program for the tests of the shipped binaries, linked the same way
// as they are (static, no C library needed on the host), so that it runs in
// an empty root. Its arguments are steps, done in order:
//   copy SRC DST      copies file SRC to DST, upper-casing its letters (so
//                     the output shows that the task read the input)
//   write FILE TEXT   rewrites FILE to hold TEXT and a newline
// It exits with 0 after the last step, with 1 (and a line on standard error)
// when a step fails, and with 2 on an unknown step.

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool copy_upper(const char* src, const char* dst) {
    FILE* in = fopen(src, "rb");
    if (!in) return false;
    FILE* out = fopen(dst, "wb");
    if (!out) {
        fclose(in);
        return false;
    }
    int c;
    while ((c = fgetc(in)) != EOF) fputc(toupper(c), out);
    bool ok = !ferror(in);
    fclose(in);
    return fclose(out) == 0 && ok;
}

bool write_text(const char* path, const char* text) {
    FILE* out = fopen(path, "wb");
    if (!out) return false;
    fprintf(out, "%s\n", text);
    return fclose(out) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i += 3) {
        if (i + 2 >= argc) return 2;
        bool ok;
        if (strcmp(argv[i], "copy") == 0) {
            ok = copy_upper(argv[i + 1], argv[i + 2]);
        } else if (strcmp(argv[i], "write") == 0) {
            ok = write_text(argv[i + 1], argv[i + 2]);
        } else {
            return 2;
        }
        if (!ok) {
            fprintf(stderr, "dist_task: %s %s failed\n", argv[i], argv[i + 1]);
            return 1;
        }
    }
    return 0;
}
