// Stands in for the control and private message servers and the event
// reports until they exist: nothing is served or reported.
#include <cstdarg>

#include "placeholders.h"
#include "quor/msyslog.h"

void init_control() {}
void init_request() {}
void report_event(int /*err*/, peer * /*p*/, const char * /*str*/) {}

int mprintf_event(int /*evcode*/, peer * /*p*/, const char *fmt, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    const int rc = mvsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    return rc;
}
void set_sys_var(const char * /*data*/, unsigned long /*size*/, unsigned short /*def*/) {}

// Without the servers a management request gets no reply.
void process_control(recvbuf * /*rbufp*/, int /*restrict_mask*/) {}
void process_private(recvbuf * /*rbufp*/, int /*mod_okay*/) {}
