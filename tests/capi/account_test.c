/*
 * Accounts through brenvo.h alone, against a real registrar: kamailio, started
 * here on loopback with a generated configuration (registrar, usrloc, digest
 * challenges with a fixed password, MESSAGE answered 200). The account
 * registers through a 401 challenge, the binding kamailio keeps is read back
 * with kamcmd, the registration is frozen, thawed into a new stack and
 * unregistered from there, and a MESSAGE is sent and answered. Without
 * kamailio (or on Windows) the registrar part is skipped with its reason.
 */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200809L
#endif

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "harness.h"

#if !defined(_WIN32)
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

typedef struct acct_seen {
    int registrations;
    uint32_t last_state;
    uint32_t last_status;
    uint64_t last_expires_ms;
    int messages_sent;
    uint32_t message_status;
    BrenvoHandle message;
} acct_seen;

static void acct_on_event(const brenvo_event_t *event, void *user_data) {
    acct_seen *seen = (acct_seen *)user_data;
    if (event->kind == BRENVO_EVENT_KIND_REGISTRATION_CHANGED) {
        ++seen->registrations;
        seen->last_state = event->payload.registration.state;
        seen->last_status = event->payload.registration.status_code;
        seen->last_expires_ms = event->payload.registration.expires_ms;
    } else if (event->kind == BRENVO_EVENT_KIND_MESSAGE_SENT) {
        ++seen->messages_sent;
        seen->message_status = event->payload.message.status_code;
        seen->message = event->payload.message.message;
    }
}

static BrenvoHandle acct_stack(const capi_socket *s, acct_seen *seen) {
    static uint8_t seed = 4;
    capi_stack_setup setup;
    BrenvoHandle stack = BRENVO_HANDLE_NONE;
    capi_stack_setup_init(&setup, s->address, seed, acct_on_event, seen);
    seed = (uint8_t)(seed + 50);
    CAPI_CHECK_STATUS(brenvo_stack_create(&setup.config, &stack), BRENVO_STATUS_OK);
    return stack;
}

static void acct_config(brenvo_account_config_t *c, const char *contact, const char *registrar_address) {
    memset(c, 0, sizeof *c);
    c->size = sizeof *c;
    c->aor = "sip:alice@example.com";
    c->aor_len = strlen(c->aor);
    c->registrar = "sip:example.com";
    c->registrar_len = strlen(c->registrar);
    c->contact = contact;
    c->contact_len = strlen(contact);
    c->registrar_address = registrar_address;
    c->registrar_address_len = strlen(registrar_address);
    c->auth_user = "alice";
    c->auth_user_len = 5;
    c->auth_password = (const uint8_t *)"s3cret";
    c->auth_password_len = 6;
    c->expires_seconds = 600;
}

/* Checks that need no registrar: the order of argument checks and the state
 * an account starts in. */
