// The configuration scanner: turns configuration text, from the
// configuration file with its includes or from the remote text of a
// configure request, into the tokens of the configuration grammar.
#pragma once

#include <cstdio>

// What a keyword forces the next lexeme to be.
enum follby {
    FOLLBY_TOKEN = 0,          // free: keyword, number or string
    FOLLBY_STRING = 1,         // one string
    FOLLBY_STRINGS_TO_EOC = 2, // strings up to the end of the command
    FOLLBY_NON_ACCEPTING = 3   // trie state where no keyword ends
};

constexpr int MAX_LEXEME = 1024;   // longest lexeme, quoted text included
constexpr int MAXINCLUDELEVEL = 5; // include files nested below the main file
constexpr int MAXLINE = 1024;      // size of the remote text and error buffers
constexpr int LOWEST_KEYWORD_ID = 258;
constexpr int HIGHEST_KEYWORD_ID = 443;

struct input_file {
    const char* fname; // borrowed name, or the title of remote text
    FILE* stream;      // not used for remote text
    int line_no;
    int col_no;
    int prev_line_col_no;
    int prev_token_line_no;
    int prev_token_col_no;
    int err_line_no;
    int err_col_no;
    char* owned_fname; // copy of the name made by F_OPEN (so fname outlives its caller)
};

struct REMOTE_CONFIG_INFO {
    char buffer[MAXLINE];
    char err_msg[MAXLINE];
    int pos;
    int err_pos;
    int no_errors;
};

// Module state.
extern input_file* fp[MAXINCLUDELEVEL + 1]; // the include stack
extern int curr_include_level;              // -1 once every file was closed
extern input_file* ip_file;                 // the source being read
extern int input_from_file;                 // 1: files; 0: remote text
extern int old_config_style;                // 1: newline ends a command; 0: ';'
extern int followed_by;                     // a follby value
extern char yytext[MAX_LEXEME + 1];
extern REMOTE_CONFIG_INFO remote_config;

// Called after a fatal scanner fault in configuration-file input; the daemon
// keeps the default, which ends the program with the given status. A
// replacement that returns (tests, fuzzing) makes the parse end there, as
// for remote text.
extern void (*lex_fatal_exit)(int status);

// Opens a file named by "includefile" for reading (through FindConfig);
// null when it cannot be opened. Replaceable so fuzzing reads no real files.
extern input_file* (*lex_open_include)(const char* name);

// Puts the scanner state back to its initial values (every open source is
// forgotten, not closed).
void init_lexer();

int yylex();

int get_next_char();
void push_back_char(int ch);

input_file* F_OPEN(const char* name, const char* mode);
input_file* F_STREAM(const char* name, FILE* stream); // a source over an open stream
int FCLOSE(input_file* stream);
int FGETC(input_file* stream);
int UNGETC(int ch, input_file* stream);

int is_keyword(const char* lexeme, follby* pfollowedby);
int is_integer(const char* lexeme);
int is_u_int(const char* lexeme);
int is_double(const char* lexeme);
int is_special(int ch);
int is_EOC(int ch);
int create_string_token(const char* lexeme);

// Appends "column %d %s" to the reply text of a remote parse (cut at the end
// of its buffer) and counts one error.
void remote_config_add_error(int col, const char* msg);

const char* keyword(int token);
const char* token_name(int token); // defined with the grammar
char* quote_if_needed(const char* text);
