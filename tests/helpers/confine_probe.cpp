// Tries one access and tells by its exit status whether it was allowed:
// 0 allowed, 13 refused (EACCES or EPERM), 2 any other failure (with a line
// on stderr).
//
//   confine_probe read PATH | write PATH | remove PATH | mkdir_rename DIR
//                 exec PATH | tcp_connect PORT | tcp_bind | udp
//                 signal PID | abstract NAME | ptrace PID
//   confine_probe serve NAME: listens on the abstract socket NAME, lets any
//                 process trace it, prints "ready" and waits to be killed.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

// Reads errno, so call it straight after the failing call, before anything else can change errno.
// A nonzero rc counts as failure, and main passes the value on as the exit status.
int result(int rc, const char* what) {
    if (rc == 0) return 0;
    if (errno == EACCES || errno == EPERM) return 13;
    fprintf(stderr, "confine_probe %s: %s\n", what, strerror(errno));
    return 2;
}

// Uses only the loopback address. A connect with nobody listening fails with ECONNREFUSED and so
// gives 2, not 13: a test that expects 0 needs a listener on the port.
int tcp(bool bind_only, int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return result(-1, "socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    int rc = bind_only ? bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a)
                       : connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return result(rc, bind_only ? "bind" : "connect");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string what = argv[1];
    const char* arg = argc > 2 ? argv[2] : "";
    if (what == "read") {
        int fd = open(arg, O_RDONLY);
        return result(fd < 0 ? -1 : 0, "read");
    }
    if (what == "write") {
        // Without O_TRUNC an existing file keeps its contents, while a missing one is created and
        // stays behind.
        int fd = open(arg, O_WRONLY | O_CREAT | O_APPEND, 0644);
        return result(fd < 0 ? -1 : 0, "write");
    }
    if (what == "remove") return result(unlink(arg), "remove");
    if (what == "mkdir_rename") {
        // Each step needs the one before it, and rmdir works only because the renamed file was
        // unlinked first. The label on stderr tells which step failed.
        std::string d = std::string(arg) + "/probe_dir", f = d + "/f", g = d + "/g";
        if (mkdir(d.c_str(), 0755) != 0) return result(-1, "mkdir");
        int fd = open(f.c_str(), O_WRONLY | O_CREAT, 0644);
        if (fd < 0) return result(-1, "create");
        close(fd);
        if (rename(f.c_str(), g.c_str()) != 0) return result(-1, "rename");
        if (unlink(g.c_str()) != 0) return result(-1, "unlink");
        return result(rmdir(d.c_str()), "rmdir");
    }
    if (what == "exec") {
        // The child is replaced by the program, so the parent stays to report. execl returns only
        // on failure, and the child then exits with 13 or 2. Otherwise the program's own exit
        // status is passed on, so "allowed" shows as 0 only if that program exits with 0. Death by
        // a signal gives 2.
        pid_t pid = fork();
        if (pid == 0) {
            execl(arg, arg, static_cast<char*>(nullptr));
            _exit(errno == EACCES || errno == EPERM ? 13 : 2);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 2;
    }
    if (what == "tcp_connect") return tcp(false, atoi(arg));
    // Port 0 lets the kernel pick a free port, so a port already in use can't spoil the result.
    if (what == "tcp_bind") return tcp(true, 0);
    if (what == "udp") return result(socket(AF_INET, SOCK_DGRAM, 0) < 0 ? -1 : 0, "udp");
    // SIGCONT leaves a running process with default handling undisturbed, yet still goes through
    // the permission check.
    if (what == "signal") return result(kill(atoi(arg), SIGCONT), "signal");
    if (what == "abstract") {
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        size_t n = strlen(arg);
        // The first byte of sun_path stays zero, which marks an abstract name. The length passed
        // must end right after the name, since trailing zeros would count as part of it: for "abc"
        // it is the offset of sun_path + 1 + 3. "serve" computes it the same way, so the two names
        // match.
        memcpy(a.sun_path + 1, arg, n);
        return result(connect(s, reinterpret_cast<sockaddr*>(&a),
                              static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n)),
                      "abstract");
    }
    if (what == "serve") {
        // Where the Yama module limits tracing to ancestors, this lifts that limit for this
        // process. Kernels without Yama reject the call, so its result is ignored.
        prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        size_t n = strlen(arg);
        memcpy(a.sun_path + 1, arg, n);
        if (bind(s, reinterpret_cast<sockaddr*>(&a),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n)) != 0 ||
            listen(s, 8) != 0) {
            return result(-1, "serve");
        }
        // Printed only after listen, so a reader of this line can connect at once. The flush is
        // needed because stdout to a pipe is buffered and the loop below never ends.
        printf("ready\n");
        fflush(stdout);
        for (;;) pause();
    }
    if (what == "ptrace") {
        pid_t pid = atoi(arg);
        int rc = ptrace(PTRACE_ATTACH, pid, nullptr, nullptr) == -1 ? -1 : 0;
        int r = result(rc, "ptrace");
        if (rc == 0) ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
        return r;
    }
    return 2;
}
