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
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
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

int capi_udp_send(const capi_socket *s, const char *destination, const uint8_t *data, size_t len) {
    struct sockaddr_in to;
    unsigned a = 0, b = 0, c = 0, d = 0, port = 0;
    if (sscanf(destination, "%u.%u.%u.%u:%u", &a, &b, &c, &d, &port) != 5 || a > 255 || b > 255 || c > 255 ||
        d > 255 || port > 65535) {
        return -1;
    }
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl((uint32_t)((a << 24) | (b << 16) | (c << 8) | d));
    to.sin_port = htons((uint16_t)port);
    return sendto(s->fd, (const char *)data, (int)len, 0, (const struct sockaddr *)&to, sizeof to) == (int)len ? 0
                                                                                                                : -1;
}

int capi_udp_take(const capi_socket *s, uint8_t *data, size_t room, char *from, size_t from_room) {
    fd_set readable;
    struct timeval none;
    struct sockaddr_in source;
    capi_socklen source_len = (capi_socklen)sizeof source;
    int got;
    uint32_t host;
    FD_ZERO(&readable);
    FD_SET(s->fd, &readable);
    none.tv_sec = 0;
    none.tv_usec = 0;
    if (select(s->fd + 1, &readable, NULL, NULL, &none) <= 0) return 0;
    got = (int)recvfrom(s->fd, (char *)data, (int)room, 0, (struct sockaddr *)&source, &source_len);
    if (got < 0) return -1;
    host = ntohl(source.sin_addr.s_addr);
    snprintf(from, from_room, "%u.%u.%u.%u:%u", (unsigned)(host >> 24), (unsigned)((host >> 16) & 255),
             (unsigned)((host >> 8) & 255), (unsigned)(host & 255), (unsigned)ntohs(source.sin_port));
    return got;
}

int capi_finish(const char *name) {
    printf("%s: %d checks, %d failed\n", name, capi_checks, capi_failures);
    return capi_failures == 0 ? 0 : 1;
}

void capi_sleep_ms(unsigned ms) {
#if defined(_WIN32)
    Sleep(ms);
#else
    struct timeval wait;
    wait.tv_sec = (long)(ms / 1000);
    wait.tv_usec = (long)(ms % 1000) * 1000;
    (void)select(0, NULL, NULL, NULL, &wait);
#endif
}

uint64_t capi_monotonic_ms(void) {
#if defined(_WIN32)
    return (uint64_t)GetTickCount64();
#else
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u;
#endif
}
