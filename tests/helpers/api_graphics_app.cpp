// Stand-in for an application's graphics program: records how it was
// started in "graphics_window.txt" or "graphics_fullscreen.txt" (its
// arguments and process id) and waits to be ended.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    bool full = argc > 1 && !strcmp(argv[1], "--fullscreen");
    std::string name = full ? "graphics_fullscreen.txt" : "graphics_window.txt";
    std::string tmp = name + ".tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    if (!f) return 1;
    for (int i = 0; i < argc; i++) fprintf(f, "%s ", argv[i]);
    fprintf(f, "\n%d\n", static_cast<int>(getpid()));
    fclose(f);
    rename(tmp.c_str(), name.c_str());
    for (int i = 0; i < 600; i++) usleep(100000);
    return 0;
}