static void acct_without_registrar(void) {
    capi_socket s;
    acct_seen seen;
    brenvo_account_config_t c;
    BrenvoHandle stack, account = BRENVO_HANDLE_NONE, other = BRENVO_HANDLE_NONE;
    uint32_t state = 99;
    memset(&seen, 0, sizeof seen);
    if (capi_udp_open(&s) != 0) {
        CAPI_CHECK(!"no loopback socket");
        return;
    }
    stack = acct_stack(&s, &seen);
    acct_config(&c, "sip:alice@127.0.0.1:5060", "127.0.0.1:5999");

    /* A member check runs before the stack handle is looked at. */
    c.recording_in_clear = 3;
    CAPI_CHECK_STATUS(brenvo_account_add((BrenvoHandle)0x1234, &c, &account), BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK_ERROR("recording_in_clear is 3, and a setting is 0 for the default, 1 for on or 2 for off");
    c.recording_in_clear = 0;
    CAPI_CHECK_STATUS(brenvo_account_add(stack, &c, NULL), BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK_ERROR("out_account is null");
    CAPI_CHECK(account == BRENVO_HANDLE_NONE);

    CAPI_CHECK_STATUS(brenvo_account_add(stack, &c, &account), BRENVO_STATUS_OK);
    CAPI_CHECK_ERROR("");
    CAPI_CHECK_STATUS(brenvo_account_registration_state(stack, account, &state), BRENVO_STATUS_OK);
    CAPI_CHECK(state == BRENVO_REGISTRATION_STATE_IDLE);
    CAPI_CHECK_STATUS(brenvo_account_registration_state(stack, account, NULL), BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK_ERROR("out_state is null");

    /* An account handle is not a subscription handle, and the reverse. */
    CAPI_CHECK_STATUS(brenvo_subscription_end(stack, account, 0), BRENVO_STATUS_INVALID_HANDLE);
    CAPI_CHECK_ERROR("this handle names an account, and that is not what was asked for here");
    CAPI_CHECK_STATUS(brenvo_account_register(stack, stack, 0), BRENVO_STATUS_INVALID_HANDLE);
    CAPI_CHECK_ERROR("this handle names a stack, and that is not what was asked for here");

    /* A handle of this stack means nothing on another. */
    {
        capi_socket s2;
        acct_seen seen2;
        BrenvoHandle second;
        memset(&seen2, 0, sizeof seen2);
        if (capi_udp_open(&s2) == 0) {
            second = acct_stack(&s2, &seen2);
            CAPI_CHECK_STATUS(brenvo_account_registration_state(second, account, &state), BRENVO_STATUS_INVALID_HANDLE);
            CAPI_CHECK_ERROR(
                "the handle was minted by another stack, and a handle names something only on the stack that minted "
                "it");
            CAPI_CHECK_STATUS(brenvo_stack_destroy(second), BRENVO_STATUS_OK);
            capi_socket_close(&s2);
        }
    }

    CAPI_CHECK_STATUS(brenvo_account_remove(stack, account), BRENVO_STATUS_OK);
    CAPI_CHECK_STATUS(brenvo_account_register(stack, account, 0), BRENVO_STATUS_STALE_HANDLE);
    CAPI_CHECK_ERROR("what the handle named is gone");
    CAPI_CHECK_STATUS(brenvo_account_add(stack, &c, &other), BRENVO_STATUS_OK);
    CAPI_CHECK(other != account); /* the slot came back with a new generation */
    CAPI_CHECK_STATUS(brenvo_stack_destroy(stack), BRENVO_STATUS_OK);
    capi_socket_close(&s);
}

#if !defined(_WIN32)

static uint64_t acct_origin;
static uint64_t acct_clock(void) { return capi_monotonic_ms() - acct_origin; }

/* Sends what the stack wants sent, reads what arrives for up to `wait_ms`,
 * and runs the poll; returns after one pass. */
static void acct_pump(BrenvoHandle stack, const capi_socket *s, int wait_ms) {
    uint8_t data[65536];
    char destination[BRENVO_ADDRESS_BYTES];
    char from[BRENVO_ADDRESS_BYTES];
    brenvo_transmit_t t;
    int got;
    for (;;) {
        capi_transmit_record(&t, data, sizeof data, destination);
        CAPI_CHECK_STATUS(brenvo_stack_poll_transmit(stack, &t), BRENVO_STATUS_OK);
        if (t.len == 0) break;
        (void)capi_udp_send(s, destination, data, t.len);
    }
    if (capi_udp_wait(s, (unsigned)wait_ms) && (got = capi_udp_take(s, data, sizeof data, from, sizeof from)) > 0) {
        (void)brenvo_stack_receive_datagram(stack, 0, data, (size_t)got, from, strlen(from), NULL, 0, acct_clock());
    }
    CAPI_CHECK_STATUS(brenvo_stack_poll(stack, acct_clock(), NULL), BRENVO_STATUS_OK);
}

static uint32_t acct_state(BrenvoHandle stack, BrenvoHandle account) {
    uint32_t state = 0;
    CAPI_CHECK_STATUS(brenvo_account_registration_state(stack, account, &state), BRENVO_STATUS_OK);
    return state;
}

/* Pumps until a registration event with state `wanted` is seen, or 5 s pass. */
static int acct_until_event(BrenvoHandle stack, const capi_socket *s, acct_seen *seen, uint32_t wanted) {
    uint64_t until = acct_clock() + 5000;
    int before = seen->registrations;
    while (acct_clock() < until) {
        acct_pump(stack, s, 20);
        if (seen->registrations > before && seen->last_state == wanted) return 1;
    }
    return 0;
}

/* kamcmd's ul.dump; whether it names `needle`. */
static int acct_kamcmd_has(const char *socket_path, const char *needle) {
    char command[512];
    char line[1024];
    int found = 0;
    FILE *p;
    snprintf(command, sizeof command, "kamcmd -s unix:%s ul.dump 2>/dev/null", socket_path);
    p = popen(command, "r");
    if (p == NULL) return -1;
    while (fgets(line, sizeof line, p) != NULL) {
        if (strstr(line, needle) != NULL) found = 1;
    }
    pclose(p);
    return found;
}

static int acct_have(const char *program) {
    char command[256];
    snprintf(command, sizeof command, "command -v %s >/dev/null 2>&1", program);
    return system(command) == 0;
}

static void acct_with_kamailio(void) {
    char dir[] = "/tmp/brenvo-kam-XXXXXX";
    char cfg_path[256], ctl_path[256], registrar[BRENVO_ADDRESS_BYTES], contact[128], contact_b[128];
    capi_socket probe, sa, sb;
    acct_seen seen_a, seen_b;
    brenvo_account_config_t c;
    BrenvoHandle a, b, account_a = BRENVO_HANDLE_NONE, account_b = BRENVO_HANDLE_NONE, message = BRENVO_HANDLE_NONE;
    uint8_t snapshot[1024];
    size_t snapshot_len = 0;
    unsigned kam_port;
    FILE *cfg;
    pid_t kam;
    uint64_t until;

    if (!acct_have("kamailio") || !acct_have("kamcmd")) {
        printf("account: kamailio or kamcmd not installed, skipping the registrar checks\n");
        return;
    }
    if (mkdtemp(dir) == NULL || capi_udp_open(&probe) != 0) {
        CAPI_CHECK(!"no temporary directory or socket");
        return;
    }
    kam_port = probe.port; /* a port the system just handed out, given to kamailio */
    capi_socket_close(&probe);
    snprintf(cfg_path, sizeof cfg_path, "%s/kamailio.cfg", dir);
    snprintf(ctl_path, sizeof ctl_path, "%s/ctl", dir);
    cfg = fopen(cfg_path, "w");
    if (cfg == NULL) {
        CAPI_CHECK(!"cannot write the kamailio configuration");
        return;
    }
    fprintf(cfg,
            "#!KAMAILIO\n"
            "debug=1\nlog_stderror=yes\nchildren=1\nauto_aliases=no\n"
            "listen=udp:127.0.0.1:%u\n"
            "mpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n"
            "loadmodule \"kex.so\"\nloadmodule \"tm.so\"\nloadmodule \"sl.so\"\nloadmodule \"pv.so\"\n"
            "loadmodule \"maxfwd.so\"\nloadmodule \"textops.so\"\nloadmodule \"siputils.so\"\n"
            "loadmodule \"usrloc.so\"\nloadmodule \"registrar.so\"\nloadmodule \"auth.so\"\n"
            "loadmodule \"ctl.so\"\n"
            "modparam(\"ctl\", \"binrpc\", \"unix:%s\")\n"
            "modparam(\"usrloc\", \"db_mode\", 0)\n"
            "request_route {\n"
            "  if (is_method(\"REGISTER\")) {\n"
            "    if (!pv_www_authenticate(\"example.com\", \"s3cret\", \"0\")) {\n"
            "      www_challenge(\"example.com\", \"0\");\n"
            "      exit;\n"
            "    }\n"
            "    if (!save(\"location\")) sl_reply_error();\n"
            "    exit;\n"
            "  }\n"
            "  if (is_method(\"MESSAGE\")) { sl_send_reply(\"200\", \"Taken\"); exit; }\n"
            "  sl_send_reply(\"404\", \"Not here\");\n"
            "}\n",
            kam_port, ctl_path);
    fclose(cfg);

    kam = fork();
    if (kam == 0) {
        execlp("kamailio", "kamailio", "-f", cfg_path, "-DD", "-E", "-w", dir, (char *)NULL);
        _exit(127);
    }
    if (kam < 0) {
        CAPI_CHECK(!"cannot start kamailio");
        return;
    }
    snprintf(registrar, sizeof registrar, "127.0.0.1:%u", kam_port);
    acct_origin = capi_monotonic_ms();

    memset(&seen_a, 0, sizeof seen_a);
    if (capi_udp_open(&sa) != 0) {
        CAPI_CHECK(!"no socket");
        kill(kam, SIGTERM);
        waitpid(kam, NULL, 0);
        return;
    }
    a = acct_stack(&sa, &seen_a);
    snprintf(contact, sizeof contact, "sip:alice@%s", sa.address);
    acct_config(&c, contact, registrar);
    CAPI_CHECK_STATUS(brenvo_account_add(a, &c, &account_a), BRENVO_STATUS_OK);

    /* kamailio may need a moment to bind: register again until it answers. */
    until = acct_clock() + 5000;
    CAPI_CHECK_STATUS(brenvo_account_register(a, account_a, acct_clock()), BRENVO_STATUS_OK);
    while (acct_clock() < until && acct_state(a, account_a) != BRENVO_REGISTRATION_STATE_REGISTERED) {
        acct_pump(a, &sa, 50);
        if (acct_state(a, account_a) == BRENVO_REGISTRATION_STATE_RETRYING) {
            (void)brenvo_account_refresh_binding(a, account_a, acct_clock());
        }
    }
    CAPI_CHECK(acct_state(a, account_a) == BRENVO_REGISTRATION_STATE_REGISTERED);
    CAPI_CHECK(seen_a.registrations > 0);
    CAPI_CHECK(seen_a.last_state == BRENVO_REGISTRATION_STATE_REGISTERED);
    /* A registration that succeeded carries no failure status: status_code reads 0. */
    CAPI_CHECK(seen_a.last_status == 0);
    CAPI_CHECK(seen_a.last_expires_ms == 600000u);
    CAPI_CHECK(acct_kamcmd_has(ctl_path, contact) == 1);

    /* A MESSAGE through the registrar, answered 200, reported with its handle. */
    CAPI_CHECK_STATUS(brenvo_account_message(a, account_a, "sip:bob@example.com", 19, "text/plain", 10,
                                             (const uint8_t *)"hello", 5, &message, acct_clock()),
                      BRENVO_STATUS_OK);
    until = acct_clock() + 3000;
    while (acct_clock() < until && seen_a.messages_sent == 0) acct_pump(a, &sa, 20);
    CAPI_CHECK(seen_a.messages_sent == 1);
    CAPI_CHECK(seen_a.message_status == 200);
    CAPI_CHECK(seen_a.message == message);

    /* Freeze, drop the stack, thaw into a new one: it holds the binding and
     * can take it away without registering first. */
    CAPI_CHECK_STATUS(brenvo_account_freeze(a, account_a, snapshot, sizeof snapshot, &snapshot_len, acct_clock()),
                      BRENVO_STATUS_OK);
    CAPI_CHECK(snapshot_len > 22);
    CAPI_CHECK_STATUS(brenvo_stack_destroy(a), BRENVO_STATUS_OK);

    memset(&seen_b, 0, sizeof seen_b);
    if (capi_udp_open(&sb) == 0) {
        b = acct_stack(&sb, &seen_b);
        /* The same socket's contact: the binding kamailio keeps is this one. */
        snprintf(contact_b, sizeof contact_b, "%s", contact);
        acct_config(&c, contact_b, registrar);
        CAPI_CHECK_STATUS(brenvo_account_add(b, &c, &account_b), BRENVO_STATUS_OK);
        CAPI_CHECK_STATUS(brenvo_account_thaw(b, account_b, snapshot, snapshot_len, 100, acct_clock()),
                          BRENVO_STATUS_OK);
        CAPI_CHECK(acct_state(b, account_b) == BRENVO_REGISTRATION_STATE_RESTORED);
        CAPI_CHECK_STATUS(brenvo_account_unregister(b, account_b, acct_clock()), BRENVO_STATUS_OK);
        /* The state reads unregistered from the moment the un-REGISTER leaves; the registrar has taken the
         * binding away only once it answers 2xx (after its challenge), which the registration event reports. */
        CAPI_CHECK(acct_until_event(b, &sb, &seen_b, BRENVO_REGISTRATION_STATE_UNREGISTERED));
        CAPI_CHECK(acct_state(b, account_b) == BRENVO_REGISTRATION_STATE_UNREGISTERED);
        CAPI_CHECK(acct_kamcmd_has(ctl_path, contact) == 0);
        CAPI_CHECK_STATUS(brenvo_stack_destroy(b), BRENVO_STATUS_OK);
        capi_socket_close(&sb);
    }
    capi_socket_close(&sa);
    kill(kam, SIGTERM);
    waitpid(kam, NULL, 0);
}
#endif

int main(void) {
    acct_without_registrar();
#if !defined(_WIN32)
    acct_with_kamailio();
#else
    printf("account: the registrar checks need fork and kamailio, skipped on Windows\n");
#endif
    return capi_finish("account");
}
