// Remote configuration: one configuration line (":config"), a file of
// them sent line by line, and the request to save the configuration.
#include <cstdio>
#include <cstring>
#include <string>

#include "quor/control_message.h"
#include "quor/globals.h"
#include "quorquery.h"

namespace quorquery {

namespace {

// Tries for each line of a file before the transfer is given up.
constexpr int CONFIG_ATTEMPTS = 3;
constexpr std::size_t MAXLINE = 512;            // a file line and its terminator
constexpr std::size_t CONFIG_KEYWORD_WIDTH = 8; // ":config" and its blank

// The daemon's answer: printable characters and white space as they are,
// others in visible form, so a reply cannot drive the terminal.
void print_text(FILE* fp, const char* data, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i) {
        // Unsigned, so a byte from 0x80 up compares as 128 to 255 whatever the sign of char. An
        // escape character, 0x1b, fails the test below and is shown as "^[".
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if ((c >= 0x20 && c < 0x7f) || c == '\n' || c == '\t' || c == '\r')
            std::putc(c, fp);
        else
            makeascii(1, data + i, fp);
    }
}

} // namespace

// Sends the line as an authenticated request on association 0, then prints the answer. If the
// answer names an error column, a row of marks pointing at that column comes first.
void config(parsed_cmd* pcmd, FILE* fp) {
    const std::string& cfgcmd = pcmd->argval[0].string;
    if (debug > 2)
        std::fprintf(stderr, "In Config\nKeyword = %s\nCommand = %s\n", pcmd->keyword.c_str(),
                     cfgcmd.c_str());
    std::uint16_t rstatus = 0;
    std::size_t rsize = 0;
    const char* rdata = nullptr;
    if (doquery(CTL_OP_CONFIGURE, 0, true, cfgcmd.size(), cfgcmd.data(), &rstatus, &rsize,
                &rdata) != 0)
        return;

    // The daemon ends its text with CR LF; both go, as for a file's lines.
    std::string resp(rdata, rsize);
    // The line feed has to go first, because the carriage return is the last character only once
    // it is gone.
    if (!resp.empty() && resp.back() == '\n') resp.pop_back();
    if (!resp.empty() && resp.back() == '\r') resp.pop_back();

    // sscanf gives 1 as soon as the number is read. The number comes from the reply, so it is held
    // to one place past the end of the command before it sets the length of the row of marks.
    int col = -1;
    if (std::sscanf(resp.c_str(), "column %d syntax error", &col) == 1 && col >= 0 &&
        std::size_t(col) <= cfgcmd.size() + 1) {
        if (prog.interactive) {
            // The marks line up under the line as it was typed.
            for (std::size_t i = 0; i < shell.prompt.size() + CONFIG_KEYWORD_WIDTH; ++i)
                std::putc('_', fp);
        } else {
            // No typed line is on the screen in this mode, so the command is printed first and the
            // marks start at its first column.
            std::fprintf(fp, "%s\n", cfgcmd.c_str());
        }
        // Column 5 gives "____^", with the caret in the fifth place. Columns 0 and 1 both put it
        // in the first.
        for (int i = 1; i < col; ++i)
            std::putc('_', fp);
        std::fputs("^\n", fp);
    }
    print_text(fp, resp.data(), resp.size());
    std::fputs("\n", fp);
}

// Sends the lines in file order, each as its own request, and stops at the first line that fails
// on every try, so later lines are not applied without it.
void config_from_file(parsed_cmd* pcmd, FILE* fp) {
    const std::string& filename = pcmd->argval[0].string;
    if (debug > 2)
        std::fprintf(stderr, "In Config\nKeyword = %s\nFilename = %s\n", pcmd->keyword.c_str(),
                     filename.c_str());
    FILE* config_fd = std::fopen(filename.c_str(), "r");
    if (config_fd == nullptr) {
        std::fprintf(fp, "ERROR!! Couldn't open file: %s\n", filename.c_str());
        return;
    }
    std::fprintf(fp, "Sending configuration file, one line at a time.\n");
    char config_cmd[MAXLINE];
    int i = 0;
    while (std::fgets(config_cmd, sizeof config_cmd, config_fd) != nullptr) {
        std::size_t config_len = std::strlen(config_cmd);
        // The last line of a file may lack its line feed. The messages below print the line
        // without adding one, so it is supplied here when there is room for it and the NUL, up to
        // a length of 509.
        if (config_len > 0 && config_cmd[config_len - 1] != '\n' && config_len + 2 < MAXLINE) {
            config_cmd[config_len++] = '\n';
            config_cmd[config_len] = '\0';
        }
        ++i;
        std::uint16_t rstatus = 0;
        std::size_t rsize = 0;
        const char* rdata = nullptr;
        // Starting at a nonzero value makes the loop run at least once; a 0 from doquery ends it
        // early. The interrupt is tested before each try, so an interrupted query is not repeated.
        int res = -1;
        for (int attempt = 0; attempt < CONFIG_ATTEMPTS && res != 0; ++attempt) {
            if (interrupt_pending) break;
            res = doquery(CTL_OP_CONFIGURE, 0, true, config_len, config_cmd, &rstatus, &rsize,
                          &rdata);
        }
        // The break above leaves only the retry loop. Testing again here keeps an interrupt from
        // being reported as a failed query and still reaches the fclose at the end.
        if (interrupt_pending) break;
        if (res != 0) {
            std::fprintf(fp, "Line No: %d query failed: %s", i, config_cmd);
            std::fprintf(fp, "Subsequent lines not sent.\n");
            std::fclose(config_fd);
            return;
        }
        // The reply's line end is left off so that the command it answers follows on the same
        // output line.
        std::size_t col = rsize;
        if (col > 0 && rdata[col - 1] == '\n') --col;
        if (col > 0 && rdata[col - 1] == '\r') --col;
        std::fprintf(fp, "Line No: %d ", i);
        print_text(fp, rdata, col);
        std::fprintf(fp, ": %s", config_cmd);
    }
    if (!interrupt_pending) std::fprintf(fp, "Done sending file\n");
    std::fclose(config_fd);
}

// No file is opened here: the name itself is the data of the request, and the daemon's text is the
// only result shown.
void saveconfig(parsed_cmd* pcmd, FILE* fp) {
    const std::string& filename = pcmd->argval[0].string;
    std::uint16_t rstatus = 0;
    std::size_t rsize = 0;
    const char* datap = nullptr;
    if (doquery(CTL_OP_SAVECONFIG, 0, true, filename.size(), filename.data(), &rstatus, &rsize,
                &datap) != 0)
        return;
    if (rsize == 0)
        std::fprintf(fp, "(no response message, curiously)");
    else
        print_text(fp, datap, rsize);
}

} // namespace quorquery
