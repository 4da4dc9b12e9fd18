// The display commands (peers, remote configuration, the MRU list, the
// ordered lists and the counter tables) are not built yet: each says so.
#include <cstdio>

#include "quorquery.h"

namespace quorquery {

namespace {
void not_built(const parsed_cmd* pcmd) {
    std::fprintf(stderr, "***Command `%s' is not available yet\n", pcmd->keyword.c_str());
    prog.exit_status = 1;
}
} // namespace

#define QUORQUERY_STUB(name)                                                                       \
    void name(parsed_cmd* pcmd, FILE* fp) {                                                        \
        (void)fp;                                                                                  \
        not_built(pcmd);                                                                           \
    }

QUORQUERY_STUB(pstats)
QUORQUERY_STUB(peers)
QUORQUERY_STUB(lpeers)
QUORQUERY_STUB(opeers)
QUORQUERY_STUB(lopeers)
QUORQUERY_STUB(config)
QUORQUERY_STUB(config_from_file)
QUORQUERY_STUB(saveconfig)
QUORQUERY_STUB(mrulist)
QUORQUERY_STUB(ifstats)
QUORQUERY_STUB(reslist)
QUORQUERY_STUB(sysinfo)
QUORQUERY_STUB(kerninfo)
QUORQUERY_STUB(sysstats)
QUORQUERY_STUB(monstats)
QUORQUERY_STUB(authinfo)
QUORQUERY_STUB(iostats)
QUORQUERY_STUB(timerstats)

} // namespace quorquery
