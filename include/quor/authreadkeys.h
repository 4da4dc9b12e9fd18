// The symmetric key file reader and the OpenSSL set-up shared by every
// program: digest names, the version check and the password prompt.
#pragma once

#include <cstddef>

// Reads the key file into the key table: 1 when the file was read, 0 when it
// cannot be opened (the table is then left as it was).
int authreadkeys(const char* file);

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
