// Error codes shared by every module.
//
// An operation that can fail returns an int: 0 for success, or one of the
// negative codes below. A few positive HTTP status codes also have texts.
// kaltoerror() turns any code into a human-readable text.

#ifndef KALTO_LIB_ERROR_NUMBERS_H
#define KALTO_LIB_ERROR_NUMBERS_H

#define KALTO_SUCCESS 0

#define ERR_SELECT -100
#define ERR_MALLOC -101
#define ERR_READ -102
#define ERR_WRITE -103
#define ERR_FREAD -104
#define ERR_FWRITE -105
#define ERR_IO -106
#define ERR_CONNECT -107
#define ERR_FOPEN -108
#define ERR_RENAME -109
#define ERR_UNLINK -110
#define ERR_OPENDIR -111
#define ERR_XML_SYNTAX -112
#define ERR_NULL -116
#define ERR_NEG -117
#define ERR_BUFFER_OVERFLOW -118
#define ERR_OPEN -121
#define ERR_DUP -122
#define ERR_GETRUSAGE -132
#define ERR_READDIR -143
#define ERR_SHMGET -144
#define ERR_SHMCTL -145
#define ERR_SHMAT -146
#define ERR_FORK -147
#define ERR_EXEC -148
#define ERR_NOT_EXITED -149
#define ERR_FCNTL -154
#define ERR_NOT_FOUND -161
#define ERR_FILE_MISSING -163
#define ERR_SEMGET -165
#define ERR_SEMCTL -166
#define ERR_SEMOP -167
#define ERR_FTOK -168
#define ERR_INVALID_PARAM -178
#define ERR_NO_OPTION -191
#define ERR_MKDIR -192
#define ERR_ALREADY_RUNNING -194
#define ERR_WRONG_SIZE -200
#define ERR_USER_PERMISSION -201
#define ERR_SHMEM_NAME -202
#define ERR_FFLUSH -216
#define ERR_FSYNC -217
#define ERR_TRUNCATE -218
#define ERR_CHOWN -223
#define ERR_RMDIR -227
#define ERR_SYMLINK -229
#define ERR_PROC_PARSE -235

// Returns the fixed text of `code`. Codes without a text of their own give
// "Error <code>"; that text lives in a static buffer that the next such call
// overwrites (use from one thread at a time). Never returns null.
const char* kaltoerror(int code);

#endif  // KALTO_LIB_ERROR_NUMBERS_H
