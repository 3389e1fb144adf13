/* Prints what this build of brenvo is: its ABI version, its capabilities and the
 * codecs it carries, through the C interface only. */
#include <stdio.h>
#include <string.h>

#include "brenvo.h"

/* Asks the library in turn for its ABI version, its capabilities and its codecs and prints each
   answer, leaving with 1 at the first call that fails. The helper here turns a status into that
   decision: 0 to go on, or 1 after a line on stderr with the status name and the library's last
   message. main fills each struct with zeros and its own size before the library sees it. */
static int report(const char *what, BrenvoStatus status) {
    char text[512];
    size_t len = 0;
    if (status == BRENVO_STATUS_OK) {
        return 0;
    }
    if (brenvo_last_error_message(text, sizeof text, &len) != BRENVO_STATUS_OK) {
        text[0] = '\0';
    }
    fprintf(stderr, "%s failed: %s (%s)\n", what, brenvo_status_name(status), text);
    return 1;
}

int main(void) {
    brenvo_abi_version_t version;
    brenvo_capabilities_t caps;
    size_t count = 0;
    size_t i;

    memset(&version, 0, sizeof version);
    version.size = sizeof version;
    if (report("brenvo_abi_version", brenvo_abi_version(&version))) return 1;
    /* Checks the version macros this program was compiled with against the library it runs with,
       before the other structs are handed over. */
    if (report("brenvo_abi_check",
               brenvo_abi_check(BRENVO_ABI_VERSION_MAJOR, BRENVO_ABI_VERSION_MINOR))) return 1;
    printf("brenvo ABI %u.%u.%u\n", version.major, version.minor, version.patch);

    memset(&caps, 0, sizeof caps);
    caps.size = sizeof caps;
    if (report("brenvo_capabilities", brenvo_capabilities(&caps))) return 1;
    printf("transports 0x%02x, features 0x%08x\n", caps.transports, caps.features);

    if (report("brenvo_codec_count", brenvo_codec_count(&count))) return 1;
    /* C89's printf has no conversion for size_t, so the count is widened to unsigned long. */
    printf("%lu codecs:\n", (unsigned long)count);
    for (i = 0; i < count; i++) {
        brenvo_codec_info_t info;
        memset(&info, 0, sizeof info);
        info.size = sizeof info;
        if (report("brenvo_codec_at", brenvo_codec_at(i, &info))) return 1;
        printf("  %-10s clock %5u Hz, samples at %5u Hz", brenvo_codec_name(info.codec),
               info.clock_rate, info.sample_rate);
        if (info.has_static_payload_type) {
            printf(", static payload type %u", info.static_payload_type);
        }
        printf("\n");
    }
    return 0;
}
