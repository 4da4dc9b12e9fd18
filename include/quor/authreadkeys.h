// The symmetric key file reader and the OpenSSL set-up shared by every
// program: digest names, the version check and the password prompt.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>

// Reads the key file into the key table: 1 when the file was read, 0 when it
// cannot be opened (the table is then left as it was).
int authreadkeys(const char* file);
// The same from a file already open, named file in the log lines.
void authreadkeys_from(FILE* fp, const char* file);

// One line of a key file without its newline. A line longer than the
// reader's limit is read to its end and marked too_long (text keeps its
// first characters), never split into several lines.
struct key_file_line {
    std::string text;
    bool too_long = false;
};
// The next line of fp, keeping at most max characters; nullopt at the end
// of the file.
std::optional<key_file_line> read_key_file_line(FILE* fp, std::size_t max);

extern int ssl_init_done;
void ssl_init();
void atexit_ssl_cleanup();
void ssl_check_version();

// NID of the digest named by text, 0 when none. With pdigest_len, digests
// longer than the MAC trailer holds are refused and the length is returned.
int keytype_from_text(const char* text, std::size_t* pdigest_len);
const char* keytype_name(int nid);

// Prompts on the terminal without echo; the answer is kept in a static buffer
// until the next call. Null when nothing could be read.
const char* getpass_keytype(int keytype);
const char* getpassphrase(const char* prompt);
// Wipes the answer the last prompt kept.
void getpass_clear();
