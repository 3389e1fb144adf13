/* The public header must compile as strict C99 on its own. */
#include "brenvo.h"

int brenvo_header_c99_probe(void);
int brenvo_header_c99_probe(void) {
    brenvo_abi_version_t version;
    version.size = sizeof version;
    return (int)version.size;
}
