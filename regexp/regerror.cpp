// Texts for the regular-expression library's codes.

#include <cstdio>

#include "regexp/regexp.h"

void re_error(int code, const tag_regexp* /*re*/, char* buffer, int size) {
    // Without room for at least the terminator nothing is written, so such a caller gets no text
    // at all.
    if (!buffer || size < 1) return;
    static const struct {
        int code;
        const char* text;
    } texts[] = {
        {RE_ERR_ARGUMENT, "invalid argument"},
        {RE_ERR_TOO_BIG, "regular expression too big"},
        {RE_ERR_MEMORY, "out of memory"},
        {RE_ERR_PARENS, "parenteses () not balanced"},
        {RE_ERR_RANGE, "invalid character range"},
        {RE_ERR_BRACKETS, "brackets [] not balanced"},
        {RE_ERR_QUANTIFIER, "quantifier operator invalid"},
        {RE_ERR_ESCAPE, "invalid escape \\ sequence"},
        {RE_ERR_INTERNAL, "internal error!"},
    };
    if (code >= 0) {
        // snprintf cuts the text to size - 1 characters and terminates it, so a small buffer gets
        // a shortened message.
        std::snprintf(buffer, static_cast<size_t>(size), "%s", "no errors detected");
        return;
    }
    for (const auto& t : texts) {
        if (t.code == code) {
            std::snprintf(buffer, static_cast<size_t>(size), "%s", t.text);
            return;
        }
    }
    // Negating in unsigned arithmetic keeps INT_MIN defined.
    unsigned magnitude = 0u - static_cast<unsigned>(code);
    // The code is shown by its magnitude in hexadecimal: -255, if it is not in the table, prints
    // as 0xff.
    std::snprintf(buffer, static_cast<size_t>(size), "unknown error code (0x%x)!", magnitude);
}
