// Element helpers: free functions that work on a whole XML text held in
// memory, or on a stream read line by line, without the streaming parser.
// They find an element or attribute in a message, escape and unescape XML
// text, cut, replace or copy elements, and copy streams.
//
// A "text" is a NUL-terminated buffer. None of these functions prints; each
// reports through its result (false, an empty output, ERR_XML_SYNTAX,
// ERR_MALLOC or ERR_FWRITE). Output buffers are never written past the size
// given; functions without a size state what room the caller must provide.
#ifndef KALTO_LIB_XML_UTIL_H
#define KALTO_LIB_XML_UTIL_H

#include <cstdio>
#include <string>

#include "lib/miofile.h"

// --- reading elements out of a text ---

// Content of the first element whose start tag (given with its brackets, such
// as "<soft_link>") occurs in text: from after the first ">" at or after the
// tag up to the next "<", cut to len - 1 characters, white space stripped,
// escapes decoded. False (out untouched) when the tag, the ">" or the next
// "<" is missing.
bool parse_str(const char* text, const char* start_tag, char* out, int len);
// The same through a 1,024-byte buffer.
bool parse_str(const char* text, const char* start_tag, std::string& out);
// Boolean element `name` (without brackets): "<name/>" or "<name />" gives
// true; "<name>" followed by a number (strtol, base 0) gives number != 0.
// Returns false (value untouched) when the name, or any of those forms, does
// not occur, or when the number is out of range.
bool parse_bool(const char* text, const char* name, bool& value);
// Value of the quoted attribute attr_name: the text between the first double
// quote after the name and the next one, cut to len - 1 characters. out is
// set to "" first and stays so when the name or a quote is missing.
void parse_attr(const char* text, const char* attr_name, char* out, int len);

// --- escaping ---

// XML-escaped copy of in into out (len bytes): "&" -> "&amp;", "<" -> "&lt;",
// bytes above 127 and tab, newline, carriage return -> "&#N;", other control
// bytes dropped, the rest copied. Stops once the output passes len - 8 bytes;
// always terminated when len >= 1, never longer than len.
void xml_escape(const char* in, char* out, int len);
// Copy of in into out (len bytes) with only bytes above 127 turned into
// "&#N;"; same limits as xml_escape. Returns a pointer to the terminating NUL
// in out (out itself when len < 1).
char* non_ascii_escape(const char* in, char* out, int len);
// Decodes &lt; &gt; &quot; &apos; &amp; and "&#" decimal digits ";" (value
// modulo 256) in place, left to right, each reference once. Any other "&"
// (including an unclosed or hexadecimal numeric reference, and "&#0;", which
// would cut the text) is kept as written.
void xml_unescape(char* text);
void xml_unescape(std::string& text);

// --- editing a text in place ---

// Replaces the first occurrence of pattern (non-empty) in text with
// replacement. The text after the pattern goes through a 4,096-byte scratch
// copy; if it does not fit, nothing changes and false is returned. When
// text_size > 0 it is the size of the text's buffer and a result that would
// not fit is refused the same way; with text_size 0 the caller guarantees
// room. Returns true when a replacement was made.
bool str_replace(char* text, const char* pattern, const char* replacement, int text_size = 0);
// Deletes everything from the first start_tag through the first end_tag after
// it. False (text unchanged) if either is missing.
bool remove_element(char* text, const char* start_tag, const char* end_tag);
// Replaces the text between the first start_tag and the following end_tag
// with replacement; at most 4,095 characters from the end tag on follow it.
// Nothing changes when either tag is missing, or when text_size > 0 and the
// result would not fit in text_size bytes; with text_size 0 the caller
// guarantees room.
void replace_element_contents(char* text, const char* start_tag, const char* end_tag,
                              const char* replacement, int text_size = 0);
// Venue section of a preferences text: when "<venue name=\"venue_name\">"
// occurs, the text after it up to "</venue" (or to the end); otherwise the
// whole text with every section from "<venue" through "</venue>" removed.
// REQUIRES: out holds at least strlen(in) + 1 bytes (the result is never
// longer than in).
void extract_venue(const char* in, const char* venue_name, char* out);

// --- reading lines ---

// Next line of a memory text at pos: copied without its newline into buf (cut
// to len - 1 characters), pos moved past the newline, buf returned. Null (pos
// unchanged) when no newline follows pos; a last line without newline is
// never returned.
char* sgets(char* buf, int len, char*& pos);
// For a line holding the start tag of an unwanted element: reads lines from in
// until the one holding its end tag ("</name", optional blanks, ">").
// Returns 0 when the element ends on this line, is self-closing, or its end
// tag was found; ERR_XML_SYNTAX when the line holds no tag or the input ends
// first.
int skip_unrecognized(char* line, MIOFILE& in);

// --- copying elements from a stream ---

// Lines (256 bytes each) up to the first line containing end_tag (consumed,
// not copied), appended to str (cleared first). 0, or ERR_XML_SYNTAX at end of
// input, without a message.
int copy_element_contents(FILE* in, const char* end_tag, std::string& str);
// The same into buf (len bytes). 0, or ERR_XML_SYNTAX at end of input or when
// the lines do not fit.
int copy_element_contents(FILE* in, const char* end_tag, char* buf, int len);
// The same into a new heap buffer stored in *out (exact size, freed by the
// caller with free()). 0; ERR_XML_SYNTAX at end of input (*out null);
// ERR_MALLOC when memory runs out (*out null).
int dup_element_contents(FILE* in, const char* end_tag, char** out);
// A whole element whose start tag <name> has just been read: "<name>\n", then
// every following line up to the first line containing "</name>", then
// "</name>\n" (other text on that line is dropped). The heap string goes to
// *out (freed by the caller with free()). 0; ERR_XML_SYNTAX when the input
// ends first, ERR_MALLOC when memory runs out (*out null in both cases).
int dup_element(FILE* in, const char* name, char** out);
// Appends text to the heap string p (null counts as ""), reallocating it.
// 0, or ERR_MALLOC (p then unchanged and still owned by the caller).
int strcatdup(char*& p, const char* text);
// Copies in to out in blocks of 1,024 bytes until a short block. 0, or
// ERR_FWRITE on a short write.
int copy_stream(FILE* in, FILE* out);

#endif  // KALTO_LIB_XML_UTIL_H
