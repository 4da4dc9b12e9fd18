// The support library's one-time set-up.
#include <quor/emalloc.h>
#include <quor/lib_strbuf.h>
#include <quor/systime.h>

#include <isc/mem.h>
#include <isc/net.h>

void init_lib() {
    if (lib_inited) {
        return;
    }
    isc_mem_setallocator(emalloc); // the base library's failures are reported as ours
    ipv4_works = isc_net_probeipv4() == ISC_R_SUCCESS;
    ipv6_works = isc_net_probeipv6() == ISC_R_SUCCESS;
    init_systime();
    lib_inited = 1;
}
