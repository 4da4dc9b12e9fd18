// Helpers of the applier and saving tests: parse text into a tree of the
// history, save the history as text, apply a parsed tree.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config_test_support.h"
#include "ntp_config.h"

namespace cfgtest {

// Parses `text` as file (or remote) input and appends the tree to the
// history, as a pass does before applying it.
inline config_tree* parse_into_history(const std::string& text, bool remote = false) {
    init_lexer();
    init_syntax_tree(&cfgt);
    input_file remote_src{};
    if (remote) {
        std::string body = text;
        if (body.empty() || body.back() != '\n') body += '\n';
        use_remote_text(remote_src, body);
    } else {
        fp[0] = text_source(text, "test.conf");
        curr_include_level = 0;
        ip_file = fp[0];
    }
    yyparse();
    if (!remote) close_include_stack();
    ip_file = nullptr;
    input_from_file = 1;
    auto* tree = static_cast<config_tree*>(std::calloc(1, sizeof(config_tree)));
    *tree = cfgt;
    std::memset(&cfgt, 0, sizeof(cfgt));
    tree->source.attr = remote ? 1 : 0;
    tree->source.type = T_String;
    tree->source.value.s = strdup(remote ? "127.0.0.1" : "test.conf");
    config_tree** tail = &cfg_tree_history;
    while (*tail != nullptr)
        tail = &(*tail)->link;
    *tail = tree;
    init_lexer();
    return tree;
}

inline std::string dump_history(int comment = 0) {
    char* buf = nullptr;
    std::size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    dump_all_config_trees(f, comment);
    std::fclose(f);
    std::string out(buf, len);
    std::free(buf);
    return out;
}

// The saved text of one configuration text.
inline std::string saved(const std::string& text) {
    log_capture cap;
    free_all_config_trees();
    parse_into_history(text);
    std::string out = dump_history();
    free_all_config_trees();
    return out;
}

} // namespace cfgtest
