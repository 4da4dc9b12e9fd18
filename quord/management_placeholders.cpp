// Stands in for the control and private servers until they exist: their
// messages get no answer and events are formatted but not kept.
#include "management_placeholders.h"

#include <cstdarg>

#include "quor/msyslog.h"

void process_control(recvbuf * /*rbufp*/, int /*restrict_mask*/) {}
void process_private(recvbuf * /*rbufp*/, int /*mod_okay*/) {}

int mprintf_event(int /*evcode*/, peer * /*p*/, const char *fmt, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    const int rc = mvsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    return rc;
}
