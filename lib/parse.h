// XML_PARSER: the one streaming XML reader of the system.
//
// It is not a validating or tree-building parser. It hands out one item at a
// time -- a tag name or a run of text -- and record readers drive it with a
// loop: get_tag(), then offer the tag to a list of element readers, each of
// which takes the element (and returns true) when the tag is its name.
//
// Items: a tag is stored without its angle brackets and without its
// attributes; an end tag keeps its leading "/", a self-closing tag its
// trailing "/", and every "/" anywhere inside a tag, attribute values
// included, is appended to the name. Text items and CDATA sections come back
// with surrounding white space removed; CDATA is taken as written. Comments
// between items are skipped. Over-long names, attribute texts and text items
// are cut silently.
//
// The parser reads its MIOFILE one character at a time and never reads ahead
// of the character it is looking at, except that the "<" ending a text item is
// pushed back. A caller may therefore hand the underlying FILE* to a line
// reader in the middle of parsing and continue exactly after the last
// character the parser consumed.
//
// The parser counts the characters it reads, so a reader can say where in
// its input something stands (XML_PARSER::position and item_position).
//
// The parser allocates only for values over 4,095 characters (parse_str
// with a larger buffer, parse_string), never ends the program, and prints
// only in skip_unexpected() (when asked) and copy_element_contents() (string
// form).
#ifndef KALTO_LIB_PARSE_H
#define KALTO_LIB_PARSE_H

#include <string>

#include "lib/miofile.h"

// Results of the item scanner.
#define SCAN_COMMENT 1  // a comment was skipped
#define SCAN_EOF 2      // the input ended
#define SCAN_CDATA 3    // a CDATA section was read
#define SCAN_TAG 4      // a tag was read
#define SCAN_DATA 5     // text was read

// Size of XML_PARSER::item.
#define XML_PARSER_ITEM_LEN 4096

// A place in the parser's input. Lines and columns count from 1; a column
// counts bytes from the start of the line (a tab is one column, so is each
// byte of a multi-byte character).
struct XmlPosition {
    long offset = 0;      // bytes read before this place
    int line = 1;         // newlines read before it, plus one
    long line_start = 0;  // offset of the first byte of its line

    int column() const { return static_cast<int>(offset - line_start + 1); }
};

class XML_PARSER {
  public:
    // The last item read by get_tag(): a tag name or a run of text, at most
    // 4,095 characters.
    char item[XML_PARSER_ITEM_LEN];
    // True when `item` holds a tag; also updated by the element readers when
    // they read ahead.
    bool item_is_tag;
    // The source; not owned, must outlive the parser.
    MIOFILE* input;
    // Where the next character will be read: everything the parser itself
    // read since it was made (or since a caller set this field), counted.
    // What a caller reads past the parser (MIOFILE::fgets, and therefore
    // copy_element_contents) is not counted. A caller that moves the input
    // (such as a text read position) sets this to match.
    XmlPosition position;
    // Where the last item read by get_aux() began: its "<", or the first
    // character of a text item. Every reader that reads ahead moves it, so
    // after get_tag() it is the place of `item`. At end of input it is the
    // place where the input ended.
    XmlPosition item_position;
    // A NUL byte has no place in an XML text, but by default a stream's NUL
    // is one more character (that ends the item it is stored in as it would
    // any string). With stop_at_nul set (false by default) the input ends at
    // the first NUL byte instead, for good: every later read reports end of
    // input, so a reader stops there; nul_seen then tells the reason and
    // nul_position the NUL's place. A text source simply ends at its
    // terminating NUL and notes nothing.
    bool stop_at_nul;
    bool nul_seen;
    XmlPosition nul_position;

    explicit XML_PARSER(MIOFILE* in);

    // --- item scanner (building blocks of get()) ---

