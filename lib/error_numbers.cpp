/*
 * Turns the numeric result codes that modules pass around into text for logs and messages. A
 * single switch maps each known code to a string literal, and any other value drops out of the
 * switch and is formatted as a number into a shared static buffer. Nothing is looked up at run
 * time and errno is not consulted, so the text says which kind of failure a code stands for, not
 * its system cause.
 */
#include "lib/error_numbers.h"

#include <cstdio>

// Literal results stay valid and unchanged for the whole run, while the fallback result lasts
// until the next unknown code. Since a caller can't tell which kind it got, two calls in one print
// statement may show the same text twice if both codes are unknown. Two labels with the same value
// do not compile, so a code written as a number must not be added again under its macro name.
const char* kaltoerror(int code) {
    switch (code) {
        case 0:
            return "Success";
        // HTTP statuses are positive and the library's own codes negative, so both share one
        // switch without clashing. Statuses not listed, such as 403, come out as "Error 403".
        case 404:
            return "HTTP file not found";
        case 407:
            return "HTTP proxy authentication failure";
        case 416:
            return "HTTP range request error";
        case 500:
            return "HTTP internal server error";
        case 501:
            return "HTTP not implemented";
        case 502:
            return "HTTP bad gateway";
        case 503:
            return "HTTP service unavailable";
        case 504:
            return "HTTP gateway timeout";
        case ERR_SELECT:
            return "select() failed";
        case ERR_MALLOC:
            return "malloc() failed";
        case ERR_READ:
            return "read() failed";
        case ERR_WRITE:
            return "write() failed";
        // `kalto_copy` also gives this when closing its input fails, and the bounded tail read
        // when seeking fails.
        case ERR_FREAD:
            return "fread() failed";
        // Covers late failures too: `kalto_copy` returns it when flushing or closing the output
        // fails, even if each fwrite() succeeded.
        case ERR_FWRITE:
            return "fwrite() failed";
        case ERR_IO:
            return "system I/O error";
        case ERR_CONNECT:
            return "connect() failed";
        // `kalto_copy` also returns this code when source and destination are the same file, so
        // the text doesn't prove that an open failed.
        case ERR_FOPEN:
            return "fopen() failed";
        // From `kalto_rename` this means that both rename(2) and the move program failed, again on
        // every retry over about five seconds.
        case ERR_RENAME:
            return "rename() failed";
        // The text carries no path; `kalto_delete_file` leaves the one it gave up on in
        // `kalto_failed_file`.
        case ERR_UNLINK:
            return "unlink() failed";
        case ERR_OPENDIR:
            return "opendir() failed";
        case ERR_XML_SYNTAX:
            return "unexpected XML tag or syntax";
        case -113:
            return "can't resolve hostname";
        case -114:
            return "file download timed out";
        case -115:
            return "file upload timed out";
        case ERR_NULL:
            return "unexpected null pointer";
        case ERR_NEG:
            return "unexpected negative value";
        // In the file functions this reports a path that would not fit in KALTO_PATH_MAX, refused
        // before any use; `relative_to_absolute` returns it for a failed getcwd() as well.
        case ERR_BUFFER_OVERFLOW:
            return "buffer overflow";
        case -119:
            return "md5 checksum failed for file";
        case -120:
            return "RSA key check failed for file";
        case ERR_OPEN:
            return "open() failed";
        case ERR_DUP:
            return "dup() failed";
        case -123:
            return "no signature";
        case -124:
            return "thread failure";
        case -125:
            return "caught signal";
        case -127:
            return "transient upload error";
        case -128:
            return "permanent upload error";
        case -129:
            return "user preferences say can't start work";
        case -130:
            return "already attached to project";
        case -131:
            return "file size too big";
        case ERR_GETRUSAGE:
            return "getrusage() failed";
        case -133:
            return "benchmark failed";
        case -134:
            return "hex format key data bad";
        case -136:
            return "no database rows found in lookup/enumerate";
        case -137:
            return "database lookup not unique";
        case -138:
            return "can't connect to database";
        case -139:
            return "gets()/fgets() failedj";
        case -140:
            return "scanf()/fscanf() failed";
        // `dir_scan` returns this at the normal end of a directory too, so there it ends a loop
        // rather than signalling a fault.
        case ERR_READDIR:
            return "readdir() failed";
        case ERR_SHMGET:
            return "shmget() failed";
        case ERR_SHMCTL:
            return "shmctl() failed";
        case ERR_SHMAT:
            return "shmat() failed";
        case ERR_FORK:
            return "fork() failed";
        case ERR_EXEC:
            return "exec() failed";
        case ERR_NOT_EXITED:
            return "process didn't exit";
        case -150:
            return "system call not implemented";
        case -151:
            return "gethostname() failed";
        case -152:
            return "netopen() failed";
        case -153:
            return "socket() failed";
        // `FILE_LOCK::lock` gives this when the lock is refused, and `wait_client_mutex` turns it
        // into ERR_ALREADY_RUNNING.
        case ERR_FCNTL:
            return "fcntl() failed";
        case -155:
            return "authentication error";
        case -156:
            return "scheduler shared memory contents bad";
        case -157:
            return "async select() failed";
        case -158:
            return "bad result state";
        case -159:
            return "can't init database";
        case -160:
            return "state files have redundant entries";
        case ERR_NOT_FOUND:
            return "not found";
        case -162:
            return "no exit status in scheduler request";
        case ERR_FILE_MISSING:
            return "file missing";
        case ERR_SEMGET:
            return "semget() failed";
        case ERR_SEMCTL:
            return "semctl() failed";
        case ERR_SEMOP:
            return "semop() failed";
        case ERR_FTOK:
            return "ftok() failed";
        case -169:
            return "SOCKS: unknown error";
        case -170:
            return "SOCKS: request failed";
        case -171:
            return "SOCKS: bad user password";
        case -172:
            return "SOCKS: unknown server version";
        case -173:
            return "SOCKS: unsupported";
        case -174:
            return "SOCKS: can't reach host";
        case -175:
            return "SOCKS: connection refused";
        case -176:
            return "timer init";
        // `kalto_make_dirs` uses this for a ".." directory component, before it creates anything.
        case ERR_INVALID_PARAM:
            return "invalid parameter";
        case -179:
            return "signal op";
        case -180:
            return "bind() failed";
        case -181:
            return "listen() failed";
        case -182:
            return "timeout";
        case -183:
            return "project down";
        case -184:
            return "transient HTTP error";
        case -185:
            return "result start failed";
        case -186:
            return "result download failed";
        case -187:
            return "result upload failed";
        case -189:
            return "invalid URL";
        case -190:
            return "bad major version";
        // Same value as ERR_NO_OPTION, written as a number; a change to the macro must be repeated
        // here.
        case -191:
            return "no option";
        // `kalto_mkdir` accepts an existing real directory, but a symbolic link to one ends in
        // this error.
        case ERR_MKDIR:
            return "mkdir() failed";
        case -193:
            return "invalid event";
        case ERR_ALREADY_RUNNING:
            return "already running";
        case -195:
            return "no app version";
        case -196:
            return "user already did result for this workunit";
        case -197:
            return "result aborted via GUI";
        case -198:
            return "insufficient resources";
        case -199:
            return "retry";
        case ERR_WRONG_SIZE:
            return "wrong size";
        case ERR_USER_PERMISSION:
            return "user permission";
        case ERR_SHMEM_NAME:
            return "can't get shared mem segment name";
        case -203:
            return "no available network connection";
        case -204:
            return "operation in progress";
        case -205:
            return "bad email address";
        case -206:
            return "bad password";
        case -208:
            return "account creation disabled";
        case -209:
            return "Couldn't start master page download";
        case -210:
            return "Couldn't download master page";
        case -211:
            return "Couldn't parse master page";
        case -212:
            return "Invalid account key";
        case -213:
            return "Couldn't write account file";
        case ERR_FFLUSH:
            return "fflush() failed";
        case ERR_FSYNC:
            return "fsync() failed";
        // Also returned by `kalto_truncate` without a system call when the size is negative, NaN
        // or too large for off_t.
        case ERR_TRUNCATE:
            return "truncate() failed";
        case -222:
            return "getgrnam() failed";
        // Same value as ERR_CHOWN, which `kalto_chown` returns.
        case -223:
            return "chown() failed";
        case -224:
            return "permanent HTTP error";
        case -225:
            return "file name is empty or has '..'";
        case -226:
            return "application exited too many times";
        case ERR_RMDIR:
            return "rmdir() failed";
        case ERR_SYMLINK:
            return "symlink() failed";
        case -230:
            return "DB connection lost during enumeration";
        case -231:
            return "encryption error";
        case -232:
            return "job was aborted on client exit";
        case ERR_PROC_PARSE:
            return "a /proc entry was not parsed correctly";
    }
    // Shared by every unknown code; callers copy the text if they keep it.
    static char buf[128];
    // Reached by gaps in the numbering as well: -126 has no label and gives "Error -126". The
    // longest result, for a 32-bit int, is 17 characters plus the terminator, well within the
    // buffer.
    snprintf(buf, sizeof(buf), "Error %d", code);
    return buf;
}
