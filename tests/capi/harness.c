#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200112L
#endif

#include "harness.h"

#include <stdio.h>
#include <string.h>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
typedef int capi_socklen;
#define capi_close_fd closesocket
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
typedef socklen_t capi_socklen;
#define capi_close_fd close
#endif

int capi_failures = 0;
int capi_checks = 0;

void capi_fail(const char *file, int line, const char *what) {
    ++capi_failures;
    fprintf(stderr, "%s:%d: check failed: %s (last error: \"%s\")\n", file, line, what, capi_last_error());
}

const char *capi_last_error(void) {
    static char text[2048];
    size_t len = 0;
    if (brenvo_last_error_message(text, sizeof text, &len) != BRENVO_STATUS_OK) {
        strcpy(text, "<last error did not fit>");
    }
    return text;
}

int capi_text_equal(const char *a, const char *b) { return strcmp(a, b) == 0; }

int capi_udp_open(capi_socket *s) {
    struct sockaddr_in addr;
    capi_socklen len = (capi_socklen)sizeof addr;
#if defined(_WIN32)
    static int started = 0;
    if (!started) {
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return -1;
        started = 1;
    }
#endif
    s->fd = (int)socket(AF_INET, SOCK_DGRAM, 0);
    if (s->fd < 0) return -1;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (bind(s->fd, (struct sockaddr *)&addr, sizeof addr) != 0 ||
        getsockname(s->fd, (struct sockaddr *)&addr, &len) != 0) {
        capi_close_fd(s->fd);
        s->fd = -1;
        return -1;
    }
    s->port = ntohs(addr.sin_port);
    snprintf(s->address, sizeof s->address, "127.0.0.1:%u", (unsigned)s->port);
    return 0;
}

void capi_socket_close(capi_socket *s) {
    if (s->fd >= 0) capi_close_fd(s->fd);
    s->fd = -1;
}

int capi_finish(const char *name) {
    printf("%s: %d checks, %d failed\n", name, capi_checks, capi_failures);
    return capi_failures == 0 ? 0 : 1;
}