    // Reads the next item into buf (len bytes, len >= 1). The attribute text of
    // a tag goes to attr_buf (attr_len bytes) when attr_buf is not null.
    // Returns SCAN_EOF, SCAN_CDATA, SCAN_TAG or SCAN_DATA; the item is
    // terminated and stripped of surrounding white space.
    int get_aux(char* buf, int len, char* attr_buf, int attr_len);
    // Skips white space; stores the first other character in c. Returns
    // SCAN_EOF at end of input, else 0.
    int scan_nonws(int& c);
    // Skips the rest of a comment whose "<!--" was read. SCAN_COMMENT or
    // SCAN_EOF.
    int scan_comment();
    // Reads a tag whose "<" was read. SCAN_TAG, SCAN_COMMENT, SCAN_CDATA or
    // SCAN_EOF. attr_buf may be null.
    int scan_tag(char* tag_buf, int tag_len, char* attr_buf = nullptr, int attr_len = 0);
    // Reads a CDATA section whose "<![CDATA[" was read into buf, storing at
    // most len - 1 characters (len >= 1). SCAN_CDATA or SCAN_EOF.
    int scan_cdata(char* buf, int len);
    // Copies characters up to, not including, the next "<" into buf (at most
    // len - 1 stored, the rest dropped) and pushes the "<" back. Returns true
    // at end of input.
    bool copy_until_tag(char* buf, int len);

    // --- items ---

    // Reads the next item into buf (len bytes) and sets is_tag. Returns true at
    // end of input (buf then holds no valid item). A CDATA section comes back
    // as text (is_tag false).
    bool get(char* buf, int len, bool& is_tag, char* attr_buf = nullptr, int attr_len = 0);
    // get() into `item` and `item_is_tag`. Returns true at end of input.
    bool get_tag(char* attr_buf = nullptr, int attr_len = 0);
    // True when `item` equals name exactly.
    bool match_tag(const char* name) const;
    // Reads the first tag (skipping one "?xml" declaration and any comments)
    // and returns whether it is `root`. False at end of input or on text.
    bool parse_start(const char* root);

    // --- element readers ---
    // Called right after get_tag() returned a start tag. Each returns false
    // without reading when `item` is not its name. On true the value is stored
    // and the element's end tag has been consumed. On false the value is left
    // unchanged, though the reader may have consumed the value and even the
    // end tag.

    // String into buf (len bytes, len >= 1), escapes decoded unless CDATA.
    // <name/> and <name></name> give "".
    bool parse_str(const char* name, char* buf, int len);
    // The same into a std::string (values up to 262,143 characters).
    bool parse_string(const char* name, std::string& s);
    // Integer, base by prefix (decimal, 0x hexadecimal, 0 octal); the whole
    // text must convert and be in range. <name></name> gives 0.
    bool parse_int(const char* name, int& v);
    // Floating point; the whole text must convert and be in range.
    // <name></name> gives 0.
    bool parse_double(const char* name, double& v);
    // Unsigned, base by prefix; as parse_int.
    bool parse_ulong(const char* name, unsigned long& v);
    // 64-bit unsigned, base by prefix; as parse_int.
    bool parse_ulonglong(const char* name, unsigned long long& v);
    // <name/> gives true; otherwise the text is read as an integer (base by
    // prefix), non-zero meaning true. <name></name> returns false and leaves v
    // unchanged.
    bool parse_bool(const char* name, bool& v);

    // Reads past the element whose start tag `tag` was just read (nested
    // elements of the same name are balanced). Does nothing for a tag that
    // contains "/". With verbose, prints "Unrecognized XML in %s: %s\n" (where,
    // tag) and "Skipping: %s\n" per item to standard error.
    void skip_unexpected(const char* tag, bool verbose, const char* where);
    // skip_unexpected() for the tag in `item`.
    void skip_unexpected(bool verbose = false, const char* where = "");

    // Copies the element whose start tag is in `item`, tags included, into
    // out: "<tag>" + content (white space stripped) + "</tag>". The content
    // must be under 1,023 characters. Returns 0, or ERR_XML_SYNTAX for an end
    // tag, an over-long element or end of input (out unchanged).
    int copy_element(std::string& out);
};

// Reads whole lines (fgets, 256 bytes each) up to the first line that contains
// end_tag anywhere; that line is consumed but not copied. Earlier lines,
// newlines included, are appended to str (which is cleared first). Returns 0,
// or ERR_XML_SYNTAX (and prints "copy_element_contents(): no end tag\n") when
// the input ends first.
int copy_element_contents(MIOFILE& in, const char* end_tag, std::string& str);
// The same into buf (len bytes, always terminated when len >= 1). Returns 0,
// or ERR_XML_SYNTAX without a message at end of input or when the lines do not
// fit.
int copy_element_contents(MIOFILE& in, const char* end_tag, char* buf, int len);

#endif  // KALTO_LIB_PARSE_H
