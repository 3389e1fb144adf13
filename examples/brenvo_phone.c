/*
 * brenvo_phone: a small softphone over brenvo.h alone.
 *
 * It owns its sockets (one UDP socket for SIP, one UDP socket per call for
 * media, and with --transport tcp or tls a listening TCP socket on the SIP
 * port and the connections the stack asks for or the far end opens, TLS
 * through OpenSSL), runs the poll loop on a monotonic millisecond clock,
 * answers the stack's DNS lookups with getaddrinfo, carries the STUN and TURN
 * datagrams of a media socket that a TURN server relays (--turn), and moves a
 * call's audio one frame at a time: a generated tone or a WAV file goes out,
 * the far end's audio is kept
 * and written to a WAV file. At the end it prints what the call settled on and
 * what the received audio was (its dominant frequency and signal-to-noise
 * ratio, measured here with a Goertzel scan).
 *
 * Run with --help for the options and the exit codes.
 */
#define _POSIX_C_SOURCE 200809L

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#ifdef PHONE_TLS
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#endif

#include "brenvo.h"

/* Exit codes a script can test. */
enum {
    /* The numbers are written out because usage prints the same list for scripts: a changed or
       added code has to be changed there too. */
    EXIT_OK = 0,
    EXIT_LIBRARY = 1,      /* a library call failed unexpectedly */
    EXIT_USAGE = 2,        /* bad command line */
    EXIT_SETUP = 3,        /* sockets, stack or account could not be set up */
    EXIT_REGISTRATION = 4, /* the registrar refused or never answered */
    EXIT_REFUSED = 5,      /* the far end refused the call (a final status of 300 or more) */
    EXIT_UNREACHABLE = 6,  /* nothing answered: no response, no incoming call, transport lost */
    EXIT_NOT_ANSWERED = 7, /* the call was given up before it was answered (cancelled) */
    EXIT_NO_AUDIO = 8,     /* the call was up but the expected audio did not arrive */
    EXIT_INSECURE = 9      /* the media was not protected the way it was asked to be */
};

/* M_PI is an XSI extension that _POSIX_C_SOURCE alone does not promise, hence a constant of its
   own. */
#define PHONE_PI 3.14159265358979323846
/* How many lookups can wait between two turns of the loop. on_call_event queues them and
   answer_lookups empties the list. */
#define PHONE_MAX_LOOKUPS 8

/* ------------------------------------------------------------------------ */
/* Options                                                                   */
/* ------------------------------------------------------------------------ */

typedef struct options {
    /* The string members point into argv or at literals and are not copies, so nothing here is
       freed. NULL stands for an option that was not given. */
    const char *bind;         /* SIP socket, host:port */
    const char *user;         /* user part of the address of record */
    const char *domain;       /* host part; the bound address when absent */
    const char *registrar;    /* register there (host:port) */
    const char *server;       /* or a server URI the stack locates with our lookups */
    const char *proxy;        /* next hop for requests when not registering */
    unsigned transport;       /* BRENVO_TRANSPORT_UDP, _TCP or _TLS to the next hop */
    const char *tls_ca;       /* certificates a TLS far end's is verified against */
    const char *tls_cert;     /* this end's certificate chain, for the connections it accepts */
    const char *tls_key;      /* and its private key */
    const char *turn;         /* TURN server (also asked as STUN server), host:port */
    const char *turn_user;    /* its long-term credential */
    const char *turn_password;
    /* 0 counts as not given: parse_options then picks the offered policy with --turn and the off
       policy without it. */
    unsigned ice;             /* BRENVO_ICE_ policy of the calls */
    int block_direct;         /* the media socket talks to the TURN server only */
    const char *password;     /* digest password (the user name is `user`) */
    const char *call;         /* place a call to this URI */
    const char *codecs;       /* codec order */
    const char *change_codecs; /* offer this codec order again once the call is up */
    const char *srtp;         /* none, sdes, dtls, sdes-required, dtls-required */
    const char *srtp_suites;  /* SRTP suite order, preferred first */
    const char *play;         /* WAV file to send */
    const char *record;       /* WAV file the far end's audio is written to */
    const char *dtmf;         /* digits to send once the call is up */
    unsigned dtmf_way;        /* how: 1 media, 2 INFO dtmf-relay, 3 INFO dtmf, 4 tones in the audio */
    const char *transfer;     /* blind transfer target */
    const char *consult;      /* consultation call target, placed while the call is up */
    double tone_hz;           /* tone to send when no file is played */
    /* For the times that can be switched off, a negative value means off. parse_double refuses
       negative numbers, so the command line cannot produce that mark by accident. */
    double duration_s;        /* hang up this long after the answer */
    double timeout_s;         /* give up after this long in all */
    double answer_after_s;    /* ring this long before answering */
    double hold_at_s;         /* put the call on hold this long after the answer */
    double resume_at_s;       /* and take it off hold */
    double change_at_s;       /* when to offer change_codecs */
    double dtmf_at_s;         /* when to send the digits */
    double transfer_at_s;     /* when to transfer */
    double consult_at_s;      /* when to place the consultation call */
    double attended_at_s;     /* when, after the consultation is answered, to transfer to its far end */
    double cancel_after_s;    /* hang up an unanswered outgoing call after this long */
    double expect_hz;         /* the received audio must be this tone */
    double min_snr_db;        /* with at least this signal-to-noise ratio */
    unsigned reject;          /* refuse incoming calls with this status */
    unsigned calls;           /* incoming calls to take before leaving */
    unsigned t1_ms;           /* SIP timer T1 */
    unsigned rate;            /* application sample rate, 0 for the codec's */
    unsigned rtp_min, rtp_max; /* media ports */
    int trace;                /* print every SIP message's first line */
    int quiet;                /* fewer lines */
    int no_audio_check;       /* a far end that sends no audio is not a failure */
    int accept_transfer;      /* follow a transfer the far end asks for; else refuse it 603 */
    const char *watch;        /* watch this URI's presence once registered */
    const char *publish;      /* publish this presence once registered: open or closed, then :NOTE */
    unsigned activity;        /* a BRENVO_ACTIVITY_ published with it */
    const char *republish;    /* publish this one instead, --republish-at SEC after the first was published */
    double republish_at_s;
    const char *message;      /* send a MESSAGE to this URI once registered */
    const char *message_text; /* its body */
    const char *message_type; /* its Content-Type (default text/plain) */
} options;

/* The stream is the caller's choice: stdout for --help, where the text is the result asked for,
   and stderr after a bad command line. */
static void usage(FILE *to) {
    fprintf(to,
            "usage: brenvo_phone [options]\n"
            "\n"
            "A softphone over brenvo.h: registers, places or answers one call at a time,\n"
            "sends a tone or a WAV file, records what arrives and reports on it.\n"
            "\n"
            "Signalling:\n"
            "  --bind HOST:PORT       SIP socket (default 127.0.0.1:0, a free port)\n"
            "  --user NAME            user part of the address of record (default phone)\n"
            "  --domain HOST          its host part (default the bound address)\n"
            "  --registrar HOST:PORT  register with the registrar there (also the proxy)\n"
            "  --server URI           or locate the server by DNS (lookups answered here)\n"
            "  --proxy HOST:PORT      next hop without a registrar (default the call's target)\n"
            "  --transport T          udp (default), tcp or tls: how requests reach the next hop;\n"
            "                         with tcp or tls the phone also takes connections on its port\n"
            "  --tls-ca FILE          PEM certificates a TLS far end's must chain to (default: the\n"
            "                         system's); the name checked is the host the phone connects to\n"
            "  --tls-cert FILE        PEM certificate chain this end shows on connections it accepts\n"
            "  --tls-key FILE         its private key (PEM)\n"
            "  --password TEXT        password for digest challenges (user name: --user)\n"
            "  --t1 MS                SIP timer T1 (default 500)\n"
            "  --trace                print the first line of every SIP message\n"
            "Calls:\n"
            "  --call URI             place a call to URI (otherwise wait for calls)\n"
            "  --answer-after SEC     ring this long before answering (default 0)\n"
            "  --reject CODE          refuse incoming calls with CODE (300 to 699)\n"
            "  --calls N              incoming calls to take before leaving (default 1)\n"
            "  --duration SEC         hang up this long after the answer (default: wait)\n"
            "  --cancel-after SEC     give up on an unanswered call after SEC\n"
            "  --timeout SEC          leave after SEC in all (default 30)\n"
            "  --hold-at SEC          hold the call SEC after the answer\n"
            "  --resume-at SEC        resume it SEC after the answer\n"
            "  --dtmf DIGITS          send DIGITS (at --dtmf-at SEC, default 1)\n"
            "  --dtmf-way WAY         media (RFC 4733 events, the default), info (INFO with\n"
            "                         application/dtmf-relay), info-dtmf (application/dtmf) or audio\n"
            "  --transfer URI         blind transfer (at --transfer-at SEC, default 1), then hang up\n"
            "  --accept-transfer      follow a transfer the far end asks for (else refuse it 603)\n"
            "  --consult URI          place a consultation call to URI (at --consult-at SEC, default\n"
            "                         1) while the call stays up\n"
            "  --attended-transfer-at SEC  SEC after the consultation is answered, transfer the call\n"
            "                         to its far end (REFER with Replaces), then hang up\n"
            "Media:\n"
            "  --codecs LIST          codec order, e.g. PCMU,PCMA or opus\n"
            "  --change-codecs LIST   offer the call again with this codec order (a re-INVITE)\n"
            "                         at --change-at SEC after the answer (default 1)\n"
            "  --srtp MODE            none, sdes, dtls, sdes-required or dtls-required\n"
            "  --srtp-suites LIST     SRTP suite order, e.g. AES_CM_128_HMAC_SHA1_80 (default the stack's)\n"
            "  --tone HZ              send a tone of HZ (default 1000)\n"
            "  --play FILE.wav        send a 16-bit PCM WAV file instead (looped)\n"
            "  --record FILE.wav      write the far end's audio to FILE.wav\n"
            "  --rate HZ              sample rate of the frames (8000, 16000, 24000, 48000)\n"
            "  --rtp-ports MIN-MAX    media ports, RTP even and RTCP above (default 20000-29999)\n"
            "  --turn HOST:PORT       a TURN server (asked as STUN server too) that relays the media\n"
            "  --turn-user NAME       its user name, and --turn-password TEXT\n"
            "  --ice MODE             off, offered (the default with --turn) or required\n"
            "  --block-direct         the media socket sends to and takes from the TURN server only,\n"
            "                         as behind a firewall that lets nothing else through\n"
            "  --expect-tone HZ       fail (exit 8) unless the received audio is this tone\n"
            "  --min-snr DB           ... with at least this SNR (default 20)\n"
            "  --no-audio-check       a far end that sends no audio is not a failure\n"
            "  --quiet                print only the summary\n");
    fprintf(to,
            "Presence and messages (once registered; the phone then stays until --timeout and\n"
            "leaves with 0 when each asked for succeeded):\n"
            "  --watch URI            subscribe to URI's presence and print each change\n"
            "  --publish STATE[:NOTE] publish open or closed, with a note when given\n"
            "  --activity WORD        with it the activity away, busy, on-the-phone, meeting or vacation\n"
            "  --republish STATE[:NOTE]  publish this instead, --republish-at SEC (default 2) after\n"
            "                         the first was published\n"
            "  --message URI          send a MESSAGE to URI with the body --message-text TEXT\n"
            "                         (its Content-Type --message-type TYPE, default text/plain)\n"
            "\n"
            "Exit codes: 0 success, 1 library error, 2 usage, 3 setup failed, 4 registration\n"
            "failed, 5 call refused, 6 unreachable or no call, 7 not answered (cancelled),\n"
            "8 no audio or not the expected audio, 9 media not secured as asked.\n");
}

/* The whole text has to be a number of 0 or more: 1.5 is taken, while 1.5s, an empty string and -1
   give -1 and leave *out as it was. The refusal of negatives keeps the options' "off" marks out of
   reach. */
static int parse_double(const char *text, double *out) {
    char *end = NULL;
    double v;
    if (text == NULL) return -1;
    v = strtod(text, &end);
    if (end == text || *end != '\0' || v < 0) return -1;
    *out = v;
    return 0;
}

/* strtoul accepts a minus sign and wraps, so -1 arrives as the largest unsigned long. The upper
   bound catches that, and it also keeps the cast to unsigned from cutting off bits where long is
   wider. */
static int parse_unsigned(const char *text, unsigned *out) {
    char *end = NULL;
    unsigned long v;
    if (text == NULL) return -1;
    v = strtoul(text, &end, 10);
    if (end == text || *end != '\0' || v > 4000000000ul) return -1;
    *out = (unsigned)v;
    return 0;
}

/* The options whose value is kept as written, and where. */
static const struct text_option {
    /* parse_options stores the value through this offset with a cast the compiler cannot check, so
       a row may name only a member of type const char *. A new string option needs its member, a
       row here and a line in usage. */
    const char *name;
    size_t offset;
} text_options[] = {
    {"--bind", offsetof(options, bind)},
    {"--user", offsetof(options, user)},
    {"--domain", offsetof(options, domain)},
    {"--registrar", offsetof(options, registrar)},
    {"--server", offsetof(options, server)},
    {"--proxy", offsetof(options, proxy)},
    {"--turn", offsetof(options, turn)},
    {"--turn-user", offsetof(options, turn_user)},
    {"--turn-password", offsetof(options, turn_password)},
    {"--tls-ca", offsetof(options, tls_ca)},
    {"--tls-cert", offsetof(options, tls_cert)},
    {"--tls-key", offsetof(options, tls_key)},
    {"--password", offsetof(options, password)},
    {"--call", offsetof(options, call)},
    {"--codecs", offsetof(options, codecs)},
    {"--change-codecs", offsetof(options, change_codecs)},
    {"--srtp", offsetof(options, srtp)},
    {"--srtp-suites", offsetof(options, srtp_suites)},
    {"--play", offsetof(options, play)},
    {"--record", offsetof(options, record)},
    {"--dtmf", offsetof(options, dtmf)},
    {"--transfer", offsetof(options, transfer)},
    {"--consult", offsetof(options, consult)},
    {"--watch", offsetof(options, watch)},
    {"--publish", offsetof(options, publish)},
    {"--republish", offsetof(options, republish)},
    {"--message", offsetof(options, message)},
    {"--message-text", offsetof(options, message_text)},
    {"--message-type", offsetof(options, message_type)},
};

/* NULL means the name is not a plain string option; parse_options then goes on to the options it
   converts or checks itself. */
static const struct text_option *text_option(const char *name) {
    size_t i;
    for (i = 0; i < sizeof text_options / sizeof text_options[0]; ++i) {
        if (strcmp(name, text_options[i].name) == 0) return &text_options[i];
    }
    return NULL;
}

/* One of the words `names` (ending in NULL) into the value beside it. */
static int parse_word(const char *text, const char *const *names, const unsigned *values, unsigned *out) {
    size_t i;
    /* The two arrays run in parallel and only names has an end mark, so values must hold at least
       as many entries as there are words before the NULL. On no match *out keeps its value and the
       caller sees -1. */
    for (i = 0; names[i] != NULL; ++i) {
        if (strcmp(text, names[i]) == 0) {
            *out = values[i];
            return 0;
        }
    }
    return -1;
}

/* The BrenvoBasic of a presence as --publish writes it (open or closed, then :NOTE), or 0 for neither. */
static uint32_t presence_basic(const char *text) {
    /* The character after the word must end it or start the note: "open" and "open:at my desk"
       pass, "opening" does not. It is read only once the word itself has matched, so a shorter
       text is not overrun. */
    if (strncmp(text, "open", 4) == 0 && (text[4] == '\0' || text[4] == ':')) return BRENVO_BASIC_OPEN;
    if (strncmp(text, "closed", 6) == 0 && (text[6] == '\0' || text[6] == ':')) return BRENVO_BASIC_CLOSED;
    return 0;
}

/* Sets the defaults, reads the arguments from left to right, then checks the combinations that no
   single option can judge. Returns -1 after printing the reason, and main then prints the usage.
   When an option is repeated the last value stands. --help ends the program from in here. */
static int parse_options(int argc, char **argv, options *o) {
    int i;
    memset(o, 0, sizeof *o);
    o->bind = "127.0.0.1:0";
    o->user = "phone";
    o->transport = BRENVO_TRANSPORT_UDP;
    o->tone_hz = 1000;
    o->timeout_s = 30;
    o->dtmf_at_s = 1;
    o->dtmf_way = 1;
    o->transfer_at_s = 1;
    o->consult_at_s = 1;
    /* The times set to -1 here stay off until given. Those set to 1 apply only when their
       companion option is present, as --dtmf-at needs --dtmf. */
    o->attended_at_s = -1;
    o->hold_at_s = -1;
    o->resume_at_s = -1;
    o->change_at_s = 1;
    o->duration_s = -1;
    o->cancel_after_s = -1;
    o->expect_hz = -1;
    o->min_snr_db = 20;
    o->calls = 1;
    o->t1_ms = 0;
    o->rtp_min = 20000;
    o->rtp_max = 29999;
    o->republish_at_s = 2;
    for (i = 1; i < argc; ++i) {
        const char *a = argv[i];
        /* NULL for the last argument. The options without a value are tested before v is looked
           at, so a trailing --quiet works while a trailing --bind is reported as lacking its
           value. */
        const char *v = i + 1 < argc ? argv[i + 1] : NULL;
        /* takes is the number of further arguments the option used up; it moves i past the value
           at the end of the round. bad gathers a refusal from whichever branch ran, so the message
           is written once. */
        int bad = 0, takes = 1;
        if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            usage(stdout);
            exit(EXIT_OK);
        } else if (strcmp(a, "--trace") == 0) {
            o->trace = 1;
            takes = 0;
        } else if (strcmp(a, "--accept-transfer") == 0) {
            o->accept_transfer = 1;
            takes = 0;
        } else if (strcmp(a, "--no-audio-check") == 0) {
            o->no_audio_check = 1;
            takes = 0;
        } else if (strcmp(a, "--block-direct") == 0) {
            o->block_direct = 1;
            takes = 0;
        } else if (strcmp(a, "--quiet") == 0) {
            o->quiet = 1;
            takes = 0;
        } else if (v == NULL) {
            fprintf(stderr, "brenvo_phone: %s needs a value (or is unknown)\n", a);
            return -1;
        } else if (text_option(a) != NULL) {
            *(const char **)((char *)o + text_option(a)->offset) = v;
        } else if (strcmp(a, "--transport") == 0) {
            static const char *const names[] = {"udp", "tcp", "tls", NULL};
            static const unsigned values[] = {BRENVO_TRANSPORT_UDP, BRENVO_TRANSPORT_TCP, BRENVO_TRANSPORT_TLS};
            bad = parse_word(v, names, values, &o->transport);
        } else if (strcmp(a, "--ice") == 0) {
            static const char *const names[] = {"off", "offered", "required", NULL};
            static const unsigned values[] = {BRENVO_ICE_OFF, BRENVO_ICE_OFFERED, BRENVO_ICE_REQUIRED};
            bad = parse_word(v, names, values, &o->ice);
        } else if (strcmp(a, "--tone") == 0) {
            bad = parse_double(v, &o->tone_hz);
        } else if (strcmp(a, "--duration") == 0) {
            bad = parse_double(v, &o->duration_s);
        } else if (strcmp(a, "--timeout") == 0) {
            bad = parse_double(v, &o->timeout_s);
        } else if (strcmp(a, "--answer-after") == 0) {
            bad = parse_double(v, &o->answer_after_s);
        } else if (strcmp(a, "--hold-at") == 0) {
            bad = parse_double(v, &o->hold_at_s);
        } else if (strcmp(a, "--resume-at") == 0) {
            bad = parse_double(v, &o->resume_at_s);
        } else if (strcmp(a, "--change-at") == 0) {
            bad = parse_double(v, &o->change_at_s);
        } else if (strcmp(a, "--dtmf-way") == 0) {
            static const char *const ways[] = {"media", "info", "info-dtmf", "audio", NULL};
            static const unsigned values[] = {1, 2, 3, 4};
            bad = parse_word(v, ways, values, &o->dtmf_way);
        } else if (strcmp(a, "--dtmf-at") == 0) {
            bad = parse_double(v, &o->dtmf_at_s);
        } else if (strcmp(a, "--transfer-at") == 0) {
            bad = parse_double(v, &o->transfer_at_s);
        } else if (strcmp(a, "--consult-at") == 0) {
            bad = parse_double(v, &o->consult_at_s);
        } else if (strcmp(a, "--attended-transfer-at") == 0) {
            bad = parse_double(v, &o->attended_at_s);
        } else if (strcmp(a, "--cancel-after") == 0) {
            bad = parse_double(v, &o->cancel_after_s);
        } else if (strcmp(a, "--expect-tone") == 0) {
            bad = parse_double(v, &o->expect_hz);
        } else if (strcmp(a, "--min-snr") == 0) {
            bad = parse_double(v, &o->min_snr_db);
        } else if (strcmp(a, "--reject") == 0) {
            /* The order matters: the range is looked at only after the number has parsed. 486
               passes, 200 and 700 do not, since a refusal must be a final status of 300 to 699. */
            bad = parse_unsigned(v, &o->reject) || o->reject < 300 || o->reject > 699;
        } else if (strcmp(a, "--calls") == 0) {
            bad = parse_unsigned(v, &o->calls) || o->calls == 0;
        } else if (strcmp(a, "--t1") == 0) {
            bad = parse_unsigned(v, &o->t1_ms) || o->t1_ms == 0;
        } else if (strcmp(a, "--rtp-ports") == 0) {
            char *dash = NULL;
            /* Without a dash hi stays 0 and the range test refuses the text. Media uses port pairs
               with RTCP one above RTP, so hi stops at 65534 to leave 65535 for the upper port.
               20000-20002 is accepted and 20000-20001 refused. */
            unsigned long lo = strtoul(v, &dash, 10), hi = 0;
            if (dash != NULL && *dash == '-') hi = strtoul(dash + 1, NULL, 10);
            bad = lo < 1024 || hi > 65534 || lo + 2 > hi;
            o->rtp_min = (unsigned)lo;
            o->rtp_max = (unsigned)hi;
        } else if (strcmp(a, "--activity") == 0) {
            static const char *const names[] = {"away", "busy", "on-the-phone", "meeting", "vacation", NULL};
            static const unsigned values[] = {BRENVO_ACTIVITY_AWAY, BRENVO_ACTIVITY_BUSY, BRENVO_ACTIVITY_ON_THE_PHONE,
                                              BRENVO_ACTIVITY_MEETING, BRENVO_ACTIVITY_VACATION};
            bad = parse_word(v, names, values, &o->activity);
        } else if (strcmp(a, "--republish-at") == 0) {
            bad = parse_double(v, &o->republish_at_s);
        } else if (strcmp(a, "--rate") == 0) {
            bad = parse_unsigned(v, &o->rate) ||
                  (o->rate != 8000 && o->rate != 16000 && o->rate != 24000 && o->rate != 48000);
        } else {
            fprintf(stderr, "brenvo_phone: unknown option %s\n", a);
            return -1;
        }
        if (bad) {
            fprintf(stderr, "brenvo_phone: %s %s is not a value it takes\n", a, v);
            return -1;
        }
        /* Skips the value that was just used, which would otherwise be read as an option of its
           own. */
        i += takes;
    }
    if (o->registrar != NULL && o->server != NULL) {
        fprintf(stderr, "brenvo_phone: --registrar and --server name the same thing; give one\n");
        return -1;
    }
    if (o->srtp != NULL && strcmp(o->srtp, "none") != 0 && strcmp(o->srtp, "sdes") != 0 &&
        strcmp(o->srtp, "dtls") != 0 && strcmp(o->srtp, "sdes-required") != 0 &&
        strcmp(o->srtp, "dtls-required") != 0) {
        fprintf(stderr, "brenvo_phone: --srtp %s: it is none, sdes, dtls, sdes-required or dtls-required\n",
                o->srtp);
        return -1;
    }
    if (o->turn != NULL && (o->turn_user == NULL || o->turn_password == NULL)) {
        fprintf(stderr, "brenvo_phone: --turn needs --turn-user and --turn-password\n");
        return -1;
    }
    if (o->block_direct && o->turn == NULL) {
        fprintf(stderr, "brenvo_phone: --block-direct leaves the media no way out without --turn\n");
        return -1;
    }
    if (o->ice == 0) o->ice = o->turn != NULL ? BRENVO_ICE_OFFERED : BRENVO_ICE_OFF;
    /* True when exactly one of the two was given: a certificate cannot be shown without its key,
       and a key alone proves nothing. */
    if ((o->tls_cert == NULL) != (o->tls_key == NULL)) {
        fprintf(stderr, "brenvo_phone: --tls-cert and --tls-key go together\n");
        return -1;
    }
#ifndef PHONE_TLS
    /* Refused here so that the user hears of it before any socket is opened. stream_open still has
       its own answer, because the stack may ask for TLS by itself. */
    if (o->transport == BRENVO_TRANSPORT_TLS) {
        fprintf(stderr, "brenvo_phone: this build has no TLS (OpenSSL's libssl was not found)\n");
        return -1;
    }
#endif
    if (o->attended_at_s >= 0 && o->consult == NULL) {
        fprintf(stderr, "brenvo_phone: --attended-transfer-at transfers to the consultation's far end: it needs --consult\n");
        return -1;
    }
    if (o->attended_at_s >= 0 && o->transfer != NULL) {
        fprintf(stderr, "brenvo_phone: --transfer and --attended-transfer-at both transfer the call; give one\n");
        return -1;
    }
    if ((o->publish != NULL && presence_basic(o->publish) == 0) ||
        (o->republish != NULL && presence_basic(o->republish) == 0)) {
        fprintf(stderr, "brenvo_phone: a presence to publish is open or closed, then :NOTE when it has one\n");
        return -1;
    }
    if ((o->republish != NULL || o->activity != 0) && o->publish == NULL) {
        fprintf(stderr, "brenvo_phone: --republish and --activity go with --publish\n");
        return -1;
    }
    if ((o->message == NULL) != (o->message_text == NULL) || (o->message_type != NULL && o->message == NULL)) {
        fprintf(stderr, "brenvo_phone: --message and --message-text go together (and --message-type with them)\n");
        return -1;
    }
    /* With --play the tone generator is not used, so --tone 0 is accepted then. */
    if (o->tone_hz <= 0 && o->play == NULL) {
        fprintf(stderr, "brenvo_phone: --tone needs a frequency above 0\n");
        return -1;
    }
    return 0;
}

/* The last return covers dtls-required by elimination, which is sound only because parse_options
   has already refused words outside the five. A new mode needs a line there, here and perhaps in
   wanted_key_exchange. */
static uint32_t srtp_policy(const char *mode) {
    if (mode == NULL || strcmp(mode, "none") == 0) return BRENVO_SRTP_NOT_OFFERED;
    if (strcmp(mode, "sdes") == 0) return BRENVO_SRTP_OFFERED;
    if (strcmp(mode, "sdes-required") == 0) return BRENVO_SRTP_REQUIRED;
    if (strcmp(mode, "dtls") == 0) return BRENVO_SRTP_DTLS_OFFERED;
    return BRENVO_SRTP_DTLS_REQUIRED;
}

/* The key exchange finish_call holds the call to. Offered and required modes give the same answer,
   so a call made with --srtp sdes whose far end chose plain media still leaves with EXIT_INSECURE. */
static uint32_t wanted_key_exchange(const char *mode) {
    if (mode == NULL || strcmp(mode, "none") == 0) return BRENVO_KEY_EXCHANGE_NONE;
    if (strncmp(mode, "sdes", 4) == 0) return BRENVO_KEY_EXCHANGE_SDES;
    return BRENVO_KEY_EXCHANGE_DTLS_SRTP;
}

/* ------------------------------------------------------------------------ */
/* Clock, output and addresses                                               */
/* ------------------------------------------------------------------------ */

static uint64_t clock_origin;
/* A copy of the --quiet option, kept outside the phone so that say needs no pointer to it. Summary
   lines and errors are printed directly and appear regardless. */
static int quiet;
static const char *leg = ""; /* "consultation: " while a line is about the consultation call */

/* The one clock of the program: the times handed to the stack, the deadlines and the frame pacing
   are counted on it, so a change of the wall clock moves none of them. 5 s and 250900000 ns give
   5250. */
static uint64_t now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)(ts.tv_nsec / 1000000);
}

/* Prefixes the line with the time since start, so 12345 ms shows as [ 12.345], and with the leg
   text while the consultation call is being served. The flush lets a script reading through a pipe
   see the line when it happens. */
static void say(const char *format, ...) {
    va_list args;
    uint64_t t = now_ms() - clock_origin;
    if (quiet) return;
    printf("[%3u.%03u] %s", (unsigned)(t / 1000), (unsigned)(t % 1000), leg);
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    printf("\n");
    fflush(stdout);
}

/* The text lives in one static buffer, overwritten by the next call, so it must be printed or
   copied before last_error is used again. It is empty when the library cannot give its message. */
static const char *last_error(void) {
    static char text[1024];
    size_t len = 0;
    if (brenvo_last_error_message(text, sizeof text, &len) != BRENVO_STATUS_OK) text[0] = '\0';
    return text;
}

/* Reports a failed library call; returns nonzero when it failed. */
static int failed(const char *what, BrenvoStatus status) {
    /* Nonzero means failure, so callers read as "if failed, give up". The report goes to stderr
       even with --quiet. */
    if (status == BRENVO_STATUS_OK) return 0;
    fprintf(stderr, "brenvo_phone: %s: %s (%s)\n", what, brenvo_status_name(status), last_error());
    return 1;
}

/* host:port (IPv4 literal, or [IPv6]) into a socket address. */
static int parse_address(const char *text, struct sockaddr_storage *out, socklen_t *out_len) {
    char host[64];
    const char *colon;
    const char *host_start = text;
    size_t host_len;
    unsigned long port;
    char *end = NULL;
    memset(out, 0, sizeof *out);
    /* An IPv6 literal contains colons, so its end is marked by the bracket: [::1]:5060 gives the
       host ::1 and the port after the bracket. The IPv4 branch can split at its colon instead. */
    if (text[0] == '[') {
        const char *close = strchr(text, ']');
        if (close == NULL || close[1] != ':') return -1;
        host_start = text + 1;
        host_len = (size_t)(close - host_start);
        colon = close + 1;
    } else {
        colon = strrchr(text, ':');
        if (colon == NULL) return -1;
        host_len = (size_t)(colon - text);
    }
    if (host_len == 0 || host_len >= sizeof host) return -1;
    memcpy(host, host_start, host_len);
    host[host_len] = '\0';
    port = strtoul(colon + 1, &end, 10);
    /* Port 0 is allowed, because --bind uses it to ask for a free port. An empty port, trailing
       text or a value above 65535 is refused. */
    if (end == colon + 1 || *end != '\0' || port > 65535) return -1;
    if (text[0] == '[') {
        struct sockaddr_in6 *a6 = (struct sockaddr_in6 *)out;
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons((uint16_t)port);
        if (inet_pton(AF_INET6, host, &a6->sin6_addr) != 1) return -1;
        *out_len = sizeof *a6;
    } else {
        struct sockaddr_in *a4 = (struct sockaddr_in *)out;
        a4->sin_family = AF_INET;
        a4->sin_port = htons((uint16_t)port);
        /* inet_pton takes literals alone, so localhost:5060 fails here. No name is resolved in
           this function, which keeps its many callers from blocking the loop. */
        if (inet_pton(AF_INET, host, &a4->sin_addr) != 1) return -1;
        *out_len = sizeof *a4;
    }
    return 0;
}

/* Writes the form parse_address reads, brackets for IPv6 included, so an address can go out as
   text and come back. The phone also compares such texts with strcmp, for media sockets and for
   the TURN server, so a change of form would break those matches. */
static void format_address(const struct sockaddr_storage *a, char *out, size_t room) {
    char ip[INET6_ADDRSTRLEN];
    if (a->ss_family == AF_INET6) {
        const struct sockaddr_in6 *a6 = (const struct sockaddr_in6 *)a;
        inet_ntop(AF_INET6, &a6->sin6_addr, ip, sizeof ip);
        snprintf(out, room, "[%s]:%u", ip, (unsigned)ntohs(a6->sin6_port));
    } else {
        const struct sockaddr_in *a4 = (const struct sockaddr_in *)a;
        inet_ntop(AF_INET, &a4->sin_addr, ip, sizeof ip);
        snprintf(out, room, "%s:%u", ip, (unsigned)ntohs(a4->sin_port));
    }
}

/* A non-blocking UDP socket bound to `address` (port 0 picks one); its bound address in `bound`. */
static int udp_open(const char *address, char *bound, size_t room, int loud) {
    struct sockaddr_storage a;
    socklen_t len = 0;
    int fd;
    /* A malformed address is reported whatever loud says. loud covers only a failed bind, which is
       expected while open_media_socket tries one port after another. */
    if (parse_address(address, &a, &len) != 0) {
        fprintf(stderr, "brenvo_phone: %s is not host:port with a literal address\n", address);
        return -1;
    }
    fd = socket(a.ss_family, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    if (bind(fd, (struct sockaddr *)&a, len) != 0) {
        if (loud) fprintf(stderr, "brenvo_phone: cannot bind %s: %s\n", address, strerror(errno));
        close(fd);
        return -1;
    }
    len = sizeof a;
    getsockname(fd, (struct sockaddr *)&a, &len);
    format_address(&a, bound, room);
    /* The readers call recvfrom until it has nothing more. On a blocking socket that last call
       would stop the whole loop. */
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

/* A non-blocking TCP socket listening on `address` (the SIP socket's, so one port serves both). */
static int tcp_listen(const char *address) {
    struct sockaddr_storage a;
    socklen_t len = 0;
    int fd, on = 1;
    if (parse_address(address, &a, &len) != 0) return -1;
    fd = socket(a.ss_family, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    /* Set before bind, since it has no effect on a bind already done. It lets the phone take its
       port again while connections of an earlier run are still in TIME_WAIT. */
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, (struct sockaddr *)&a, len) != 0 || listen(fd, 8) != 0) {
        fprintf(stderr, "brenvo_phone: cannot listen on %s over TCP: %s\n", address, strerror(errno));
        close(fd);
        return -1;
    }
    /* stream_accept takes connections until accept fails, which needs a socket that does not
       block. */
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

/* A datagram the socket does not take is treated like one lost on the network, so the result of
   sendto is dropped. The destination must be a literal address with a port, because parse_address
   does no lookup. */
static void udp_send(int fd, const uint8_t *data, size_t len, const char *destination) {
    struct sockaddr_storage to;
    socklen_t to_len = 0;
    if (parse_address(destination, &to, &to_len) != 0) {
        say("cannot send to %s: not an address", destination);
        return;
    }
    (void)sendto(fd, (const char *)data, len, 0, (struct sockaddr *)&to, to_len);
}

/* The host:port of a sip: URI, for a next hop; empty when it names none. */
static void uri_host_port(const char *uri, char *out, size_t room) {
    const char *p = strchr(uri, '@');
    size_t n;
    out[0] = '\0';
    if (p == NULL) p = strchr(uri, ':');
    if (p == NULL) return;
    ++p;
    n = strcspn(p, ";?>");
    /* A host that does not fit gives the empty string, which the callers treat like a URI without
       a host, instead of a cut address that would point elsewhere. */
    if (n >= room) return;
    memcpy(out, p, n);
    out[n] = '\0';
    if (out[0] != '[' && strchr(out, ':') == NULL && n + 5 < room) strcat(out, ":5060");
}

/* Turns the library's pointer and length pairs into terminated strings. Text that is too long is
   cut without a word, and a NULL pointer gives an empty string. room must be at least 1: with 0
   the subtraction would wrap and the copy run past the buffer. */
static void copy_text(char *to, size_t room, const void *from, size_t len) {
    size_t n = len < room - 1 ? len : room - 1;
    if (from != NULL && n > 0) memcpy(to, from, n);
    to[from != NULL ? n : 0] = '\0';
}

/* The first line of a SIP message, for the trace. */
static void first_line(const uint8_t *data, size_t len, char *out, size_t room) {
    size_t n = 0;
    while (n < len && data[n] != '\r' && data[n] != '\n') ++n;
    copy_text(out, room, data, n);
}

/* ------------------------------------------------------------------------ */
/* WAV files                                                                 */
/* ------------------------------------------------------------------------ */

typedef struct wav {
    /* Allocated by wav_read and freed at the end of main. NULL is how run_audio knows that no file
       is played and a tone is wanted. */
    int16_t *samples;
    size_t count;
    uint32_t rate;
} wav;

/* Assembled byte by byte, so neither the host's byte order nor the alignment of p matters. The
   casts come before the shifts because a promoted byte of 128 or more shifted by 24 would overflow
   int. */
static uint32_t le32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
static uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

/* Reads a 16-bit PCM WAV file; keeps its first channel. */
static int wav_read(const char *path, wav *out) {
    FILE *f = fopen(path, "rb");
    uint8_t head[12], chunk[8], fmt[16];
    uint16_t channels = 0, bits = 0;
    memset(out, 0, sizeof *out);
    if (f == NULL) {
        fprintf(stderr, "brenvo_phone: cannot open %s: %s\n", path, strerror(errno));
        return -1;
    }
    if (fread(head, 1, 12, f) != 12 || memcmp(head, "RIFF", 4) != 0 || memcmp(head + 8, "WAVE", 4) != 0) {
        fprintf(stderr, "brenvo_phone: %s is not a WAV file\n", path);
        fclose(f);
        return -1;
    }
    /* Walks the chunks in file order and skips those it has no use for. The format must come
       before the samples: until it has been read channels is 0, so a data chunk met earlier is
       passed over. */
    while (fread(chunk, 1, 8, f) == 8) {
        uint32_t size = le32(chunk + 4);
        if (memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
            if (fread(fmt, 1, 16, f) != 16) break;
            /* 1 is plain PCM, the same tag wav_write puts in its header. Other tags end the walk
               and lead to the refusal below. */
            if (le16(fmt) != 1) break;
            channels = le16(fmt + 2);
            out->rate = le32(fmt + 4);
            bits = le16(fmt + 14);
            /* Chunks are padded to an even length, and the pad byte is not part of size. A format
               chunk of 18 bytes skips 2 more after the 16 already read. */
            if (size > 16) fseek(f, (long)(size - 16 + (size & 1)), SEEK_CUR);
        } else if (memcmp(chunk, "data", 4) == 0 && channels > 0 && bits == 16) {
            /* One frame holds a sample of every channel: 4000 bytes of stereo are 1000 frames. The
               requests are never for 0 bytes, because malloc(0) may return NULL and would look
               like a lack of memory. */
            size_t frames = size / (2u * channels), i;
            uint8_t *raw = (uint8_t *)malloc(size > 0 ? size : 1);
            out->samples = (int16_t *)malloc((frames > 0 ? frames : 1) * sizeof(int16_t));
            if (raw == NULL || out->samples == NULL) break;
            /* Counted again from what was really read, so a file cut short plays as far as it goes
               and a partial last frame is dropped. */
            frames = fread(raw, 1, size, f) / (2u * channels);
            /* The step of a whole frame picks the first channel: in stereo, frame 3 starts at byte
               12. The samples are kept at the file's own rate, and acquire_media tells the stack
               that rate. */
            for (i = 0; i < frames; ++i) out->samples[i] = (int16_t)le16(raw + i * 2u * channels);
            out->count = frames;
            free(raw);
            fclose(f);
            return frames > 0 ? 0 : -1;
        } else {
            fseek(f, (long)(size + (size & 1)), SEEK_CUR);
        }
    }
    fprintf(stderr, "brenvo_phone: %s is not 16-bit PCM\n", path);
    free(out->samples);
    out->samples = NULL;
    fclose(f);
    return -1;
}

/* The writing counterpart of le32: lowest byte first, whatever the host's order. */
static void put32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

/* Writes a fixed 44-byte header and then the mono samples. One second at 8000 Hz has 16000 bytes
   of data, a RIFF size of 16036 (the 36 header bytes after that field included) and a byte rate of
   16000. */
static int wav_write(const char *path, const int16_t *samples, size_t count, uint32_t rate) {
    uint8_t head[44];
    FILE *f = fopen(path, "wb");
    size_t i;
    if (f == NULL) return -1;
    memcpy(head, "RIFF", 4);
    put32(head + 4, (uint32_t)(36 + count * 2));
    memcpy(head + 8, "WAVEfmt ", 8);
    put32(head + 16, 16);
    head[20] = 1, head[21] = 0; /* PCM */
    head[22] = 1, head[23] = 0; /* mono */
    put32(head + 24, rate);
    put32(head + 28, rate * 2);
    head[32] = 2, head[33] = 0;
    head[34] = 16, head[35] = 0;
    memcpy(head + 36, "data", 4);
    put32(head + 40, (uint32_t)(count * 2));
    fwrite(head, 1, sizeof head, f);
    for (i = 0; i < count; ++i) {
        uint8_t s[2];
        /* The sample is made unsigned first, so that the shift of a negative value is well
           defined: -2 becomes 0xfffe and is written as fe ff. */
        s[0] = (uint8_t)((uint16_t)samples[i] & 0xff);
        s[1] = (uint8_t)((uint16_t)samples[i] >> 8);
        fwrite(s, 1, 2, f);
    }
    /* Buffered data may reach the disk only now, so a full disk can show up here first. A nonzero
       result keeps finish_call from reporting the file as written. */
    return fclose(f);
}

/* ------------------------------------------------------------------------ */
/* What arrived: the dominant frequency and the SNR, by Goertzel             */
/* ------------------------------------------------------------------------ */

/* The power of the component at `hz` in x[0..n), as the squared magnitude of that DFT term. */
static double goertzel(const int16_t *x, size_t n, double hz, double rate) {
    /* The Goertzel recurrence finds one frequency's power with one multiplication per sample, and
       hz need not fall on a whole DFT bin. A sine of amplitude A at hz gives about (A*n/2)^2: with
       A 10000 and n 1600 that is 6.4e13. analyse relies on this scale when it turns the result
       into a power. */
    double w = 2.0 * PHONE_PI * hz / rate;
    double c = 2.0 * cos(w), s0, s1 = 0, s2 = 0;
    size_t i;
    for (i = 0; i < n; ++i) {
        s0 = x[i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
}

/* valid is 0 when no block was loud enough or the audio was too short, and the other members are
   then 0 as well. Frequency, SNR and level are medians taken separately, so the three may come
   from different blocks. */
typedef struct analysis {
    int valid;
    double hz;     /* dominant frequency */
    double snr_db; /* that tone against everything else */
    double level_dbfs;
    size_t blocks;
} analysis;

/* Subtracting and casting to int would make differences below 1 look equal, hence the comparisons. */
static int compare_doubles(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

/*
 * Cuts the audio (from `start`) into blocks of a fifth of a second, finds in
 * each the strongest frequency (a 10 Hz scan, then refined to 0.25 Hz), and
 * takes the sinusoid's power against the block's remaining power. Blocks far
 * below full scale (silence before the far end starts) are skipped; the result
 * is the median over the blocks, so a block hit by a lost packet does not
 * decide it.
 */
static analysis analyse(const int16_t *x, size_t count, size_t start, uint32_t rate) {
    analysis r;
    size_t n = rate / 5, b, nblocks = 0, i;
    double hz_list[32], snr_list[32], level_list[32];
    /* The scan stays 50 Hz below half the sample rate, where a tone and its alias come close
       together. At 8000 Hz it ends at 3950, at 48000 Hz the cap of 8000 applies and bounds the
       time spent. */
    double top = rate / 2.0 - 50.0;
    memset(&r, 0, sizeof r);
    if (top > 8000) top = 8000;
    if (n == 0 || count < start + n) return r;
    /* At most 32 blocks that hold sound are measured, about 6.4 s of audio, which also bounds the
       three lists. Silent blocks are skipped without using up a place. At 8000 Hz a block is 1600
       samples. */
    for (b = start; b + n <= count && nblocks < 32; b += n) {
        const int16_t *block = x + b;
        double total = 0, best = 0, best_hz = 0, f, signal, noise;
        for (i = 0; i < n; ++i) total += (double)block[i] * block[i];
        total /= (double)n;
        if (total < 10.0 * 10.0) continue; /* below -70 dBFS: nothing there */
        /* A coarse scan over a quarter of the block (20 Hz wide bins), then a fine one over all of it. */
        for (f = 50; f <= top; f += 10) {
            /* A quarter block at 8000 Hz is 400 samples, which gives the 20 Hz bins. The scan
               steps by half a bin, so a tone between two steps still shows clearly, at a quarter
               of the cost of scanning the full block. */
            double p = goertzel(block, n / 4, f, rate);
            if (p > best) best = p, best_hz = f;
        }
        /* Started again because the power grows with the square of the length: values from the
           quarter block and from the full one cannot be compared. */
        best = 0;
        for (f = best_hz - 20; f <= best_hz + 20; f += 0.25) {
            double p = goertzel(block, n, f, rate);
            if (p > best) best = p, best_hz = f;
        }
        /* Turns the squared DFT magnitude into the mean square of the sine. For amplitude 10000
           and n 1600 it is 2 * 6.4e13 / 2.56e6 = 5e7, which is A^2/2 and so can be subtracted from
           total, also a mean square. */
        signal = 2.0 * best / ((double)n * (double)n);
        noise = total - signal;
        /* Rounding can leave a pure tone with no noise or slightly less than none, and the
           logarithm below needs a positive number. The floor limits the reported SNR to about 90
           dB. */
        if (noise < total * 1e-9) noise = total * 1e-9;
        hz_list[nblocks] = best_hz;
        snr_list[nblocks] = 10.0 * log10(signal / noise);
        /* Measured against the square of full scale, so a full-scale sine reads about -3 dBFS. The
           phone's own tone of amplitude 10000 reads about -13.3. */
        level_list[nblocks] = 10.0 * log10(total / (32768.0 * 32768.0));
        ++nblocks;
    }
    if (nblocks == 0) return r;
    qsort(hz_list, nblocks, sizeof(double), compare_doubles);
    qsort(snr_list, nblocks, sizeof(double), compare_doubles);
    qsort(level_list, nblocks, sizeof(double), compare_doubles);
    r.valid = 1;
    /* The lists are sorted, so the middle entry is the median. With an even count the upper of the
       two middle values is taken: entry 2 of 4. */
    r.hz = hz_list[nblocks / 2];
    r.snr_db = snr_list[nblocks / 2];
    r.level_dbfs = level_list[nblocks / 2];
    r.blocks = nblocks;
    return r;
}

/* ------------------------------------------------------------------------ */
/* The phone                                                                 */
/* ------------------------------------------------------------------------ */

typedef struct lookup {
    /* account, record and name are copied out of the event because the answer is given later, in
       answer_lookups, after the callback has returned. The stack gets all three back with the
       answer. */
    BrenvoHandle account;
    uint32_t record;
    char name[256];
} lookup;

/* The state of one call, used for the phone's main call and for the consultation call alike. A
   call starts from all zeros, but 0 is a valid descriptor, so fd and rtcp_fd must be set to -1
   after the memset or close_media_sockets would close an unrelated file. */
typedef struct phone_call {
    /* Set while the slot is taken. A call that has ended stays live until the loop has released
       its media and printed its summary; only then can the slot hold another. */
    int live;
    int outgoing;
    BrenvoHandle call;
    /* BRENVO_HANDLE_NONE until acquire_media gets it, and again after release_media. The audio
       code tests this member rather than the call's state, and relies on a zeroed struct meaning
       no media. */
    BrenvoHandle media;
    int fd;      /* RTP, and RTCP when multiplexed */
    int rtcp_fd; /* RTCP on the port above */
    /* The RTP port reserved from the stack, 0 for none. close_media_sockets gives it back and
       zeroes it, so it is not released twice. */
    uint32_t port;
    char media_address[BRENVO_ADDRESS_BYTES];
    int nat_waiting;       /* named to the stack for a mapping and a relay; the call waits for both */
    int nat_mapped, nat_relayed;
    char relayed[BRENVO_ADDRESS_BYTES];
    int place_pending;     /* an outgoing call waiting for its media socket's relay */
    int answer_pending;    /* an answer waiting the same way */
    uint64_t blocked;      /* datagrams --block-direct kept from the far end's address */
    int have_path;         /* the ICE pair the call selected, kept while its media answers */
    uint32_t path_local_kind, path_remote_kind;
    char path_local[BRENVO_ADDRESS_BYTES], path_remote[BRENVO_ADDRESS_BYTES];
    char peer[256];
    uint64_t started_at;
    uint64_t answer_at;    /* when to answer an incoming call; 0 none */
    uint64_t confirmed_at; /* 0 until the call is up */
    int confirmed;
    /* Set by the event and acted on later by the loop, so that the media can still be sampled and
       its goodbye sent before the sockets close. */
    int ended;
    int media_started;
    uint32_t end_reason;
    uint32_t status_code;
    uint32_t cause_sip;
    char cause_text[96];
    /* One mark per scheduled action. call_actions sets it before making the library call, so an
       action that fails is reported once instead of being tried again at every turn. */
    int held, resumed, dtmf_sent, transferred, hung_up, consulted, codecs_changed;
    /* Audio. */
    uint64_t next_frame_at;
    /* Samples per frame; 0 makes acquire_media read the format again. A media event zeroes it,
       since a new codec may come with another frame length. */
    uint64_t frame_samples;
    uint32_t frame_ms;
    /* The rate of the first frame format, kept for the recording and its analysis even when a
       later format differs. */
    uint32_t rate;
    /* Carried from frame to frame so that the tone has no jump at the frame borders, which would
       show up as noise in the far end's measurement. */
    double phase;
    size_t play_position;
    /* The played-out audio of the call, concealed and silent frames included, so that positions in
       it stand for time. It is grown by run_audio, owned by this struct and freed when the call is
       finished. */
    int16_t *rx;
    size_t rx_len, rx_cap;
    /* Index in rx of the first sample that came from a decoded packet; meaningful only when
       any_decoded is set. */
    size_t first_decoded;
    int any_decoded;
    uint64_t frames_decoded, frames_concealed, frames_silent;
    /* What the call settled on, kept while its media runs. */
    int have_info, have_stats, have_encryption;
    brenvo_media_info_t info;
    brenvo_stream_stats_t stats;
    brenvo_stream_encryption_t encryption;
    uint32_t secured_suite;
    uint32_t secured_exchange;
    int authenticated;
    char digits_received[64];
    uint64_t outcomes[8]; /* what brenvo_media_receive made of each datagram */
    int transfer_asked;   /* the far end asked this end to call someone else */
    char transfer_target[256];
    int transfer_done;
    uint32_t transfer_status;
    uint64_t sampled_at;
} phone_call;

#define PHONE_MAX_STREAMS 8
#define PHONE_MAX_WANTED 4

/* A TCP connection (TLS over it when `protocol` says so), opened at the stack's request or accepted. */
typedef struct stream_conn {
    /* A slot passes through connecting, then handshaking for TLS, then bound. Bytes the stack
       writes earlier wait in out. Whether a slot is taken is read from fd alone, since a closed
       slot keeps its other values until stream_slot clears them. */
    int fd;            /* -1 for a free slot */
    uint32_t protocol; /* BRENVO_TRANSPORT_TCP or BRENVO_TRANSPORT_TLS */
    uint32_t transport; /* the number it has, or will have, with the stack */
    int connecting;    /* the TCP connect has not finished */
    int handshaking;   /* the TLS handshake has not finished */
    /* Set once the stack has accepted the transport number. It decides in stream_end how the end
       is reported, and received bytes are handed over only while it is set. */
    int bound;         /* the stack knows it */
    int accepted;      /* the far end opened it */
    int failed;        /* the stack reported it failed: close it */
    int wants_write;   /* TLS waits for the socket to take more before it goes on */
    char local[BRENVO_ADDRESS_BYTES];
    char remote[BRENVO_ADDRESS_BYTES];
    char host[BRENVO_ADDRESS_BYTES]; /* the name or address a TLS server's certificate must carry */
    uint8_t *out;      /* what the socket has not taken yet */
    size_t out_len, out_cap;
#ifdef PHONE_TLS
    SSL *tls;
#endif
} stream_conn;

/* A connection the stack asked for, to open at the next turn of the loop. */
typedef struct wanted_stream {
    uint32_t protocol;
    char destination[BRENVO_ADDRESS_BYTES];
} wanted_stream;

/* The whole program state, one object that main owns and that the stack gets as the callback's
   user data. Events mostly leave notes in it, such as flags, queues and copies, and run acts on
   them at its next turn, outside the callback. */
typedef struct phone {
    options opt;
    BrenvoHandle stack;
    BrenvoHandle account;
    int sip_fd;
    int listen_fd; /* TCP on the SIP port, with --transport tcp or tls */
    char sip_address[BRENVO_ADDRESS_BYTES];
    stream_conn streams[PHONE_MAX_STREAMS];
    /* The last number given out. Each connection gets a fresh one and none is used twice, so a
       late write or failure that names a closed connection cannot hit the one that took over its
       slot. */
    uint32_t next_transport;
    wanted_stream wanted[PHONE_MAX_WANTED];
    int wanted_count;
    int flow_up;             /* a connection this phone opened for the stack is bound */
    /* run reads it before the call is placed: a caller without a registrar whose connection failed
       leaves with this text as the reason. */
    char flow_failure[300];  /* why the last one it opened never came up */
#ifdef PHONE_TLS
    SSL_CTX *tls_client;
    SSL_CTX *tls_server;
#endif
    char aor[256];
    uint32_t registration;
    uint32_t registration_status;
    int registration_failed;
    int registered_once;
    lookup lookups[PHONE_MAX_LOOKUPS];
    int lookup_count;
    phone_call call;
    phone_call consult; /* the consultation call --consult places while `call` stays up */
    unsigned calls_taken;
    unsigned calls_done;
    wav play;
    /* The first call result that was not 0. Later calls do not overwrite it, so a run of several
       calls fails if one of them failed. */
    int exit_code;
    int last_call_exit;
    uint64_t deadline;
    /* When the stack wants to be polled next, on the clock of now_ms. poll_now overrides it
       whenever something was handed to the stack or came out of it, since that may have created
       work no deadline announces. */
    uint64_t next_poll_at;
    int poll_now;
    int announced;
    int leaving;         /* the call is over and the phone leaves once the consultation call is too */
    uint64_t leaving_at;
    int presence_started;      /* --watch, --publish and --message were set going */
    BrenvoHandle watching;     /* the --watch subscription */
    unsigned presence_seen;    /* notifications of the watched presentity */
    unsigned publications;     /* publications the server took */
    uint64_t published_at;     /* when the first was taken */
    int republished;
    uint32_t message_status;   /* the final status of the --message, 0 until it came */
} phone;

/* The handler does nothing but set this flag, which is what C allows in a signal handler. The
   signal also ends a waiting poll early, so run sees the flag at the start of its next turn. */
static volatile sig_atomic_t interrupted;
static void on_signal(int sig) {
    (void)sig;
    interrupted = 1;
}

/* This and the similar functions below map a number to a word for the output. A number they do not
   know still gives a printable word, so the result can go straight into a format string. */
static const char *end_reason_name(uint32_t reason) {
    switch (reason) {
    case BRENVO_CALL_END_REASON_LOCAL_HANGUP: return "local hangup";
    case BRENVO_CALL_END_REASON_REMOTE_HANGUP: return "remote hangup";
    case BRENVO_CALL_END_REASON_REFUSED: return "refused";
    case BRENVO_CALL_END_REASON_CANCELLED: return "cancelled";
    case BRENVO_CALL_END_REASON_UNREACHABLE: return "unreachable";
    case BRENVO_CALL_END_REASON_FORK_LOST: return "fork lost";
    case BRENVO_CALL_END_REASON_ABANDONED: return "abandoned";
    case BRENVO_CALL_END_REASON_EXPIRED: return "expired";
    default: return "none";
    }
}

static const char *key_exchange_name(uint32_t k) {
    switch (k) {
    case BRENVO_KEY_EXCHANGE_SDES: return "SDES";
    case BRENVO_KEY_EXCHANGE_DTLS_SRTP: return "DTLS-SRTP";
    default: return "none";
    }
}

static const char *suite_name(uint32_t s) {
    switch (s) {
    case BRENVO_SRTP_SUITE_AES_CM_128_HMAC_SHA1_80: return "AES_CM_128_HMAC_SHA1_80";
    case BRENVO_SRTP_SUITE_AES_CM_128_HMAC_SHA1_32: return "AES_CM_128_HMAC_SHA1_32";
    case BRENVO_SRTP_SUITE_F8_128_HMAC_SHA1_80: return "F8_128_HMAC_SHA1_80";
    case BRENVO_SRTP_SUITE_AES_256_CM_HMAC_SHA1_80: return "AES_256_CM_HMAC_SHA1_80";
    case BRENVO_SRTP_SUITE_AES_256_CM_HMAC_SHA1_32: return "AES_256_CM_HMAC_SHA1_32";
    case BRENVO_SRTP_SUITE_AEAD_AES_128_GCM: return "AEAD_AES_128_GCM";
    case BRENVO_SRTP_SUITE_AEAD_AES_256_GCM: return "AEAD_AES_256_GCM";
    default: return "none";
    }
}

static const char *registration_name(uint32_t s) {
    switch (s) {
    case BRENVO_REGISTRATION_STATE_IDLE: return "idle";
    case BRENVO_REGISTRATION_STATE_REGISTERING: return "registering";
    case BRENVO_REGISTRATION_STATE_REGISTERED: return "registered";
    case BRENVO_REGISTRATION_STATE_REFRESHING: return "refreshing";
    case BRENVO_REGISTRATION_STATE_RETRYING: return "retrying";
    case BRENVO_REGISTRATION_STATE_UNREGISTERED: return "unregistered";
    case BRENVO_REGISTRATION_STATE_FAILED: return "failed";
    case BRENVO_REGISTRATION_STATE_UNVERIFIED: return "unverified";
    case BRENVO_REGISTRATION_STATE_RESTORED: return "restored";
    case BRENVO_REGISTRATION_STATE_NOT_REGISTERING: return "not registering";
    default: return "none";
    }
}

static const char *subscription_name(uint32_t s) {
    switch (s) {
    case BRENVO_SUBSCRIPTION_STATE_REQUESTING: return "requesting";
    case BRENVO_SUBSCRIPTION_STATE_PENDING: return "pending";
    case BRENVO_SUBSCRIPTION_STATE_ACTIVE: return "active";
    case BRENVO_SUBSCRIPTION_STATE_RETRYING: return "retrying";
    case BRENVO_SUBSCRIPTION_STATE_ENDED: return "ended";
    default: return "?";
    }
}

static const char *publication_name(uint32_t s) {
    switch (s) {
    case BRENVO_PUBLICATION_STATE_CHALLENGED: return "challenged";
    case BRENVO_PUBLICATION_STATE_PUBLISHED: return "published";
    case BRENVO_PUBLICATION_STATE_REMOVED: return "removed";
    case BRENVO_PUBLICATION_STATE_EXPIRED: return "expired";
    case BRENVO_PUBLICATION_STATE_FAILED: return "failed";
    default: return "?";
    }
}

static const char *activity_name(uint32_t a) {
    switch (a) {
    case BRENVO_ACTIVITY_NONE: return "none";
    case BRENVO_ACTIVITY_AWAY: return "away";
    case BRENVO_ACTIVITY_BUSY: return "busy";
    case BRENVO_ACTIVITY_ON_THE_PHONE: return "on-the-phone";
    case BRENVO_ACTIVITY_MEETING: return "meeting";
    case BRENVO_ACTIVITY_VACATION: return "vacation";
    case BRENVO_ACTIVITY_OTHER: return "other";
    default: return "?";
    }
}

/* Guards the printing code against a missing or empty name. */
static const char *codec_name(uint32_t codec) {
    const char *name = brenvo_codec_name(codec);
    return name != NULL && name[0] != '\0' ? name : "none";
}

static const char *candidate_kind_name(uint32_t kind) {
    switch (kind) {
    case BRENVO_CANDIDATE_KIND_HOST: return "host";
    case BRENVO_CANDIDATE_KIND_SERVER_REFLEXIVE: return "server reflexive";
    case BRENVO_CANDIDATE_KIND_PEER_REFLEXIVE: return "peer reflexive";
    case BRENVO_CANDIDATE_KIND_RELAYED: return "relayed";
    default: return "none";
    }
}

/* The pair the call's ICE agent selected, when it has one. */
static void sample_path(phone_call *c) {
    size_t count = 0, i;
    /* On an error the path sampled before stays as it is. That is why the summary can still show a
       path after the media has stopped answering. */
    if (brenvo_media_path_candidate_count(c->media, &count) != BRENVO_STATUS_OK) return;
    for (i = 0; i < count; ++i) {
        brenvo_path_candidate_t pc;
        char local[BRENVO_ADDRESS_BYTES], remote[BRENVO_ADDRESS_BYTES];
        memset(&pc, 0, sizeof pc);
        pc.size = sizeof pc;
        /* The library writes the two addresses into these buffers and their lengths into the
           struct. They are overwritten in the next round, so a selected pair is copied into the
           call at once. */
        pc.local = local;
        pc.local_capacity = sizeof local;
        pc.remote = remote;
        pc.remote_capacity = sizeof remote;
        if (brenvo_media_path_candidate_at(c->media, i, &pc) != BRENVO_STATUS_OK) continue;
        if (pc.kind != BRENVO_PATH_KIND_PAIR || pc.outcome != BRENVO_PATH_OUTCOME_SELECTED) continue;
        c->have_path = 1;
        c->path_local_kind = pc.local_kind;
        c->path_remote_kind = pc.remote_kind;
        copy_text(c->path_local, sizeof c->path_local, local, pc.local_len);
        copy_text(c->path_remote, sizeof c->path_remote, remote, pc.remote_len);
    }
}

/* Keeps what the call's media settled on and its statistics, while the media still answers. */
static void sample_media(phone_call *c, uint64_t now) {
    brenvo_media_info_t info;
    brenvo_stream_stats_t stats;
    brenvo_stream_encryption_t enc;
    if (c->media == BRENVO_HANDLE_NONE) return;
    memset(&info, 0, sizeof info);
    info.size = sizeof info;
    /* Each answer goes into the call only when the library gave one, so a failed query leaves the
       last good sample in place. finish_call prints those samples long after the media handle is
       gone. */
    if (brenvo_media_info(c->media, &info) == BRENVO_STATUS_OK) c->info = info, c->have_info = 1;
    memset(&stats, 0, sizeof stats);
    stats.size = sizeof stats;
    if (brenvo_media_statistics(c->media, now, &stats) == BRENVO_STATUS_OK) c->stats = stats, c->have_stats = 1;
    memset(&enc, 0, sizeof enc);
    enc.size = sizeof enc;
    /* Index 0, the first stream, is what this phone judges the protection by; its calls carry
       audio alone. */
    if (brenvo_media_encryption_at(c->media, 0, &enc) == BRENVO_STATUS_OK) {
        c->encryption = enc, c->have_encryption = 1;
    }
    sample_path(c);
}

/* Takes a last sample before letting go, because the handle cannot be asked afterwards. With no
   media it does nothing, so the paths that notice the end of a call may each run it. */
static void release_media(phone_call *c, uint64_t now) {
    if (c->media == BRENVO_HANDLE_NONE) return;
    sample_media(c, now);
    (void)brenvo_media_release(c->media);
    c->media = BRENVO_HANDLE_NONE;
}

/* The connection and media lines of a session description, for the trace. */
static void say_media_lines(const char *whose, const uint8_t *sdp, size_t len) {
    size_t at = 0;
    /* Steps from line to line. Runs of CR and LF are skipped together, so both line endings work
       and empty lines vanish. A NULL description prints nothing. */
    while (sdp != NULL && at < len) {
        size_t end = at;
        char line[160];
        while (end < len && sdp[end] != '\r' && sdp[end] != '\n') ++end;
        if (end - at > 2 && (sdp[at] == 'c' || sdp[at] == 'm') && sdp[at + 1] == '=') {
            copy_text(line, sizeof line, sdp + at, end - at);
            say("  %s: %s", whose, line);
        }
        while (end < len && (sdp[end] == '\r' || sdp[end] == '\n')) ++end;
        at = end;
    }
}

static void on_call_event(phone *p, phone_call *c, const brenvo_event_t *e);

static void on_event(const brenvo_event_t *e, void *user_data) {
    phone *p = (phone *)user_data;
    /* Sorts events by call handle. What does not carry the consultation's handle, events that
       belong to no call included, goes to the main call's handler, so the stack-wide cases need
       handling there just once. The leg prefix is reset before returning, or later lines would be
       marked wrongly. */
    if (p->consult.live && p->consult.call != BRENVO_HANDLE_NONE && e->call == p->consult.call) {
        leg = "consultation: ";
        on_call_event(p, &p->consult, e);
        leg = "";
        return;
    }
    on_call_event(p, &p->call, e);
}

/* Adopts the incoming call `e` names, which replaces the phone's call (RFC 3891): it is answered at once from
 * new media sockets, and what is heard from here on is the new far end's. */
static void take_replacement(phone *p, phone_call *c, const brenvo_event_t *e, const char *from, uint64_t now);

/* Whether the event's request carries a Replaces header. */
static int replaces_a_call(const brenvo_event_t *e) {
    size_t count = 0;
    if (e->message == NULL || e->message_len == 0) return 0;
    /* The 8 is the length of the header's name. The header count is trusted only when the query
       itself succeeded; otherwise the call is treated as an ordinary one. */
    return brenvo_message_header_count(e->message, e->message_len, "Replaces", 8, &count) == BRENVO_STATUS_OK &&
           count > 0;
}

static void on_call_event(phone *p, phone_call *c, const brenvo_event_t *e) {
    /* Events also arrive for calls this phone refused, left behind on a transfer or had replaced.
       Their handle differs from c->call, so their ending does not end the current call. */
    int ours = c->live && e->call == c->call && c->call != BRENVO_HANDLE_NONE;
    const brenvo_call_event_t *ce = &e->payload.call;
    const brenvo_media_event_t *me = &e->payload.media;
    uint64_t now = now_ms();
    p->poll_now = 1; /* what an event leads to may have left work for the stack */
    switch (e->kind) {
    case BRENVO_EVENT_KIND_STARTED:
        say("stack started on %s", p->sip_address);
        break;
    case BRENVO_EVENT_KIND_REGISTRATION_CHANGED: {
        const brenvo_registration_event_t *r = &e->payload.registration;
        p->registration = r->state;
        p->registration_status = r->status_code;
        if (r->state == BRENVO_REGISTRATION_STATE_REGISTERED) {
            /* Stays set when a later refresh fails: run needs to know that a registration once
               succeeded before it calls or announces itself, while registration follows the
               present state. */
            p->registered_once = 1;
            say("registered as %s (expires in %u s)", p->aor, (unsigned)(r->expires_ms / 1000));
        } else {
            say("registration %s (status %u, failure %u)", registration_name(r->state), (unsigned)r->status_code,
                (unsigned)r->failure);
        }
        /* run leaves with EXIT_REGISTRATION on this flag. Retrying is a different state and does
           not set it, so the stack may go on trying until the timeout. */
        if (r->state == BRENVO_REGISTRATION_STATE_FAILED) p->registration_failed = 1;
        break;
    }
    case BRENVO_EVENT_KIND_INCOMING_CALL: {
        char from[160];
        copy_text(from, sizeof from, ce->from_uri, ce->from_uri_len);
        /* The stack takes an INVITE with Replaces only when it names one of its own dialogs (RFC 3891
         * section 3), and this phone has one call: a Replaces that reaches it is for that call. */
        if (c->live && !c->ended && replaces_a_call(e)) {
            take_replacement(p, c, e, from, now);
            break;
        }
        /* One call at a time, and none for a phone started to place a call. calls_taken includes
           the calls refused by --reject, so --calls 1 --reject 486 answers a second caller as busy
           too. */
        if (c->live || p->opt.call != NULL || p->calls_taken >= p->opt.calls) {
            say("incoming call from %s while busy: refusing it 486", from);
            (void)brenvo_call_reject(p->stack, e->call, 486, now);
            break;
        }
        /* The slot is not live here, so finish_call has already freed the recording and closed the
           sockets; the memset loses nothing. */
        memset(c, 0, sizeof *c);
        c->live = 1;
        c->call = e->call;
        c->fd = c->rtcp_fd = -1;
        c->started_at = now;
        snprintf(c->peer, sizeof c->peer, "%s", from);
        ++p->calls_taken;
        say("incoming call from %s", from);
        if (p->opt.reject != 0) {
            if (!failed("brenvo_call_reject", brenvo_call_reject(p->stack, e->call, p->opt.reject, now))) {
                say("refused it with %u", p->opt.reject);
            }
        } else {
            if (!failed("brenvo_call_ring", brenvo_call_ring(p->stack, e->call, NULL, 0, now))) say("ringing");
            /* --answer-after 1.5 sets this 1500 ms ahead. The answer itself is given by
               call_actions, not from inside this callback. */
            c->answer_at = now + (uint64_t)(p->opt.answer_after_s * 1000.0);
            /* 0 means that no answer is due, so a time that happens to be 0 is moved to 1. */
            if (c->answer_at == 0) c->answer_at = 1;
        }
        break;
    }
    case BRENVO_EVENT_KIND_CALL_PROGRESS:
        if (ours) say("call progress: %u", (unsigned)ce->status_code);
        break;
    case BRENVO_EVENT_KIND_CALL_CONFIRMED:
        if (ours) {
            c->confirmed = 1;
            /* The zero point of --hold-at, --dtmf-at, --duration and the other times counted from
               the answer. */
            c->confirmed_at = now;
            say("call confirmed%s", c->outgoing ? " (answered)" : "");
            if (p->opt.trace) {
                say_media_lines("this end offers", ce->local_sdp, ce->local_sdp_len);
                say_media_lines("the far end", ce->remote_sdp, ce->remote_sdp_len);
            }
        }
        break;
    case BRENVO_EVENT_KIND_SESSION_CHANGED:
        if (ours) say("session changed: held here %u, held there %u", (unsigned)ce->held_here, (unsigned)ce->held_there);
        break;
    case BRENVO_EVENT_KIND_CALL_ENDED:
        if (ours) {
            /* Only noted here. run sees it, releases the media, sends what is left to send and
               then prints the summary, all of which call the stack again. */
            c->ended = 1;
            c->end_reason = ce->end_reason;
            c->status_code = ce->status_code;
            c->cause_sip = ce->cause_sip;
            copy_text(c->cause_text, sizeof c->cause_text, ce->cause_text, ce->cause_text_len);
            say("call ended: %s, status %u%s%s", end_reason_name(ce->end_reason), (unsigned)ce->status_code,
                c->cause_text[0] ? ", " : "", c->cause_text);
        }
        break;
    case BRENVO_EVENT_KIND_MEDIA_STARTED:
    case BRENVO_EVENT_KIND_MEDIA_CHANGED:
        if (ours) {
            c->media_started = 1;
            say("media %s: %s, direction %u, keys %s", e->kind == BRENVO_EVENT_KIND_MEDIA_STARTED ? "started" : "changed",
                codec_name(me->codec), (unsigned)me->direction, key_exchange_name(me->key_exchange));
            c->frame_samples = 0; /* read the frame again: the codec may have changed */
        }
        break;
    case BRENVO_EVENT_KIND_MEDIA_SECURED:
        if (ours) {
            c->secured_suite = me->suite;
            c->secured_exchange = me->key_exchange;
            c->authenticated = me->authenticated != 0;
            say("media secured: %s by %s%s", suite_name(me->suite), key_exchange_name(me->key_exchange),
                me->authenticated ? ", far end's certificate matched" : "");
        }
        break;
    case BRENVO_EVENT_KIND_MEDIA_FAILED: {
        char why[160];
        copy_text(why, sizeof why, me->reason, me->reason_len);
        say("media failed: fault %u: %s", (unsigned)me->fault, why);
        break;
    }
    case BRENVO_EVENT_KIND_MEDIA_STALLED:
        say("media stalled: silent for %u ms", (unsigned)me->silent_for_ms);
        break;
    case BRENVO_EVENT_KIND_MEDIA_RESUMED:
        say("media resumed");
        break;
    case BRENVO_EVENT_KIND_DIGIT_RECEIVED:
    case BRENVO_EVENT_KIND_IN_BAND_DIGIT:
        if (ours && me->digit != 0) {
            size_t n = strlen(c->digits_received);
            /* Keeps one byte for the terminator, so 63 digits are stored. Later ones are still
               printed below but do not reach the summary. */
            if (n + 1 < sizeof c->digits_received) {
                c->digits_received[n] = (char)me->digit;
                c->digits_received[n + 1] = '\0';
            }
        }
        say("digit received: %c (%s)", me->digit ? (char)me->digit : '?',
            e->kind == BRENVO_EVENT_KIND_IN_BAND_DIGIT ? "in band"
            : me->source == BRENVO_DIGIT_SOURCE_INFO   ? "INFO"
                                                       : "event");
        break;
    case BRENVO_EVENT_KIND_TRANSFER_REQUESTED:
    case BRENVO_EVENT_KIND_TRANSFER_PROGRESS:
    case BRENVO_EVENT_KIND_TRANSFER_DONE: {
        char target[256];
        copy_text(target, sizeof target, e->payload.transfer.target, e->payload.transfer.target_len);
        say("%s: status %u%s%s%s", brenvo_event_kind_name(e->kind), (unsigned)e->payload.transfer.status_code,
            target[0] ? ", target " : "", target, e->payload.transfer.attended ? " (attended)" : "");
        if (ours && e->kind == BRENVO_EVENT_KIND_TRANSFER_REQUESTED) {
            /* Left for call_actions, because following the transfer opens sockets and places a
               call, which is not done from within the callback. */
            c->transfer_asked = 1;
            snprintf(c->transfer_target, sizeof c->transfer_target, "%s", target);
        }
        if (ours && e->kind == BRENVO_EVENT_KIND_TRANSFER_DONE) {
            c->transfer_done = 1;
            c->transfer_status = e->payload.transfer.status_code;
        }
        break;
    }
    case BRENVO_EVENT_KIND_TRANSPORT_WANTED: {
        const brenvo_transport_wanted_event_t *w = &e->payload.transport_wanted;
        char to[BRENVO_ADDRESS_BYTES];
        copy_text(to, sizeof to, w->destination, w->destination_len);
        say("transport wanted: %s to %s", w->protocol == BRENVO_TRANSPORT_TLS ? "TLS" : "TCP", to);
        /* Opened after the poll by open_wanted_streams, since a connection that fails at once
           reports back to the stack, and the stack is in the middle of this callback. The
           destination is copied for the same delay. */
        if (p->wanted_count < PHONE_MAX_WANTED) {
            wanted_stream *ws = &p->wanted[p->wanted_count++];
            ws->protocol = w->protocol;
            snprintf(ws->destination, sizeof ws->destination, "%s", to);
        }
        break;
    }
    case BRENVO_EVENT_KIND_TRANSPORT_FAILED: {
        const brenvo_transport_failed_event_t *f = &e->payload.transport_failed;
        char detail[256];
        int i;
        copy_text(detail, sizeof detail, f->detail, f->detail_len);
        say("transport %u failed: error %u%s%s", (unsigned)f->transport, (unsigned)f->error, detail[0] ? ", " : "",
            detail);
        /* The stack is done with it; a connection still open is closed without telling it again. */
        for (i = 0; i < PHONE_MAX_STREAMS; ++i) {
            if (p->streams[i].fd >= 0 && p->streams[i].transport == f->transport) {
                p->streams[i].bound = 0;
                p->streams[i].failed = 1;
            }
        }
        break;
    }
    case BRENVO_EVENT_KIND_NAT_MAPPING: {
        const brenvo_nat_event_t *n = &e->payload.nat;
        char local[BRENVO_ADDRESS_BYTES], mapped[BRENVO_ADDRESS_BYTES];
        copy_text(local, sizeof local, n->local, n->local_len);
        copy_text(mapped, sizeof mapped, n->mapped, n->mapped_len);
        say("nat mapping of %s: %s", local, mapped[0] ? mapped : "no answer");
        /* The media socket is recognised by its address text. A mapping of the signalling socket
           does not count. An empty mapping counts as an answer as well, so a silent server does
           not hold the call forever. */
        if (!n->signalling && c->nat_waiting && strcmp(local, c->media_address) == 0) c->nat_mapped = 1;
        break;
    }
    case BRENVO_EVENT_KIND_NAT_RELAY: {
        const brenvo_nat_relay_event_t *r = &e->payload.relay;
        char local[BRENVO_ADDRESS_BYTES], reason[160];
        copy_text(local, sizeof local, r->local, r->local_len);
        copy_text(reason, sizeof reason, r->reason, r->reason_len);
        if (c->nat_waiting && strcmp(local, c->media_address) == 0) {
            /* Set for a refusal as for a success: what the call waits for is the decision, and
               without a relay it goes ahead on its own address. */
            c->nat_relayed = 1;
            copy_text(c->relayed, sizeof c->relayed, r->relayed, r->relayed_len);
        }
        if (r->outcome == BRENVO_NAT_RELAY_ALLOCATED) {
            char relayed[BRENVO_ADDRESS_BYTES];
            copy_text(relayed, sizeof relayed, r->relayed, r->relayed_len);
            say("relay for %s allocated: %s", local, relayed);
        } else {
            say("no relay for %s: %u %s", local, (unsigned)r->code, reason);
        }
        break;
    }
    case BRENVO_EVENT_KIND_LOOKUP_WANTED:
        /* Queued because resolving may take long and the answer is a call into the stack;
           answer_lookups does both once the poll has returned. */
        if (p->lookup_count < PHONE_MAX_LOOKUPS) {
            lookup *l = &p->lookups[p->lookup_count++];
            l->account = e->account;
            l->record = e->payload.locate.record;
            copy_text(l->name, sizeof l->name, e->payload.locate.name, e->payload.locate.name_len);
            say("lookup wanted: %s (record type %u)", l->name, (unsigned)l->record);
        }
        break;
    case BRENVO_EVENT_KIND_LOCATED: {
        char targets[256];
        copy_text(targets, sizeof targets, e->payload.locate.targets, e->payload.locate.targets_len);
        say("server located: %s", targets);
        break;
    }
    case BRENVO_EVENT_KIND_LOCATE_FAILED:
        say("server not located (failure %u)", (unsigned)e->payload.locate.failure);
        break;
    case BRENVO_EVENT_KIND_SUBSCRIPTION_CHANGED: {
        const brenvo_subscription_event_t *se = &e->payload.subscription;
        say("subscription %s (reason %u, status %u)", subscription_name(se->state), (unsigned)se->reason,
            (unsigned)se->status_code);
        break;
    }
    case BRENVO_EVENT_KIND_PRESENCE_CHANGED: {
        const brenvo_presence_event_t *pe = &e->payload.presence;
        if (pe->kind == BRENVO_PRESENCE_KIND_WATCHED) {
            char entity[256], note[256];
            copy_text(entity, sizeof entity, pe->entity, pe->entity_len);
            copy_text(note, sizeof note, pe->note, pe->note_len);
            /* Counts towards presence_summary, which asks for at least one notification of the
               presentity given by --watch. Notifications of other subscriptions are printed but
               not counted. */
            if (pe->subscription == p->watching) ++p->presence_seen;
            say("presence of %s: %s, activity %s, note \"%s\"", entity,
                pe->basic == BRENVO_BASIC_OPEN     ? "open"
                : pe->basic == BRENVO_BASIC_CLOSED ? "closed"
                                                   : "unknown",
                activity_name(pe->activity), note);
        } else {
            if (pe->publication_state == BRENVO_PUBLICATION_STATE_PUBLISHED) {
                /* The time of the first accepted publication alone, from which --republish-at is
                   counted. Later refreshes raise the count without moving it. */
                if (p->publications++ == 0) p->published_at = now;
            }
            say("publication %s (status %u, failure %u, expires in %u s)", publication_name(pe->publication_state),
                (unsigned)pe->status_code, (unsigned)pe->failure, (unsigned)(pe->expires_ms / 1000));
        }
        break;
    }
    case BRENVO_EVENT_KIND_MESSAGE_RECEIVED: {
        const brenvo_message_event_t *m = &e->payload.message;
        char type[128], body[400];
        /* At most 399 characters are shown, so one goes to the terminator; the length printed
           beside them is that of the full body. */
        size_t i, shown = m->body_len < sizeof body - 1 ? m->body_len : sizeof body - 1;
        copy_text(type, sizeof type, m->content_type, m->content_type_len);
        /* The body on one line: what is not printable shows as a dot. */
        for (i = 0; i < shown; ++i) body[i] = m->body[i] >= 0x20 && m->body[i] < 0x7f ? (char)m->body[i] : '.';
        body[shown] = '\0';
        say("message received: type %s, %zu bytes: \"%s\"", type, m->body_len, body);
        break;
    }
    case BRENVO_EVENT_KIND_MESSAGE_SENT:
        p->message_status = e->payload.message.status_code;
        say("message sent: status %u", (unsigned)e->payload.message.status_code);
        break;
    default:
        say("event: %s", brenvo_event_kind_name(e->kind));
        break;
    }
}

/* Answers the lookups the stack asked for, with the system's resolver. */
static void answer_lookups(phone *p, uint64_t now) {
    int i;
    for (i = 0; i < p->lookup_count; ++i) {
        lookup *l = &p->lookups[i];
        char records[1024];
        /* 2 tells the stack that nothing was found and 1 that records holds addresses. It starts
           at 2, so record types this phone does not resolve take that value without a branch of
           their own. */
        uint32_t answer = 2;
        records[0] = '\0';
        if (l->record == BRENVO_DNS_RECORD_TYPE_A || l->record == BRENVO_DNS_RECORD_TYPE_AAAA) {
            struct addrinfo hints, *list = NULL, *it;
            memset(&hints, 0, sizeof hints);
            hints.ai_family = l->record == BRENVO_DNS_RECORD_TYPE_A ? AF_INET : AF_INET6;
            /* Without a socket type getaddrinfo returns an address once for each type it knows,
               which would fill records with repeats. */
            hints.ai_socktype = SOCK_DGRAM;
            /* getaddrinfo blocks, and the loop has one thread: audio and signalling wait until the
               resolver answers. */
            if (getaddrinfo(l->name, NULL, &hints, &list) == 0) {
                for (it = list; it != NULL; it = it->ai_next) {
                    char ip[INET6_ADDRSTRLEN];
                    size_t used = strlen(records);
                    if (it->ai_family == AF_INET) {
                        inet_ntop(AF_INET, &((struct sockaddr_in *)it->ai_addr)->sin_addr, ip, sizeof ip);
                    } else {
                        inet_ntop(AF_INET6, &((struct sockaddr_in6 *)it->ai_addr)->sin6_addr, ip, sizeof ip);
                    }
                    if (strstr(records, ip) != NULL) continue; /* one per address */
                    snprintf(records + used, sizeof records - used, "%s60 %s", used ? "," : "", ip);
                }
                freeaddrinfo(list);
                answer = records[0] ? 1 : 2;
            } else {
                answer = 2;
            }
        }
        /* NAPTR and SRV are not asked of getaddrinfo: "nothing" sends the stack on to A records. */
        say("lookup answered: %s -> %s", l->name, answer == 1 ? records : "nothing");
        (void)failed("brenvo_account_looked_up",
                     brenvo_account_looked_up(p->stack, l->account, l->name, strlen(l->name), l->record, answer,
                                              answer == 1 ? records : NULL, answer == 1 ? strlen(records) : 0, now));
    }
    p->lookup_count = 0;
}

/* ------------------------------------------------------------------------ */
/* Stream transports: TCP, and TLS over it                                   */
/* ------------------------------------------------------------------------ */

#ifdef PHONE_TLS
/* OpenSSL's queued errors as one line (the queue emptied). */
static void tls_errors(char *out, size_t room) {
    unsigned long e;
    size_t used = 0;
    out[0] = '\0';
    /* Emptying the queue matters beyond the text: SSL_get_error looks at it, and an old entry
       would make a later harmless result look like a failure. Entries that no longer fit are
       dropped but still removed. */
    while ((e = ERR_get_error()) != 0) {
        char one[256];
        ERR_error_string_n(e, one, sizeof one);
        if (used + strlen(one) + 3 < room) used += (size_t)snprintf(out + used, room - used, "%s%s", used ? "; " : "", one);
    }
}

/* Contexts for both directions: the client verifies every server, the server shows --tls-cert. */
static int tls_setup(phone *p) {
    /* The client context is built for each TLS run, the server one only when a certificate was
       given. Without it connections can be opened but accepted ones are turned away by
       stream_start_tls. On failure the contexts stay in p, and main frees them. */
    const options *o = &p->opt;
    char why[512];
    p->tls_client = SSL_CTX_new(TLS_client_method());
    if (p->tls_client == NULL) return -1;
    SSL_CTX_set_min_proto_version(p->tls_client, TLS1_2_VERSION);
    /* With this flag a client handshake fails when the server's chain does not verify. Which name
       the certificate must carry is set for each connection in stream_start_tls. */
    SSL_CTX_set_verify(p->tls_client, SSL_VERIFY_PEER, NULL);
    if (o->tls_ca != NULL ? SSL_CTX_load_verify_locations(p->tls_client, o->tls_ca, NULL) != 1
                          : SSL_CTX_set_default_verify_paths(p->tls_client) != 1) {
        tls_errors(why, sizeof why);
        fprintf(stderr, "brenvo_phone: cannot load the trusted certificates %s: %s\n", o->tls_ca ? o->tls_ca : "", why);
        return -1;
    }
    if (o->tls_cert == NULL) return 0;
    p->tls_server = SSL_CTX_new(TLS_server_method());
    if (p->tls_server == NULL) return -1;
    SSL_CTX_set_min_proto_version(p->tls_server, TLS1_2_VERSION);
    /* The calls build on each other: the key check compares the certificate and the key loaded
       before it, and finds a pair that does not belong together before a far end does. */
    if (SSL_CTX_use_certificate_chain_file(p->tls_server, o->tls_cert) != 1 ||
        SSL_CTX_use_PrivateKey_file(p->tls_server, o->tls_key, SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(p->tls_server) != 1) {
        tls_errors(why, sizeof why);
        fprintf(stderr, "brenvo_phone: cannot use %s with %s: %s\n", o->tls_cert, o->tls_key, why);
        return -1;
    }
    return 0;
}
#endif

/* The descriptor test is needed because a freed slot keeps its old number. NULL means that the
   connection is gone, and the caller drops what it had for it. */
static stream_conn *stream_by_transport(phone *p, uint32_t transport) {
    int i;
    for (i = 0; i < PHONE_MAX_STREAMS; ++i) {
        if (p->streams[i].fd >= 0 && p->streams[i].transport == transport) return &p->streams[i];
    }
    return NULL;
}

/* Clears a free slot and numbers it but does not mark it as taken: that happens when the caller
   stores a descriptor. Until then a second request would return the same slot. The old buffer is
   already freed by stream_free, so the memset loses no memory. */
static stream_conn *stream_slot(phone *p) {
    int i;
    for (i = 0; i < PHONE_MAX_STREAMS; ++i) {
        if (p->streams[i].fd < 0) {
            stream_conn *c = &p->streams[i];
            memset(c, 0, sizeof *c);
            c->fd = -1;
            c->transport = ++p->next_transport;
            return c;
        }
    }
    return NULL;
}

/* Releases in order: the TLS object while its socket is still open, then the socket, then the
   buffer. SSL_shutdown is left out in mid-handshake, where OpenSSL does not allow it. A slot that
   never got a descriptor is fine too, and a second call does nothing. */
static void stream_free(stream_conn *c) {
#ifdef PHONE_TLS
    if (c->tls != NULL) {
        if (!c->handshaking) (void)SSL_shutdown(c->tls);
        SSL_free(c->tls);
        c->tls = NULL;
    }
#endif
    if (c->fd >= 0) close(c->fd);
    free(c->out);
    c->out = NULL;
    c->out_len = c->out_cap = 0;
    c->fd = -1;
}

/* Closes a connection and tells the stack why: an ended connection it knew, or one that never came up. */
static void stream_end(phone *p, stream_conn *c, uint32_t error, uint32_t tls_reason, const char *detail) {
    uint64_t now = now_ms();
    say("connection %u %s %s ended%s%s", (unsigned)c->transport, c->accepted ? "from" : "to", c->remote,
        detail ? ": " : "", detail ? detail : "");
    /* Three cases: a bound connection that closed in the ordinary way, a broken one or one the
       stack is still waiting for, and an accepted one that was never bound. The last is freed
       without a word, since the stack has not heard of it. */
    if (c->bound && error == BRENVO_TRANSPORT_ERROR_CLOSED) {
        (void)failed("brenvo_stack_stream_closed", brenvo_stack_stream_closed(p->stack, c->transport, now));
    } else if (c->bound || !c->accepted) {
        /* One the stack asked for that never came up still answers its request. */
        if (!c->bound) {
            snprintf(p->flow_failure, sizeof p->flow_failure, "%s: %s", c->remote, detail ? detail : "failed");
        }
        brenvo_transport_failure_t f;
        memset(&f, 0, sizeof f);
        f.size = sizeof f;
        f.transport = c->transport;
        f.error = error;
        f.tls = tls_reason;
        f.detail = detail;
        f.detail_len = detail != NULL ? strlen(detail) : 0;
        /* The library takes a limited length of detail, so a longer text is passed with a shorter
           count and needs no copy. */
        if (f.detail_len > BRENVO_TRANSPORT_DETAIL_BYTES) f.detail_len = BRENVO_TRANSPORT_DETAIL_BYTES;
        (void)failed("brenvo_stack_transport_failed_with", brenvo_stack_transport_failed_with(p->stack, &f, now));
    }
    /* Comes last, because the remote address and the transport number of c are still used above.
       After this c->fd is -1, which is how callers see that the connection has gone. */
    stream_free(c);
    p->poll_now = 1;
}

/* Writes what waits in the connection's buffer, as far as the socket takes it; -1 when the connection broke. */
static int stream_flush(stream_conn *c) {
    /* While the connection is still being set up nothing is written: the bytes stay queued and
       stream_ready sends them once the stack has bound it. */
    while (c->out_len > 0 && !c->connecting && !c->handshaking) {
        ssize_t n;
#ifdef PHONE_TLS
        if (c->tls != NULL) {
            int w = SSL_write(c->tls, c->out, (int)c->out_len);
            if (w <= 0) {
                int e = SSL_get_error(c->tls, w);
                /* Recorded so that add_stream_fds asks for POLLOUT. A TLS write may also wait for
                   incoming data, and for that the POLLIN asked for anyway is enough. Both return
                   0, since nothing has failed. */
                c->wants_write = e == SSL_ERROR_WANT_WRITE;
                return e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ ? 0 : -1;
            }
            n = w;
        } else
#endif
        {
            /* Without MSG_NOSIGNAL a write to a connection the far end has closed would raise
               SIGPIPE and end the program. This way it comes back as an error and just this
               connection is ended. */
            n = send(c->fd, (const char *)c->out, c->out_len, MSG_NOSIGNAL);
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
        }
        /* The socket may take a part only. The rest moves to the front and goes out first next
           time, which keeps the order of the bytes. */
        memmove(c->out, c->out + n, c->out_len - (size_t)n);
        c->out_len -= (size_t)n;
    }
    return 0;
}

static int stream_write(stream_conn *c, const uint8_t *data, size_t len) {
    /* Grows by doubling from 8192: 20000 waiting bytes lead to a buffer of 32768. A return of -1
       leaves the old buffer to the connection, and the caller ends it, which frees it. */
    if (c->out_len + len > c->out_cap) {
        size_t cap = c->out_cap ? c->out_cap : 8192;
        uint8_t *grown;
        while (cap < c->out_len + len) cap *= 2;
        if (cap > (size_t)4 << 20) return -1; /* a far end that reads nothing is not waited for forever */
        grown = (uint8_t *)realloc(c->out, cap);
        if (grown == NULL) return -1;
        c->out = grown;
        c->out_cap = cap;
    }
    memcpy(c->out + c->out_len, data, len);
    /* New bytes go behind those still waiting and then everything is tried together, so messages
       cannot overtake each other. */
    c->out_len += len;
    return stream_flush(c);
}

/* The connection is up (and its TLS verified): the stack may use it. */
static void stream_ready(phone *p, stream_conn *c) {
    /* The stack must know the transport before it is given bytes for it, so this runs before the
       first read is handed over. When it refuses, the connection is freed and c->fd is -1 on
       return. */
    BrenvoStatus s = brenvo_stack_transport_bind(p->stack, c->transport, c->protocol, c->local, strlen(c->local),
                                                 c->remote, strlen(c->remote), now_ms(), NULL);
    if (failed("brenvo_stack_transport_bind", s)) {
        stream_free(c);
        return;
    }
    c->bound = 1;
    /* Only a connection this phone opened counts as its way to the next hop. run waits for this
       flag before it places a call over TCP or TLS. */
    if (!c->accepted) p->flow_up = 1;
    p->poll_now = 1;
    say("connection %u %s %s over %s%s", (unsigned)c->transport, c->accepted ? "from" : "to", c->remote,
        c->protocol == BRENVO_TRANSPORT_TLS ? "TLS" : "TCP", c->accepted ? "" : " is up");
    if (stream_flush(c) != 0) stream_end(p, c, BRENVO_TRANSPORT_ERROR_RESET, 0, "the connection broke");
}

#ifdef PHONE_TLS
/* Moves a TLS handshake on; a server's certificate is verified against --tls-ca and the host connected to. */
static void stream_handshake(phone *p, stream_conn *c) {
    /* Called again whenever the socket is ready, as OpenSSL continues the handshake where it
       stopped. It may end the connection or finish it and then call stream_ready, so the caller
       has to look at fd and handshaking afterwards. */
    int r = c->accepted ? SSL_accept(c->tls) : SSL_connect(c->tls);
    char why[512];
    if (r == 1) {
        c->handshaking = 0;
        if (!c->accepted) {
            long verdict = SSL_get_verify_result(c->tls);
            if (verdict != X509_V_OK) { /* SSL_VERIFY_PEER refuses it already; this says it twice */
                stream_end(p, c, BRENVO_TRANSPORT_ERROR_OTHER, 1, X509_verify_cert_error_string(verdict));
                return;
            }
            say("TLS with %s: %s, the server's certificate verified", c->remote, SSL_get_cipher_name(c->tls));
        }
        stream_ready(p, c);
        return;
    }
    switch (SSL_get_error(c->tls, r)) {
    /* The two waiting results are the normal course on a non-blocking socket. wants_write decides
       whether the next poll also waits for room to write. */
    case SSL_ERROR_WANT_READ: c->wants_write = 0; return;
    case SSL_ERROR_WANT_WRITE: c->wants_write = 1; return;
    default: break;
    }
    /* Sorts out a refused certificate from other handshake failures, because the stack is told of
       it with its own TLS reason of 1 and the user gets the verifier's text. */
    if (!c->accepted && SSL_get_verify_result(c->tls) != X509_V_OK) {
        snprintf(why, sizeof why, "TLS refused the server's certificate: %s",
                 X509_verify_cert_error_string(SSL_get_verify_result(c->tls)));
        /* This path does not read the queued errors, so it clears them before they can confuse the
           next TLS call. */
        ERR_clear_error();
        stream_end(p, c, BRENVO_TRANSPORT_ERROR_OTHER, 1, why);
        return;
    }
    {
        char queued[400];
        tls_errors(queued, sizeof queued);
        snprintf(why, sizeof why, "the TLS handshake failed: %s", queued[0] ? queued : "the far end closed");
    }
    /* An accepted connection is not bound yet, so stream_end frees it without telling the stack.
       One opened at the stack's request is reported as failed. */
    stream_end(p, c, c->accepted ? BRENVO_TRANSPORT_ERROR_CLOSED : BRENVO_TRANSPORT_ERROR_OTHER, 0, why);
}

static int stream_start_tls(phone *p, stream_conn *c) {
    SSL_CTX *ctx = c->accepted ? p->tls_server : p->tls_client;
    /* A missing context is the case of an accepted connection without --tls-cert. On -1 the caller
       ends the connection, and stream_free releases whatever was created here. */
    if (ctx == NULL || (c->tls = SSL_new(ctx)) == NULL || SSL_set_fd(c->tls, c->fd) != 1) return -1;
    if (!c->accepted) {
        /* An address is checked against the certificate's IP entries, a name against its DNS names. */
        char ip[BRENVO_ADDRESS_BYTES];
        unsigned char raw[16];
        size_t n = strlen(c->host);
        /* The certificate check wants the bare address: [2001:db8::1] loses its first and last
           character. */
        if (c->host[0] == '[' && n >= 2) copy_text(ip, sizeof ip, c->host + 1, n - 2);
        else copy_text(ip, sizeof ip, c->host, n);
        /* Used only to tell an address from a name; the bytes in raw are not needed. Server name
           indication is sent for names alone, because TLS does not allow literal addresses in it. */
        if (inet_pton(AF_INET, ip, raw) == 1 || inet_pton(AF_INET6, ip, raw) == 1) {
            if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c->tls), ip) != 1) return -1;
        } else if (SSL_set1_host(c->tls, c->host) != 1 || SSL_set_tlsext_host_name(c->tls, c->host) != 1) {
            return -1;
        }
    }
    /* Set last, so the handshake begins only when the name check is in place. */
    c->handshaking = 1;
    return 0;
}
#endif

/* Opens the connection the stack asked for; it is bound once it is up (verified, for TLS). */
static void stream_open(phone *p, const wanted_stream *w) {
    stream_conn *c = stream_slot(p);
    struct sockaddr_storage to, me;
    socklen_t to_len = 0, me_len = sizeof me;
    const char *colon;
    if (c == NULL) {
        /* Without a free slot there is no transport number to report under, so the request is
           dropped with a line of output. */
        say("no room for another connection (to %s)", w->destination);
        return;
    }
    c->protocol = w->protocol == BRENVO_TRANSPORT_TLS ? BRENVO_TRANSPORT_TLS : BRENVO_TRANSPORT_TCP;
    snprintf(c->remote, sizeof c->remote, "%s", w->destination);
    colon = strrchr(w->destination, ':');
    /* The text before the last colon, so an IPv6 address keeps its brackets for now. A destination
       without a colon gives an empty host. */
    copy_text(c->host, sizeof c->host, w->destination, colon != NULL ? (size_t)(colon - w->destination) : 0);
#ifndef PHONE_TLS
    if (c->protocol == BRENVO_TRANSPORT_TLS) {
        stream_end(p, c, BRENVO_TRANSPORT_ERROR_OTHER, 0, "this build has no TLS");
        return;
    }
#endif
    /* c->fd is assigned inside the condition, after the address has parsed. On a bad address it
       stays -1, and stream_end copes with that while still answering the stack's request. */
    if (parse_address(w->destination, &to, &to_len) != 0 || (c->fd = socket(to.ss_family, SOCK_STREAM, 0)) < 0) {
        stream_end(p, c, BRENVO_TRANSPORT_ERROR_UNREACHABLE, 0, "not an address this phone connects to");
        return;
    }
    fcntl(c->fd, F_SETFL, fcntl(c->fd, F_GETFL) | O_NONBLOCK);
    /* EINPROGRESS is the usual result on a non-blocking socket. The outcome shows up later as
       writability and is read in stream_service. */
    if (connect(c->fd, (struct sockaddr *)&to, to_len) != 0 && errno != EINPROGRESS) {
        char why[160];
        snprintf(why, sizeof why, "connect: %s", strerror(errno));
        stream_end(p, c, errno == ECONNREFUSED ? BRENVO_TRANSPORT_ERROR_REFUSED : BRENVO_TRANSPORT_ERROR_UNREACHABLE,
                   0, why);
        return;
    }
    /* After connect the system has chosen a local address and port, which the stack wants to know
       when the transport is bound. */
    getsockname(c->fd, (struct sockaddr *)&me, &me_len);
    format_address(&me, c->local, sizeof c->local);
    /* Set even when connect succeeded at once, so that both cases take the same path through
       stream_service. */
    c->connecting = 1;
    say("connecting %u to %s over %s", (unsigned)c->transport, c->remote,
        c->protocol == BRENVO_TRANSPORT_TLS ? "TLS" : "TCP");
}

/* The far end opened a connection to the listening socket. */
static void stream_accept(phone *p) {
    for (;;) {
        struct sockaddr_storage from, me;
        socklen_t from_len = sizeof from, me_len = sizeof me;
        int fd = accept(p->listen_fd, (struct sockaddr *)&from, &from_len);
        stream_conn *c;
        /* Ends the loop when no further connection waits, and on other accept errors too; the next
           readiness of the listening socket starts it again. */
        if (fd < 0) return;
        c = stream_slot(p);
        if (c == NULL) {
            /* Accepted and closed rather than left waiting, since an untaken connection would keep
               the listening socket readable and the loop spinning. */
            close(fd);
            say("a connection refused: no room for more");
            continue;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        c->fd = fd;
        c->accepted = 1;
        /* The listening socket speaks one protocol, the one given by --transport, and nothing in
           the first bytes is inspected to guess it. */
        c->protocol = p->opt.transport;
        format_address(&from, c->remote, sizeof c->remote);
        getsockname(fd, (struct sockaddr *)&me, &me_len);
        format_address(&me, c->local, sizeof c->local);
#ifdef PHONE_TLS
        if (c->protocol == BRENVO_TRANSPORT_TLS) {
            if (stream_start_tls(p, c) != 0) {
                stream_end(p, c, BRENVO_TRANSPORT_ERROR_OTHER, 0, "no TLS for it (give --tls-cert and --tls-key)");
                continue;
            }
            /* Tried at once, though the far end's first bytes may not be here yet; the handshake
               then continues from stream_service. */
            stream_handshake(p, c);
            continue;
        }
#endif
        stream_ready(p, c);
    }
}

/* What a connection's socket is ready for: the end of a connect, handshake, reads, the rest of a write. */
static void stream_service(phone *p, stream_conn *c, short revents) {
    static uint8_t data[65535];
    /* The stack reported this transport as failed or refused its bytes, so it is closed without
       reading what may still be waiting. */
    if (c->failed) {
        stream_end(p, c, BRENVO_TRANSPORT_ERROR_CLOSED, 0, "the stack gave it up");
        return;
    }
    if (c->connecting) {
        int err = 0;
        socklen_t len = sizeof err;
        /* A failed connect may show up as an error or a hang-up without writability, so all three
           are taken as the end of the attempt. */
        if (!(revents & (POLLOUT | POLLERR | POLLHUP))) return;
        /* Writability alone does not mean success. SO_ERROR tells which it was, and reading it
           also clears the error. */
        getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            char why[160];
            snprintf(why, sizeof why, "connect: %s", strerror(err));
            stream_end(p, c, err == ECONNREFUSED ? BRENVO_TRANSPORT_ERROR_REFUSED : BRENVO_TRANSPORT_ERROR_UNREACHABLE,
                       0, why);
            return;
        }
        c->connecting = 0;
#ifdef PHONE_TLS
        if (c->protocol == BRENVO_TRANSPORT_TLS) {
            if (stream_start_tls(p, c) != 0) {
                stream_end(p, c, BRENVO_TRANSPORT_ERROR_OTHER, 0, "TLS could not be set up");
                return;
            }
        } else
#endif
        {
            stream_ready(p, c);
            return;
        }
    }
#ifdef PHONE_TLS
    if (c->handshaking) {
        stream_handshake(p, c);
        /* stream_handshake may have ended the connection. When the handshake has just finished,
           control goes on to the reads: the first application bytes may already be inside the TLS
           object, where poll cannot see them. */
        if (c->fd < 0 || c->handshaking) return;
    }
#endif
    if (stream_flush(c) != 0) {
        stream_end(p, c, BRENVO_TRANSPORT_ERROR_RESET, 0, "the connection broke");
        return;
    }
    for (;;) {
        ssize_t n;
        BrenvoStatus s;
#ifdef PHONE_TLS
        if (c->tls != NULL) {
            /* Read until TLS asks for more from the socket. Stopping earlier could leave decrypted
               bytes in the TLS object while the socket itself is empty, and poll would not wake
               for them. */
            int r = SSL_read(c->tls, data, (int)sizeof data);
            if (r <= 0) {
                int e = SSL_get_error(c->tls, r);
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                    c->wants_write = e == SSL_ERROR_WANT_WRITE;
                    return;
                }
                ERR_clear_error();
                stream_end(p, c, BRENVO_TRANSPORT_ERROR_CLOSED, 0, e == SSL_ERROR_ZERO_RETURN ? "closed" : "TLS ended");
                return;
            }
            n = r;
        } else
#endif
        {
            n = recv(c->fd, (char *)data, sizeof data, 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
            /* 0 is an orderly close by the far end, a negative value an error. Both are reported
               as closed, with the text telling them apart. */
            if (n <= 0) {
                stream_end(p, c, BRENVO_TRANSPORT_ERROR_CLOSED, 0, n == 0 ? "closed" : strerror(errno));
                return;
            }
        }
        if (!c->bound) continue;
        /* A chunk that begins with a carriage return is a keep-alive and would print an empty
           trace line. */
        if (p->opt.trace && n > 0 && data[0] != '\r') {
            char line[160];
            first_line(data, (size_t)n, line, sizeof line);
            say("sip %s => %s", c->remote, line);
        }
        s = brenvo_stack_receive_stream(p->stack, c->transport, data, (size_t)n, now_ms());
        p->poll_now = 1;
        if (s != BRENVO_STATUS_OK) {
            say("bytes from %s refused: %s", c->remote, last_error());
            if (s == BRENVO_STATUS_INVALID_ARGUMENT) c->failed = 1; /* reported at the next poll; closed then */
            return;
        }
    }
}

/* Opens the connections the stack asked for since the last turn. */
static void open_wanted_streams(phone *p) {
    int i;
    /* stream_open reports a failure to the stack by itself, so one that fails does not keep the
       others from being opened. */
    for (i = 0; i < p->wanted_count; ++i) stream_open(p, &p->wanted[i]);
    p->wanted_count = 0;
}

/*
 * The listening socket and each connection join a poll from fds[*nfds] on (the listening socket first);
 * returns where they start. A connection the stack gave up is closed without waiting.
 */
static nfds_t add_stream_fds(phone *p, struct pollfd *fds, nfds_t *nfds, int *wait_ms) {
    nfds_t first = *nfds;
    int i;
    /* Its place at the front is what serve_stream_fds relies on when it reads the first entry as
       the listening socket, so the two functions must change together. */
    if (p->listen_fd >= 0) {
        fds[*nfds].fd = p->listen_fd;
        fds[*nfds].events = POLLIN;
        fds[(*nfds)++].revents = 0;
    }
    for (i = 0; i < PHONE_MAX_STREAMS; ++i) {
        stream_conn *c = &p->streams[i];
        if (c->fd < 0) continue;
        if (c->failed) *wait_ms = 0;
        fds[*nfds].fd = c->fd;
        /* POLLOUT is asked for only when something waits for it. An idle connection is nearly
           always writable, and asking without need would make poll return at once, again and
           again. */
        fds[*nfds].events = (short)(POLLIN | (c->connecting || c->wants_write || c->out_len > 0 ? POLLOUT : 0));
        fds[(*nfds)++].revents = 0;
    }
    return first;
}

/* Serves what the poll found on the sockets add_stream_fds added, fds[first] to fds[end - 1]. */
static void serve_stream_fds(phone *p, const struct pollfd *fds, nfds_t first, nfds_t end) {
    nfds_t at = first;
    int accept_now = 0;
    /* Only noted here; the accept happens after the loop. A connection closed in the loop frees
       its descriptor number, and a new one accepted meanwhile could get that number and be served
       with the old one's results. */
    if (p->listen_fd >= 0 && at < end) accept_now = (fds[at++].revents & POLLIN) != 0;
    for (; at < end; ++at) {
        int i;
        for (i = 0; i < PHONE_MAX_STREAMS; ++i) {
            stream_conn *c = &p->streams[i];
            /* Matched by descriptor rather than by position, because entries exist for taken slots
               only and a slot may have been freed since the poll was built. */
            if (c->fd == fds[at].fd && (fds[at].revents != 0 || c->failed)) stream_service(p, c, fds[at].revents);
        }
    }
    if (accept_now) stream_accept(p);
}

/* A transmit record over the caller's buffers; `source` may be null, the others hold BRENVO_ADDRESS_BYTES. */
static void init_transmit(brenvo_transmit_t *t, uint8_t *data, size_t room, char *destination, char *source) {
    /* The lengths come back in the struct and are 0 from the memset, so a poll that fills in
       nothing reads as an empty datagram and ends the caller's loop. */
    memset(t, 0, sizeof *t);
    t->size = sizeof *t;
    t->data = data;
    t->capacity = room;
    t->destination = destination;
    t->destination_capacity = BRENVO_ADDRESS_BYTES;
    t->source = source;
    t->source_capacity = source != NULL ? BRENVO_ADDRESS_BYTES : 0;
}

/* Sends everything the stack has to send. */
static void drain_signalling(phone *p) {
    static uint8_t data[65536];
    char destination[BRENVO_ADDRESS_BYTES];
    for (;;) {
        brenvo_transmit_t t;
        BrenvoStatus s;
        init_transmit(&t, data, sizeof data, destination, NULL);
        s = brenvo_stack_poll_transmit(p->stack, &t);
        if (s != BRENVO_STATUS_OK) {
            (void)failed("brenvo_stack_poll_transmit", s);
            break;
        }
        /* A length of 0 with a good status is the stack's way of saying that nothing is left to
           send. */
        if (t.len == 0) break;
        if (t.transport != BRENVO_TRANSPORT_MAIN) {
            stream_conn *c = stream_by_transport(p, t.transport);
            if (p->opt.trace) {
                char line[160];
                first_line(data, t.len, line, sizeof line);
                say("sip %s <= %s", c != NULL ? c->remote : "?", line);
            }
            /* The connection may have closed after the stack queued the message. The message is
               dropped and the loop goes on, so what is meant for others still leaves. */
            if (c == NULL) {
                say("the stack wrote to connection %u, which is gone", (unsigned)t.transport);
            } else if (stream_write(c, data, t.len) != 0) {
                stream_end(p, c, BRENVO_TRANSPORT_ERROR_RESET, 0, "the connection broke");
            }
            continue;
        }
        if (p->opt.trace) {
            char line[160];
            first_line(data, t.len, line, sizeof line);
            say("sip %s <- %s", destination, line);
        }
        udp_send(p->sip_fd, data, t.len, destination);
    }
}

static void read_signalling(phone *p) {
    static uint8_t data[65536];
    for (;;) {
        struct sockaddr_storage from;
        socklen_t from_len = sizeof from;
        char from_text[BRENVO_ADDRESS_BYTES];
        ssize_t n = recvfrom(p->sip_fd, (char *)data, sizeof data, 0, (struct sockaddr *)&from, &from_len);
        BrenvoStatus s;
        /* Nothing more is waiting, or an error or an empty datagram came; in each case the next
           poll decides when to read again. */
        if (n <= 0) break;
        format_address(&from, from_text, sizeof from_text);
        /* Up to four bytes that start with a line break are not worth passing on: CRLF, or the
           double CRLF, carries no message. */
        if (n <= 4 && (data[0] == '\r' || data[0] == '\n')) continue; /* a keep-alive */
        if (p->opt.trace) {
            char line[160];
            first_line(data, (size_t)n, line, sizeof line);
            say("sip %s -> %s", from_text, line);
        }
        s = brenvo_stack_receive_datagram(p->stack, BRENVO_TRANSPORT_MAIN, data, (size_t)n, from_text,
                                          strlen(from_text), NULL, 0, now_ms());
        if (s != BRENVO_STATUS_OK) say("datagram from %s refused: %s", from_text, last_error());
        p->poll_now = 1;
    }
}

static void call_config(const phone *p, brenvo_call_config_t *cfg, const char *target, const char *media_address) {
    /* The config borrows its strings: target, media_address and the options must stay in place
       until the library call that takes cfg. target is NULL when answering or following a
       transfer, where the far end is already known to the stack. */
    memset(cfg, 0, sizeof *cfg);
    cfg->size = sizeof *cfg;
    if (target != NULL) {
        cfg->target = target;
        cfg->target_len = strlen(target);
    }
    cfg->media_address = media_address;
    cfg->media_address_len = strlen(media_address);
    cfg->srtp = srtp_policy(p->opt.srtp);
    cfg->ice = p->opt.ice;
    if (p->opt.codecs != NULL) {
        cfg->codecs = p->opt.codecs;
        cfg->codecs_len = strlen(p->opt.codecs);
    }
}

static void drain_stun(phone *p, phone_call *c);

/* Works on sockets that were only partly opened and can be run twice, as long as unopened
   descriptors are -1. The order matters: the release request needs the open socket, and the port
   goes back to the stack after both sockets are closed, so it is not handed out while still in
   use. */
static void close_media_sockets(phone *p, phone_call *c) {
    /* The relay the socket held (itself, or lent to the call and given back at its end) is released on the
     * TURN server before the socket goes. */
    if (p->opt.turn != NULL && c->fd >= 0) {
        (void)brenvo_stack_nat_unmap(p->stack, c->media_address, strlen(c->media_address), now_ms());
        drain_stun(p, c);
    }
    if (c->fd >= 0) close(c->fd);
    if (c->rtcp_fd >= 0) close(c->rtcp_fd);
    if (c->port != 0) (void)brenvo_stack_rtp_port_release(p->stack, c->port);
    c->fd = c->rtcp_fd = -1;
    c->port = 0;
}

/* An RTP socket on a port the stack reserves and an RTCP socket on the port above it. */
static int open_media_socket(phone *p, phone_call *c) {
    char host[BRENVO_ADDRESS_BYTES], bind_to[BRENVO_ADDRESS_BYTES + 16], rtcp[BRENVO_ADDRESS_BYTES];
    const char *colon = strrchr(p->sip_address, ':');
    size_t n = colon != NULL ? (size_t)(colon - p->sip_address) : 0;
    int attempt;
    copy_text(host, sizeof host, p->sip_address, n);
    c->fd = c->rtcp_fd = -1;
    for (attempt = 0; attempt < 32; ++attempt) {
        uint32_t port = 0;
        if (failed("brenvo_stack_rtp_port_reserve", brenvo_stack_rtp_port_reserve(p->stack, &port))) return -1;
        c->port = port;
        snprintf(bind_to, sizeof bind_to, "%s:%u", host, (unsigned)port);
        c->fd = udp_open(bind_to, c->media_address, sizeof c->media_address, 0);
        /* RTCP takes the next port up: with 20000 reserved for RTP it is bound to 20001. Both have
           to succeed, or the pair is given up together. */
        snprintf(bind_to, sizeof bind_to, "%s:%u", host, (unsigned)port + 1);
        if (c->fd >= 0) c->rtcp_fd = udp_open(bind_to, rtcp, sizeof rtcp, 0);
        if (c->fd >= 0 && c->rtcp_fd >= 0) return 0;
        close_media_sockets(p, c); /* taken by another program: the next pair */
    }
    return -1;
}

/*
 * With a TURN server the media socket is named to the stack first: the call is built on it once the stack
 * knows where the socket is seen from and has a relay for it (or was told there is none).
 */
static int name_media_socket(phone *p, phone_call *c) {
    /* Without a TURN server nat_waiting stays 0, and media_socket_ready says yes at once, so the
       callers need no second path. */
    if (p->opt.turn == NULL) return 0;
    if (failed("brenvo_stack_nat_map", brenvo_stack_nat_map(p->stack, c->media_address, strlen(c->media_address), now_ms()))) {
        return -1;
    }
    c->nat_waiting = 1;
    p->poll_now = 1;
    return 0;
}

/* Both answers are needed because they come as separate events in either order. A negative answer
   counts too, so the wait ends also when the server offers nothing. */
static int media_socket_ready(const phone_call *c) { return !c->nat_waiting || (c->nat_mapped && c->nat_relayed); }

/* The second half of placing a call, run once its media socket is ready. On failure it closes the
   sockets and returns a code: place_call passes it on, while call_actions marks the call as ended. */
static int place_now(phone *p, uint64_t now) {
    phone_call *c = &p->call;
    brenvo_call_config_t cfg;
    c->place_pending = 0;
    call_config(p, &cfg, p->opt.call, c->media_address);
    if (failed("brenvo_call_place", brenvo_call_place(p->stack, p->account, &cfg, &c->call, now))) {
        close_media_sockets(p, c);
        return EXIT_LIBRARY;
    }
    say("calling %s (media on %s%s%s)", p->opt.call, c->media_address, c->relayed[0] ? ", relayed at " : "",
        c->relayed);
    return EXIT_OK;
}

/* Opens the socket and, without TURN, places the call at once. With TURN it sets place_pending and
   returns success; call_actions then finishes the job through place_now when the mapping and the
   relay have been answered. */
static int place_call(phone *p, uint64_t now) {
    phone_call *c = &p->call;
    memset(c, 0, sizeof *c);
    c->fd = c->rtcp_fd = -1;
    if (open_media_socket(p, c) != 0 || name_media_socket(p, c) != 0) return EXIT_SETUP;
    /* Set before the call exists for the stack, because the loop moves STUN traffic and checks
       pending actions only for a live call, and the wait for the relay depends on both. */
    c->live = 1;
    c->outgoing = 1;
    c->started_at = now;
    snprintf(c->peer, sizeof c->peer, "%s", p->opt.call);
    if (media_socket_ready(c)) return place_now(p, now);
    c->place_pending = 1;
    return EXIT_OK;
}

/* May run twice for one call. The first run opens the media socket and, with TURN, may stop at
   answer_pending; the second finds that flag set, skips the opening and gives the answer. It works
   on the main call only, as the consultation call is placed and not answered. */
static void answer_call(phone *p, uint64_t now) {
    phone_call *c = &p->call;
    brenvo_call_config_t cfg;
    /* Cleared so that the time does not fire again; from here on answer_pending and the socket's
       readiness bring call_actions back. */
    c->answer_at = 0;
    if (!c->answer_pending && (open_media_socket(p, c) != 0 || name_media_socket(p, c) != 0)) {
        (void)brenvo_call_reject(p->stack, c->call, 500, now);
        return;
    }
    c->answer_pending = !media_socket_ready(c);
    if (c->answer_pending) return;
    call_config(p, &cfg, NULL, c->media_address);
    if (failed("brenvo_call_answer_with", brenvo_call_answer_with(p->stack, c->call, &cfg, now))) {
        (void)brenvo_call_reject(p->stack, c->call, 500, now);
        return;
    }
    say("answered (media on %s)", c->media_address);
}

/* Takes hold of the call's media once it runs, and learns its frame. */
static void acquire_media(phone *p, phone_call *c, uint64_t now) {
    brenvo_media_info_t info;
    if (c->media == BRENVO_HANDLE_NONE) {
        /* Not an error: the media may not exist yet, and the loop asks again at its next turn. */
        if (brenvo_call_media(p->stack, c->call, &c->media) != BRENVO_STATUS_OK) {
            c->media = BRENVO_HANDLE_NONE;
            return;
        }
        /* --rate comes first, then the rate of the played file. The file's samples are sent as
           they are, so without this a 16000 Hz file would play at the wrong speed and pitch on an
           8000 Hz codec. */
        if (p->opt.rate != 0 || (p->opt.play != NULL && p->play.rate != 0)) {
            uint32_t rate = p->opt.rate != 0 ? p->opt.rate : p->play.rate;
            (void)failed("brenvo_media_set_app_rate", brenvo_media_set_app_rate(c->media, rate));
        }
        /* The first frame is due now, and run_audio counts the later ones from this moment. */
        c->next_frame_at = now;
    }
    if (c->frame_samples != 0) return;
    memset(&info, 0, sizeof info);
    info.size = sizeof info;
    if (brenvo_media_info(c->media, &info) != BRENVO_STATUS_OK || info.frame_samples == 0) return;
    if (c->rate != 0 && c->rate != info.sample_rate && c->rx_len > 0) {
        say("the frame rate changed from %u to %u Hz; the recording keeps the first", (unsigned)c->rate,
            (unsigned)info.sample_rate);
    }
    /* Setting this to a nonzero value is what starts run_audio and what keeps this part from
       running again until the next media change. */
    c->frame_samples = info.frame_samples;
    c->frame_ms = info.frame_ms != 0 ? info.frame_ms : 20;
    if (c->rate == 0) c->rate = info.sample_rate;
    c->info = info;
    c->have_info = 1;
    say("audio: %s at %u Hz, %u ms frames of %u samples", codec_name(info.codec), (unsigned)info.sample_rate,
        (unsigned)c->frame_ms, (unsigned)info.frame_samples);
}

/* With --block-direct only the TURN server is reachable from the media socket, either way. */
static int media_blocked(const phone *p, const char *address) {
    /* Compared as text, so --turn has to be written the way format_address writes an address. With
       --block-direct off the address is not looked at. */
    return p->opt.block_direct && strcmp(address, p->opt.turn) != 0;
}

static void send_media_packet(const phone *p, phone_call *c, const brenvo_media_packet_t *pk, int rtcp) {
    int fd = c->fd;
    /* A frame does not always yield a packet, and an empty one is nothing to send. */
    if (pk->len == 0 || c->fd < 0) return;
    if (media_blocked(p, pk->destination)) {
        ++c->blocked;
        return;
    }
    if (pk->protocol != BRENVO_TRANSPORT_UDP) return; /* relayed streams need a TURN connection this phone has not */
    /* Reports leave from the RTCP port unless the two ends multiplex them on the RTP port. */
    if (rtcp && c->rtcp_fd >= 0 && !(c->have_info && c->info.rtcp == BRENVO_RTCP_MULTIPLEXED)) fd = c->rtcp_fd;
    udp_send(fd, pk->data, pk->len, pk->destination);
}

static void init_packet(brenvo_media_packet_t *pk, uint8_t *data, size_t room, char *destination) {
    memset(pk, 0, sizeof *pk);
    pk->size = sizeof *pk;
    pk->data = data;
    pk->capacity = room;
    pk->destination = destination;
    pk->destination_capacity = BRENVO_ADDRESS_BYTES;
}

/* One frame each way for every frame period that has come. */
static void run_audio(phone *p, phone_call *c, uint64_t now) {
    static int16_t frame[4096], heard[4096];
    uint8_t data[2048];
    char destination[BRENVO_ADDRESS_BYTES];
    brenvo_media_packet_t pk;
    int rounds = 0;
    /* 4096 samples is the size of both frame buffers, and a longer frame would overrun them. At
       48000 Hz that is room for about 85 ms. */
    if (c->media == BRENVO_HANDLE_NONE || c->frame_samples == 0 || c->frame_samples > 4096) return;
    /* With 20 ms frames this applies once more than 200 ms are missing. Sending them all would be
       a burst the far end could not play in time, so the schedule restarts from now. */
    if (now > c->next_frame_at + 10u * c->frame_ms) c->next_frame_at = now; /* fell far behind: start again */
    /* With the next frame due at 1000, 20 ms frames and a time of 1045, three rounds run, for
       1000, 1020 and 1040, and the next is due at 1060. The round limit keeps one turn short. */
    while (c->next_frame_at <= now && rounds++ < 10) {
        size_t i, n = (size_t)c->frame_samples;
        uint64_t got = 0;
        uint32_t source = 0;
        BrenvoStatus s;
        if (p->play.samples != NULL) {
            for (i = 0; i < n; ++i) {
                frame[i] = p->play.samples[c->play_position++];
                if (c->play_position >= p->play.count) c->play_position = 0;
            }
        } else {
            /* The phase advance per sample: 1000 Hz at a rate of 8000 gives an eighth of a turn. */
            double step = 2.0 * PHONE_PI * p->opt.tone_hz / (double)c->rate;
            for (i = 0; i < n; ++i) {
                /* An amplitude of 10000 leaves about 10 dB below the limit of 16 bits, so codecs
                   do not clip the tone. */
                frame[i] = (int16_t)(10000.0 * sin(c->phase));
                c->phase += step;
                /* The phase is kept within one turn because a growing number would lose precision
                   in long calls and the tone would get noisy. */
                if (c->phase > 2.0 * PHONE_PI) c->phase -= 2.0 * PHONE_PI;
            }
        }
        init_packet(&pk, data, sizeof data, destination);
        s = brenvo_media_capture(c->media, now, frame, n, &pk);
        /* The media can end between two turns. Releasing it here takes a last sample and makes the
           other audio functions skip the call. */
        if (s == BRENVO_STATUS_WRONG_STATE) { /* the media ended */
            release_media(c, now);
            return;
        }
        if (s == BRENVO_STATUS_OK) {
            send_media_packet(p, c, &pk, 0);
        } else {
            (void)failed("brenvo_media_capture", s);
        }
        s = brenvo_media_playback(c->media, heard, sizeof heard / sizeof heard[0], &got, &source);
        if (s == BRENVO_STATUS_OK && got > 0 && got <= 4096) {
            /* 1 is audio decoded from a packet, 2 a concealed gap, and the rest is counted as
               silence. finish_call prints the three counts. */
            if (source == 1) ++c->frames_decoded;
            else if (source == 2) ++c->frames_concealed;
            else ++c->frames_silent;
            if (source == 1 && !c->any_decoded) {
                c->any_decoded = 1;
                /* Taken before the frame is added, so it points at the frame's first sample. */
                c->first_decoded = c->rx_len;
            }
            if (c->rx_len + got > c->rx_cap) {
                /* Starts with room for 192000 samples, which is 24 s at 8000 Hz, and doubles after
                   that. If memory runs out the old buffer stays valid and the frames that no
                   longer fit are left out. */
                size_t cap = c->rx_cap ? c->rx_cap * 2 : 48000u * 4;
                int16_t *grown;
                while (cap < c->rx_len + got) cap *= 2;
                grown = (int16_t *)realloc(c->rx, cap * sizeof(int16_t));
                if (grown != NULL) c->rx = grown, c->rx_cap = cap;
            }
            if (c->rx_len + got <= c->rx_cap) {
                memcpy(c->rx + c->rx_len, heard, (size_t)got * sizeof(int16_t));
                c->rx_len += (size_t)got;
            }
        }
        /* Counted on from the planned time and not from now, so small delays of the loop do not
           add up to a slower stream. */
        c->next_frame_at += c->frame_ms;
    }
}

/* The STUN and TURN datagrams the stack has for a media socket not yet handed to a call. */
static void drain_stun(phone *p, phone_call *c) {
    static uint8_t data[2048];
    char destination[BRENVO_ADDRESS_BYTES], source[BRENVO_ADDRESS_BYTES];
    int guard;
    /* The bound keeps one turn finite even if the stack has a new datagram ready each time. */
    for (guard = 0; guard < 64; ++guard) {
        brenvo_transmit_t t;
        init_transmit(&t, data, sizeof data, destination, source);
        if (brenvo_stack_poll_stun(p->stack, &t) != BRENVO_STATUS_OK || t.len == 0) break;
        /* The relay and the mapping belong to one particular socket, so a datagram must leave from
           the address it names. Sent from another, the server would see a different client. */
        if (c->fd >= 0 && strcmp(source, c->media_address) == 0) {
            udp_send(c->fd, data, t.len, destination);
        } else {
            say("a STUN datagram from %s, which is no socket of this phone's, not sent", source);
        }
    }
}

/* Moves the media sockets' datagrams both ways; nonzero when an RTP packet or a DTLS record came in. Either
 * may have left an event for the stack's poll that no deadline would bring soon: a key the far end pressed
 * (RFC 4733), the media resuming after a stall, the media secured once a handshake ends. */
static int pump_media(phone *p, phone_call *c, uint64_t now) {
    uint8_t data[8192];
    char destination[BRENVO_ADDRESS_BYTES];
    brenvo_media_packet_t pk;
    int guard, which = 0, events = 0;
    if (c->fd < 0) return 0;
    for (;;) {
        struct sockaddr_storage from;
        socklen_t from_len = sizeof from;
        char from_text[BRENVO_ADDRESS_BYTES];
        uint32_t outcome;
        /* The RTP socket is emptied first, then the RTCP one, with the same code for both. Each is
           read until nothing is left, and which moves on. */
        int fd = which == 0 ? c->fd : c->rtcp_fd;
        ssize_t n = fd >= 0 ? recvfrom(fd, (char *)data, sizeof data, 0, (struct sockaddr *)&from, &from_len) : -1;
        if (n <= 0) {
            if (++which < 2) continue;
            break;
        }
        format_address(&from, from_text, sizeof from_text);
        if (media_blocked(p, from_text)) {
            ++c->blocked;
            continue;
        }
        /* The incoming bytes go to the stack's STUN part as long as no media owns the socket; from
           then on the media sorts STUN, DTLS, RTP and RTCP itself. */
        if (c->media == BRENVO_HANDLE_NONE) {
            /* Before a call takes the socket, what arrives is the TURN server's or the STUN server's. */
            if (p->opt.turn != NULL) {
                (void)brenvo_stack_receive_stun(p->stack, data, (size_t)n, from_text, strlen(from_text),
                                                c->media_address, strlen(c->media_address), now);
                events = 1;
            }
            continue;
        }
        /* 8 lies outside the array, so if the library leaves it untouched nothing is counted. */
        outcome = 8;
        if (brenvo_media_receive(c->media, data, (size_t)n, from_text, strlen(from_text), now, &outcome) ==
            BRENVO_STATUS_WRONG_STATE) {
            release_media(c, now);
            /* Releasing sets the media to none, so nothing below could be done with it. */
            return events;
        }
        if (outcome < 8) ++c->outcomes[outcome];
        if (outcome == 1 || outcome == 6) events = 1;
    }
    if (c->media == BRENVO_HANDLE_NONE) return events;
    /* Sent here rather than with the frames, as these packets answer what just came in or are due
       by time. The limits of 64 and 8 bound one turn. */
    for (guard = 0; guard < 64; ++guard) {
        init_packet(&pk, data, sizeof data, destination);
        if (brenvo_media_poll_transmit(c->media, now, &pk) != BRENVO_STATUS_OK || pk.len == 0) break;
        send_media_packet(p, c, &pk, 0);
    }
    for (guard = 0; guard < 8; ++guard) {
        init_packet(&pk, data, sizeof data, destination);
        if (brenvo_media_poll_rtcp(c->media, now, &pk) != BRENVO_STATUS_OK || pk.len == 0) break;
        send_media_packet(p, c, &pk, 1);
    }
    return events;
}

/* RTCP goodbyes of media that has ended go out from that call's socket. */
static void drain_farewells(phone *p) {
    uint8_t data[2048];
    char destination[BRENVO_ADDRESS_BYTES];
    int guard;
    for (guard = 0; guard < 16; ++guard) {
        brenvo_media_packet_t pk;
        BrenvoHandle call = BRENVO_HANDLE_NONE;
        init_packet(&pk, data, sizeof data, destination);
        if (brenvo_stack_poll_farewell(p->stack, &call, &pk) != BRENVO_STATUS_OK || pk.len == 0) break;
        /* The stack names the call in its result, but the packet leaves from the main call's
           socket. It has to be still open, so run calls this before finish_call closes it. */
        if (p->call.fd >= 0) send_media_packet(p, &p->call, &pk, 1);
    }
}

/*
 * The far end asked this end to call someone else. Following it places a new
 * call from this end's media sockets anew; the old call is left to the far
 * end to end, and this phone goes on with the new one.
 */
/* The new call `next` takes the place of the old one in `c`; what is heard from here on is the new far end's. */
static void restart_call(phone_call *c, BrenvoHandle next, int outgoing, const char *peer, uint64_t now) {
    /* peer may point into *c, and writing one part of a struct from an overlapping text is
       undefined, so the name is copied first. */
    char who[sizeof c->peer];
    snprintf(who, sizeof who, "%s", peer);
    c->call = next;
    c->outgoing = outgoing;
    c->confirmed = 0;
    c->confirmed_at = 0;
    c->media_started = 0;
    c->frame_samples = 0;
    c->started_at = now;
    /* Drops what was recorded of the old far end but keeps the buffer for reuse. rate stays as
       well, so the recording has one rate over both calls. */
    c->rx_len = 0;
    c->any_decoded = 0;
    c->have_info = c->have_stats = c->have_encryption = 0;
    c->frames_decoded = c->frames_concealed = c->frames_silent = 0;
    memset(c->outcomes, 0, sizeof c->outcomes);
    /* The scheduled actions may run again in the new call, counted from its own answer: --duration
       10 gives the new call 10 s of its own. */
    c->held = c->resumed = c->dtmf_sent = c->transferred = c->hung_up = c->consulted = c->codecs_changed = 0;
    snprintf(c->peer, sizeof c->peer, "%s", who);
}

static void follow_transfer(phone *p, phone_call *c, uint64_t now) {
    brenvo_call_config_t cfg;
    BrenvoHandle placed = BRENVO_HANDLE_NONE;
    BrenvoHandle old = c->call;
    phone_call fresh;
    char direct[BRENVO_ADDRESS_BYTES];
    /* Cleared before either outcome, so one request is dealt with once, whether it is followed,
       refused or fails. */
    c->transfer_asked = 0;
    p->poll_now = 1;
    if (!p->opt.accept_transfer) {
        say("refusing the transfer to %s", c->transfer_target);
        (void)failed("brenvo_call_reject_transfer", brenvo_call_reject_transfer(p->stack, old, 603, now));
        return;
    }
    /* New sockets for the new call; the old call keeps its own until the new one is placed. */
    memset(&fresh, 0, sizeof fresh);
    /* The sockets go into a separate struct so that a failure leaves the old call with its own
       sockets and media untouched. */
    if (open_media_socket(p, &fresh) != 0) {
        (void)brenvo_call_reject_transfer(p->stack, old, 500, now);
        return;
    }
    call_config(p, &cfg, NULL, fresh.media_address);
    if (p->opt.registrar == NULL && p->opt.server == NULL && p->opt.proxy == NULL) {
        /* Without a proxy the new call goes straight to where its target says. */
        uri_host_port(c->transfer_target, direct, sizeof direct);
        if (direct[0] != '\0') {
            cfg.destination = direct;
            cfg.destination_len = strlen(direct);
        }
    }
    if (failed("brenvo_call_accept_transfer", brenvo_call_accept_transfer(p->stack, old, &cfg, &placed, now))) {
        close_media_sockets(p, &fresh);
        say("refusing the transfer to %s", c->transfer_target);
        (void)failed("brenvo_call_reject_transfer", brenvo_call_reject_transfer(p->stack, old, 603, now));
        return;
    }
    /* Not before the library has accepted the transfer: up to here each failure returns with the
       old call still running. */
    release_media(c, now);
    close_media_sockets(p, c);
    /* Ownership moves to c. fresh goes out of scope without being closed, which is right because
       its descriptors live on here. */
    c->fd = fresh.fd;
    c->rtcp_fd = fresh.rtcp_fd;
    c->port = fresh.port;
    memcpy(c->media_address, fresh.media_address, sizeof c->media_address);
    say("following the transfer: calling %s (media on %s)", c->transfer_target, c->media_address);
    restart_call(c, placed, 1, c->transfer_target, now);
}

static void take_replacement(phone *p, phone_call *c, const brenvo_event_t *e, const char *from, uint64_t now) {
    say("incoming call from %s replaces the call with %s: answering it", from, c->peer);
    /* The replaced call is the stack's to end; its media and sockets go now, the answer opens new ones. */
    release_media(c, now);
    close_media_sockets(p, c);
    restart_call(c, e->call, 0, from, now);
    /* Due at once; --answer-after is not applied, as the far end is already in a conversation. 0
       would mean no answer is due. */
    c->answer_at = now != 0 ? now : 1;
    p->poll_now = 1;
}

/* A consultation call to --consult while the confirmed call `c` stays up, from media sockets of its own. */
static void place_consultation(phone *p, phone_call *c, uint64_t now) {
    phone_call *k = &p->consult;
    brenvo_call_config_t cfg;
    char direct[BRENVO_ADDRESS_BYTES];
    /* The slot is cleared at the end of an earlier consultation as well, so no buffer or socket is
       lost here. */
    memset(k, 0, sizeof *k);
    k->fd = k->rtcp_fd = -1;
    /* This does not go through name_media_socket, so the consultation does not wait for a relay. A
       failure is reported and the main call goes on. */
    if (open_media_socket(p, k) != 0) {
        say("no media socket for the consultation call");
        return;
    }
    call_config(p, &cfg, p->opt.consult, k->media_address);
    if (p->opt.registrar == NULL && p->opt.server == NULL && p->opt.proxy == NULL) {
        uri_host_port(p->opt.consult, direct, sizeof direct);
        if (direct[0] != '\0') {
            cfg.destination = direct;
            cfg.destination_len = strlen(direct);
        }
    }
    /* brenvo_call_consult links the leg to the call but takes no media address (the application would run its
     * audio from SDP of its own): the consultation is a second call of the account, whose dialog the attended
     * REFER names all the same. */
    if (failed("brenvo_call_place", brenvo_call_place(p->stack, p->account, &cfg, &k->call, now))) {
        close_media_sockets(p, k);
        return;
    }
    k->live = 1;
    k->outgoing = 1;
    k->started_at = now;
    snprintf(k->peer, sizeof k->peer, "%s", p->opt.consult);
    say("consulting %s (media on %s) while the call with %s waits", p->opt.consult, k->media_address, c->peer);
}

/* The consultation call's media, and its summary line once it ends. */
static void run_consultation(phone *p, uint64_t now) {
    phone_call *k = &p->consult;
    leg = "consultation: ";
    /* Media may start before the answer, as with early media, so either sign is enough to ask for
       it. */
    if (!k->ended && (k->confirmed || k->media_started)) acquire_media(p, k, now);
    run_audio(p, k, now);
    if (pump_media(p, k, now)) p->poll_now = 1;
    if (k->ended) {
        analysis a;
        /* Leaves out half a second after the first decoded audio. When nothing was decoded, start
           equals the length and analyse returns an invalid result. */
        size_t skip = k->any_decoded ? k->first_decoded + k->rate / 2 : k->rx_len;
        release_media(k, now);
        /* Run after release_media, so the audio is complete. The fallback rate only keeps the
           block length from being 0 when no format was learned. */
        a = analyse(k->rx, k->rx_len, skip, k->rate != 0 ? k->rate : 8000);
        printf("summary: consultation with %s %s, ended by %s, status %u\n", k->peer,
               k->confirmed ? "answered" : "not answered", end_reason_name(k->end_reason), (unsigned)k->status_code);
        if (a.valid) printf("summary: consultation received tone %.1f Hz, SNR %.1f dB\n", a.hz, a.snr_db);
        fflush(stdout);
        close_media_sockets(p, k);
        free(k->rx);
        /* Also clears live, which is what run waits for when the main call is already over. */
        memset(k, 0, sizeof *k);
        k->fd = k->rtcp_fd = -1;
    }
    leg = "";
}

/* The scheduled actions of a call that is up, or waiting to be answered. */
static void call_actions(phone *p, phone_call *c, uint64_t now) {
    const options *o = &p->opt;
    uint64_t up;
    if (!c->live || c->ended) return;
    /* Two ways in: the ringing time has passed, or an answer begun earlier was waiting for its
       media socket and the socket is ready now. */
    if ((c->answer_at != 0 && now >= c->answer_at) || (c->answer_pending && media_socket_ready(c))) {
        answer_call(p, now);
        p->poll_now = 1;
    }
    if (c->place_pending && media_socket_ready(c)) {
        /* Marked as ended so that the loop prints a summary and leaves instead of waiting for an
           event of a call the stack does not have. */
        if (place_now(p, now) != EXIT_OK) c->ended = 1;
        p->poll_now = 1;
    }
    if (!c->confirmed) {
        /* The clock starts when the call is set up, not when it first rings. The last comparison
           makes --cancel-after 0 wait for at least a millisecond. */
        if (c->outgoing && o->cancel_after_s >= 0 && !c->hung_up &&
            now >= c->started_at + (uint64_t)(o->cancel_after_s * 1000.0) && now > c->started_at) {
            say("no answer after %.1f s: hanging up", o->cancel_after_s);
            c->hung_up = 1;
            p->poll_now = 1;
            (void)failed("brenvo_call_hangup", brenvo_call_hangup(p->stack, c->call, now));
        }
        /* What follows is counted from the answer, so an unconfirmed call has nothing more to do
           here. */
        return;
    }
    /* Milliseconds since the answer. With --hold-at 2.5 the hold goes out at the first turn where
       this reaches 2500; the loop wakes every 10 ms for it. */
    up = now > c->confirmed_at ? now - c->confirmed_at : 0;
    if (o->hold_at_s >= 0 && !c->held && up >= (uint64_t)(o->hold_at_s * 1000.0)) {
        c->held = 1;
        p->poll_now = 1;
        if (!failed("brenvo_call_hold", brenvo_call_hold(p->stack, c->call, now))) say("holding the call");
    }
    /* Tied to held, so a resume time earlier than the hold time has no effect until the hold has
       been sent. */
    if (o->resume_at_s >= 0 && c->held && !c->resumed && up >= (uint64_t)(o->resume_at_s * 1000.0)) {
        c->resumed = 1;
        p->poll_now = 1;
        if (!failed("brenvo_call_resume", brenvo_call_resume(p->stack, c->call, now))) say("resuming the call");
    }
    if (o->change_codecs != NULL && !c->codecs_changed && up >= (uint64_t)(o->change_at_s * 1000.0)) {
        c->codecs_changed = 1;
        p->poll_now = 1;
        if (!failed("brenvo_call_change_codecs", brenvo_call_change_codecs(p->stack, c->call, o->change_codecs,
                                                                           strlen(o->change_codecs), now))) {
            say("offering the codecs %s", o->change_codecs);
        }
    }
    if (o->dtmf != NULL && !c->dtmf_sent && up >= (uint64_t)(o->dtmf_at_s * 1000.0)) {
        c->dtmf_sent = 1;
        p->poll_now = 1;
        /* Way 1 sends RFC 4733 events when the call negotiated them, tones in the audio otherwise. */
        if (!failed("brenvo_call_send_dtmf",
                    brenvo_call_send_dtmf(p->stack, c->call, o->dtmf, strlen(o->dtmf), o->dtmf_way, 0, now))) {
            say("sending DTMF %s", o->dtmf);
        }
    }
    if (o->transfer != NULL && !c->transferred && up >= (uint64_t)(o->transfer_at_s * 1000.0)) {
        c->transferred = 1;
        p->poll_now = 1;
        if (!failed("brenvo_call_transfer",
                    brenvo_call_transfer(p->stack, c->call, o->transfer, strlen(o->transfer), now))) {
            say("transferring the call to %s", o->transfer);
        }
    }
    /* The comparison with p->call keeps a consultation from starting a consultation of its own. */
    if (o->consult != NULL && c == &p->call && !c->consulted && up >= (uint64_t)(o->consult_at_s * 1000.0)) {
        c->consulted = 1;
        p->poll_now = 1;
        place_consultation(p, c, now);
    }
    /* Counted from the consultation's answer and not from the main call's. Both calls must be up,
       because the transfer joins their far ends. */
    if (o->attended_at_s >= 0 && c == &p->call && !c->transferred && p->consult.live && p->consult.confirmed &&
        !p->consult.ended && now >= p->consult.confirmed_at + (uint64_t)(o->attended_at_s * 1000.0)) {
        c->transferred = 1;
        p->poll_now = 1;
        if (!failed("brenvo_call_transfer_to", brenvo_call_transfer_to(p->stack, c->call, p->consult.call, now))) {
            say("transferring the call to the consultation's far end %s (attended)", p->consult.peer);
        }
    }
    /* A transfer that went through leaves nothing for this end to say on the call. */
    if (c->transferred && c->transfer_done && !c->hung_up) {
        c->hung_up = 1;
        p->poll_now = 1;
        /* Taken before the hang-up, since the media may stop answering as soon as the call is
           being ended. */
        sample_media(c, now);
        say("transfer done (%u): hanging up", (unsigned)c->transfer_status);
        (void)failed("brenvo_call_hangup", brenvo_call_hangup(p->stack, c->call, now));
    }
    /* Comes after the scheduled actions. following a transfer resets the marks in c, so the
       duration below is tested against the old call's up time once more in this turn. */
    if (c->transfer_asked) follow_transfer(p, c, now);
    if (o->duration_s >= 0 && !c->hung_up && up >= (uint64_t)(o->duration_s * 1000.0)) {
        c->hung_up = 1;
        p->poll_now = 1;
        sample_media(c, now);
        if (!failed("brenvo_call_hangup", brenvo_call_hangup(p->stack, c->call, now))) say("hanging up");
    }
}

/* How the call went, as an exit code, and its summary. */
static int finish_call(phone *p, phone_call *c) {
    analysis a;
    int code = EXIT_OK;
    uint32_t want = wanted_key_exchange(p->opt.srtp);
    /* The sampled state of the stream is preferred; the event's values serve when no sample was
       taken, as in a very short call. */
    uint32_t got_exchange = c->have_encryption ? c->encryption.key_exchange : c->secured_exchange;
    uint32_t got_suite = c->have_encryption && c->encryption.suite ? c->encryption.suite : c->secured_suite;
    int encrypted = (c->have_encryption && c->encryption.encrypted) || c->secured_suite != 0;
    size_t skip;

    if (!c->confirmed) {
        /* A call that was never up gets its code from the way it ended. A hang-up by this end
           counts as not answered for a caller and as no call for a phone that waited. */
        switch (c->end_reason) {
        case BRENVO_CALL_END_REASON_REFUSED: code = EXIT_REFUSED; break;
        case BRENVO_CALL_END_REASON_CANCELLED:
        case BRENVO_CALL_END_REASON_LOCAL_HANGUP: code = c->outgoing ? EXIT_NOT_ANSWERED : EXIT_UNREACHABLE; break;
        default: code = EXIT_UNREACHABLE; break;
        }
    }
    /* The first half second the far end sends may still be settling (playout, codec start). */
    skip = c->any_decoded ? c->first_decoded + c->rate / 2 : c->rx_len;
    /* Needs the rate of the recording. With nothing received c->rx is NULL and the length 0, and
       analyse returns before it reads. */
    a = analyse(c->rx, c->rx_len, skip, c->rate != 0 ? c->rate : 8000);

    printf("summary: peer %s\n", c->peer);
    printf("summary: call %s, ended by %s, status %u\n", c->confirmed ? "answered" : "not answered",
           end_reason_name(c->end_reason), (unsigned)c->status_code);
    if (c->confirmed) {
        printf("summary: codec %s, payload type %u, %u Hz, %u ms frames\n",
               c->have_info ? codec_name(c->info.codec) : "unknown", c->have_info ? (unsigned)c->info.payload_type : 0u,
               c->have_info ? (unsigned)c->info.clock_rate : 0u, c->have_info ? (unsigned)c->info.frame_ms : 0u);
        printf("summary: keying %s, %s%s\n", key_exchange_name(got_exchange), encrypted ? suite_name(got_suite) : "not encrypted",
               c->authenticated ? ", far end authenticated" : "");
        if (c->have_stats) {
            if (c->stats.has_round_trip && c->stats.round_trip_us > 60000000u) {
                /* No path of this world takes a minute: a figure like that is the stack's arithmetic. */
                printf("summary: rtcp round trip not credible (%.1f ms reported)\n",
                       (double)c->stats.round_trip_us / 1000.0);
            } else if (c->stats.has_round_trip) {
                printf("summary: rtcp round trip %.1f ms\n", (double)c->stats.round_trip_us / 1000.0);
            } else {
                printf("summary: rtcp round trip unknown (no report came back)\n");
            }
            printf("summary: packets sent %llu, received %llu, lost %llu, late %llu, jitter %.1f ms, loss rate %.3f\n",
                   (unsigned long long)c->stats.packets_sent, (unsigned long long)c->stats.packets_received,
                   (unsigned long long)c->stats.packets_lost, (unsigned long long)c->stats.packets_late,
                   (double)c->stats.jitter_us / 1000.0, (double)c->stats.loss_rate);
        }
        /* The counters are indexed by the result of brenvo_media_receive: 0 STUN, 1 RTP, 2
           dropped, 3 and 4 RTCP, 5 refused RTCP, 6 DTLS and 7 for what came before the keys. The
           arguments follow the text, not the index. */
        printf("summary: datagrams in: %llu RTP, %llu RTCP (%llu refused), %llu DTLS, %llu STUN, %llu dropped, "
               "%llu before keys\n",
               (unsigned long long)c->outcomes[1], (unsigned long long)(c->outcomes[3] + c->outcomes[4]),
               (unsigned long long)c->outcomes[5], (unsigned long long)c->outcomes[6],
               (unsigned long long)c->outcomes[0], (unsigned long long)c->outcomes[2],
               (unsigned long long)c->outcomes[7]);
        if (c->have_path) {
            printf("summary: media path: %s %s to %s %s\n", candidate_kind_name(c->path_local_kind), c->path_local,
                   candidate_kind_name(c->path_remote_kind), c->path_remote);
        }
        if (p->opt.block_direct) {
            printf("summary: datagrams kept from or to an address other than the TURN server's: %llu\n",
                   (unsigned long long)c->blocked);
        }
        printf("summary: frames played: %llu decoded, %llu concealed, %llu silent\n",
               (unsigned long long)c->frames_decoded, (unsigned long long)c->frames_concealed,
               (unsigned long long)c->frames_silent);
        if (a.valid) {
            printf("summary: received tone %.1f Hz, SNR %.1f dB, level %.1f dBFS (%u blocks)\n", a.hz, a.snr_db,
                   a.level_dbfs, (unsigned)a.blocks);
        } else {
            printf("summary: received no audio\n");
        }
        if (c->any_decoded && c->rate != 0) {
            /* Second by second, what was heard: the tone's frequency, or "-" for nothing. */
            size_t at;
            int shown = 0;
            printf("summary: heard by second:");
            /* Whole seconds only, counted from the first decoded sample, and at most 60. Each
               window holds five blocks of analyse, and a last part shorter than a second is not
               shown. */
            for (at = c->first_decoded; at + c->rate <= c->rx_len && shown < 60; at += c->rate, ++shown) {
                analysis w = analyse(c->rx, at + c->rate, at, c->rate);
                /* Below 10 dB the strongest frequency says little, since noise has one too, so the
                   second shows as a dash. */
                if (w.valid && w.snr_db >= 10.0) {
                    printf(" %.0f", w.hz);
                } else {
                    printf(" -");
                }
            }
            printf("\n");
        }
        if (c->digits_received[0]) printf("summary: digits received %s\n", c->digits_received);
        if (p->opt.expect_hz > 0) {
            /* One percent plus 2 Hz: 12 Hz for a 1000 Hz tone. The fixed part keeps low tones from
               needing more precision than the measurement gives. */
            double tolerance = p->opt.expect_hz * 0.01 + 2.0;
            if (!a.valid || fabs(a.hz - p->opt.expect_hz) > tolerance || a.snr_db < p->opt.min_snr_db) {
                printf("summary: expected a %.1f Hz tone with SNR of at least %.1f dB: not what arrived\n",
                       p->opt.expect_hz, p->opt.min_snr_db);
                code = EXIT_NO_AUDIO;
            }
        } else if (!a.valid && !p->opt.no_audio_check) {
            code = EXIT_NO_AUDIO;
        }
        /* Looked at last and only when the rest was fine, so missing audio is reported as such and
           does not turn into a keying error. */
        if (code == EXIT_OK && want != BRENVO_KEY_EXCHANGE_NONE && (got_exchange != want || !encrypted)) {
            printf("summary: media keyed by %s, %s, and %s was asked for\n", key_exchange_name(got_exchange),
                   encrypted ? "encrypted" : "not encrypted", key_exchange_name(want));
            code = EXIT_INSECURE;
        }
    }
    if (p->opt.record != NULL && c->rx_len > 0) {
        /* Written for unanswered calls too when early media was heard. A failed write prints
           nothing here and does not change the code. */
        if (wav_write(p->opt.record, c->rx, c->rx_len, c->rate) == 0) {
            printf("summary: far end's audio written to %s (%.1f s)\n", p->opt.record,
                   (double)c->rx_len / (double)(c->rate ? c->rate : 8000));
        }
    }
    {
        brenvo_counters_t k;
        memset(&k, 0, sizeof k);
        k.size = sizeof k;
        if (brenvo_stack_counters(p->stack, &k) == BRENVO_STATUS_OK) {
            printf("summary: counters: ended local %llu, remote %llu, refused %llu, cancelled %llu, unreachable %llu; "
                   "requests resent %llu, responses resent %llu, transactions timed out %llu\n",
                   (unsigned long long)k.calls_ended_local_hangup, (unsigned long long)k.calls_ended_remote_hangup,
                   (unsigned long long)k.calls_ended_refused, (unsigned long long)k.calls_ended_cancelled,
                   (unsigned long long)k.calls_ended_unreachable, (unsigned long long)k.requests_retransmitted,
                   (unsigned long long)k.responses_retransmitted, (unsigned long long)k.transactions_timed_out);
        }
    }
    printf("summary: result %d\n", code);
    fflush(stdout);
    close_media_sockets(p, c);
    free(c->rx);
    /* Frees the slot for the next incoming call; the descriptors go back to -1 because 0 is a real
       one. */
    memset(c, 0, sizeof *c);
    c->fd = c->rtcp_fd = -1;
    return code;
}

static int setup(phone *p) {
    brenvo_stack_config_t sc;
    brenvo_account_config_t ac;
    uint8_t entropy[32], seed[32];
    char registrar_uri[300], next_hop[BRENVO_ADDRESS_BYTES], contact[300], domain[BRENVO_ADDRESS_BYTES];
    FILE *random = fopen("/dev/urandom", "rb");
    const options *o = &p->opt;

    /* Two separate draws of 32 bytes, one for the stack and one for its media. The phone does not
       start on a short read, as the stack builds its unpredictable values on them. */
    if (random == NULL || fread(entropy, 1, 32, random) != 32 || fread(seed, 1, 32, random) != 32) {
        fprintf(stderr, "brenvo_phone: no randomness from /dev/urandom\n");
        if (random != NULL) fclose(random);
        return EXIT_SETUP;
    }
    fclose(random);
    /* Bound before the stack is created, because the stack is told the real address, with the port
       the system chose when --bind ended in :0. */
    p->sip_fd = udp_open(o->bind, p->sip_address, sizeof p->sip_address, 1);
    if (p->sip_fd < 0) return EXIT_SETUP;
    if (o->transport != BRENVO_TRANSPORT_UDP) {
        /* Given the bound address and not --bind, so TCP gets the same port number as UDP even
           when that was chosen by the system. */
        p->listen_fd = tcp_listen(p->sip_address);
        if (p->listen_fd < 0) return EXIT_SETUP;
    }
#ifdef PHONE_TLS
    if (o->transport == BRENVO_TRANSPORT_TLS && tls_setup(p) != 0) return EXIT_SETUP;
#endif

    memset(&sc, 0, sizeof sc);
    sc.size = sizeof sc;
    /* The stack reports through on_event with p as its argument, so p has to outlive the stack.
       main keeps it static and destroys the stack before it ends. */
    sc.event_callback = on_event;
    sc.event_user_data = p;
    sc.transport = BRENVO_TRANSPORT_UDP;
    sc.bind_address = p->sip_address;
    sc.bind_address_len = strlen(p->sip_address);
    sc.user_agent = "brenvo_phone";
    sc.user_agent_len = strlen(sc.user_agent);
    sc.entropy = entropy;
    sc.entropy_len = sizeof entropy;
    sc.media_seed = seed;
    sc.media_seed_len = sizeof seed;
    sc.timer_t1_ms = o->t1_ms;
    sc.rtp_port_min = o->rtp_min;
    sc.rtp_port_max = o->rtp_max;
    if (o->srtp_suites != NULL) {
        sc.srtp_suites = o->srtp_suites;
        sc.srtp_suites_len = strlen(o->srtp_suites);
    }
    sc.media_clock_unix_seconds = (uint64_t)time(NULL);
    sc.ice = o->ice;
    if (o->turn != NULL) {
        /* The TURN server answers Binding requests too: one server for the mapping and the relay. */
        sc.nat = BRENVO_NAT_STUN;
        sc.stun_server = o->turn;
        sc.stun_server_len = strlen(o->turn);
        sc.turn_server = o->turn;
        sc.turn_server_len = strlen(o->turn);
        sc.turn_username = o->turn_user;
        sc.turn_username_len = strlen(o->turn_user);
        sc.turn_password = (const uint8_t *)o->turn_password;
        sc.turn_password_len = strlen(o->turn_password);
        sc.turn_transport = BRENVO_TRANSPORT_UDP;
    }
    /* From here on p->stack is set, and main takes care of the stack on each later failure as
       well. Earlier failures leave just sockets and TLS contexts to clean up. */
    if (failed("brenvo_stack_create", brenvo_stack_create(&sc, &p->stack))) return EXIT_SETUP;
    memset(entropy, 0, sizeof entropy);
    memset(seed, 0, sizeof seed);

    copy_text(domain, sizeof domain, o->domain != NULL ? o->domain : p->sip_address,
              strlen(o->domain != NULL ? o->domain : p->sip_address));
    snprintf(p->aor, sizeof p->aor, "sip:%s@%s", o->user, domain);
    snprintf(contact, sizeof contact, "sip:%s@%s%s", o->user, p->sip_address,
             o->transport == BRENVO_TRANSPORT_TCP   ? ";transport=tcp"
             : o->transport == BRENVO_TRANSPORT_TLS ? ";transport=tls"
                                                    : "");
    /* The first that applies wins: the registrar, the proxy, the host of the call's target, and
       for a phone that only waits its own address, since the account needs one. */
    if (o->registrar != NULL) {
        snprintf(next_hop, sizeof next_hop, "%s", o->registrar);
    } else if (o->proxy != NULL) {
        snprintf(next_hop, sizeof next_hop, "%s", o->proxy);
    } else if (o->call != NULL) {
        uri_host_port(o->call, next_hop, sizeof next_hop);
    } else {
        snprintf(next_hop, sizeof next_hop, "%s", p->sip_address);
    }
    memset(&ac, 0, sizeof ac);
    ac.size = sizeof ac;
    ac.aor = p->aor;
    ac.aor_len = strlen(p->aor);
    ac.contact = contact;
    ac.contact_len = strlen(contact);
    if (o->server != NULL) {
        ac.server_uri = o->server;
        ac.server_uri_len = strlen(o->server);
        ac.registrar = o->server;
        ac.registrar_len = strlen(o->server);
        ac.stream_protocol = o->transport; /* what to locate; over TCP or TLS a connection of its own */
    } else {
        /* Empty only when the URI given to --call names no host that fits, for then uri_host_port
           wrote nothing. */
        if (next_hop[0] == '\0') {
            fprintf(stderr, "brenvo_phone: no next hop: give --proxy or --registrar\n");
            return EXIT_USAGE;
        }
        ac.registrar_address = next_hop;
        ac.registrar_address_len = strlen(next_hop);
        /* Requests to the next hop go over a connection of the account's own; a phone that only waits for
         * calls has no next hop but itself, and answers on the connections the far end opens. */
        if (o->transport != BRENVO_TRANSPORT_UDP && (o->registrar != NULL || o->proxy != NULL || o->call != NULL)) {
            ac.stream_protocol = o->transport;
        }
        if (o->registrar != NULL) {
            snprintf(registrar_uri, sizeof registrar_uri, "sip:%s", domain);
            ac.registrar = registrar_uri;
            ac.registrar_len = strlen(registrar_uri);
        }
    }
    /* Without a password no credentials are set, and the digest user is the same name as in the
       address of record. */
    if (o->password != NULL) {
        ac.auth_user = o->user;
        ac.auth_user_len = strlen(o->user);
        ac.auth_password = (const uint8_t *)o->password;
        ac.auth_password_len = strlen(o->password);
    }
    ac.expires_seconds = 300;
    if (failed("brenvo_account_add", brenvo_account_add(p->stack, &ac, &p->account))) return EXIT_SETUP;
    say("account %s, contact %s, next hop %s", p->aor, contact, o->server != NULL ? o->server : next_hop);
    if (o->registrar != NULL || o->server != NULL) {
        /* This only sends the request. Whether it was accepted arrives as an event, which run
           waits for before it calls or announces itself. */
        if (failed("brenvo_account_register", brenvo_account_register(p->stack, p->account, now_ms()))) {
            return EXIT_REGISTRATION;
        }
    }
    return EXIT_OK;
}

static int presence_asked(const options *o) { return o->watch != NULL || o->publish != NULL || o->message != NULL; }

/* Publishes a presence as --publish writes it; the activity goes with the first only. */
static int publish_presence(phone *p, const char *text, uint32_t activity, uint64_t now) {
    brenvo_presence_t pr;
    /* The first colon splits state and note, so a note may hold colons itself: "open:back at 5:30"
       gives the note "back at 5:30". Without a colon note stays NULL and none is published. */
    const char *note = strchr(text, ':');
    memset(&pr, 0, sizeof pr);
    pr.size = sizeof pr;
    pr.basic = presence_basic(text);
    pr.activity = activity;
    if (note != NULL) {
        pr.note = note + 1;
        pr.note_len = strlen(note + 1);
    }
    say("publishing %s", text);
    /* Nonzero on failure, the same sense as failed, and both callers turn it into EXIT_LIBRARY. */
    return failed("brenvo_account_publish_presence", brenvo_account_publish_presence(p->stack, p->account, &pr, now));
}

/* Once registered: the watch, the publication and the message. */
static int start_presence(phone *p, uint64_t now) {
    const options *o = &p->opt;
    /* Set before the requests go out, so a turn that comes later does not send them again. */
    p->presence_started = 1;
    p->poll_now = 1;
    if (o->watch != NULL) {
        brenvo_subscribe_config_t sc;
        memset(&sc, 0, sizeof sc);
        sc.size = sizeof sc;
        sc.target = o->watch;
        sc.target_len = strlen(o->watch);
        sc.package = "presence";
        sc.package_len = strlen(sc.package);
        sc.expires_seconds = 300;
        /* The handle is kept to tell this subscription's notifications from others when they are
           counted. */
        if (failed("brenvo_account_subscribe", brenvo_account_subscribe(p->stack, p->account, &sc, &p->watching, now))) {
            return EXIT_LIBRARY;
        }
        say("watching %s", o->watch);
    }
    if (o->publish != NULL && publish_presence(p, o->publish, o->activity, now)) return EXIT_LIBRARY;
    if (o->message != NULL) {
        BrenvoHandle m;
        const char *type = o->message_type != NULL ? o->message_type : "text/plain";
        if (failed("brenvo_account_message",
                   brenvo_account_message(p->stack, p->account, o->message, strlen(o->message), type, strlen(type),
                                          (const uint8_t *)o->message_text, strlen(o->message_text), &m, now))) {
            return EXIT_LIBRARY;
        }
        say("message to %s: %zu bytes of %s", o->message, strlen(o->message_text), type);
    }
    return EXIT_OK;
}

/* At the end of a stay for presence and messages: 0 when each thing asked for happened. */
static int presence_summary(const phone *p) {
    const options *o = &p->opt;
    int ok = 1;
    if (o->watch != NULL) {
        printf("summary: %u notifications of %s\n", p->presence_seen, o->watch);
        ok = ok && p->presence_seen > 0;
    }
    if (o->publish != NULL) {
        printf("summary: %u publications taken\n", p->publications);
        /* With --republish both publications have to be accepted, since the count does not say
           which of them was. */
        ok = ok && p->publications >= (o->republish != NULL ? 2u : 1u);
    }
    if (o->message != NULL) {
        printf("summary: message status %u\n", (unsigned)p->message_status);
        ok = ok && p->message_status >= 200 && p->message_status < 300;
    }
    return ok ? EXIT_OK : EXIT_UNREACHABLE;
}

/* The loop: wait on the sockets until the next deadline, feed what arrived, poll, send. */
static int run(phone *p) {
    /* One turn acts on signals, polls the stack when due, does what its events asked for, runs the
       calls, sends, and then waits on the sockets until the nearest time. Actions that call the
       stack set poll_now so the stack is polled again without waiting. The return value is the
       exit code; sockets still open are left to main. */
    const options *o = &p->opt;
    int registering = o->registrar != NULL || o->server != NULL;
    int placed = 0;
    brenvo_poll_result_t result;

    p->deadline = now_ms() + (uint64_t)(o->timeout_s * 1000.0);
    p->poll_now = 1;
    for (;;) {
        struct pollfd fds[6 + PHONE_MAX_STREAMS];
        nfds_t nfds = 1, media_at = 0, consult_at = 0, first_stream;
        uint64_t now = now_ms(), wake;
        int wait_ms;
        phone_call *c = &p->call;

        /* The call is over; a consultation call still up is waited for (its far end ends it once it is replaced),
         * and hung up when it lingers. */
        if (p->leaving) {
            if (!p->consult.live) return p->exit_code;
            /* Normally the consultation's far end ends this call once it has replaced the
               transferred one. After 3 s this end does it. hung_up keeps the request from being
               repeated while the end is awaited. */
            if (!p->consult.ended && !p->consult.hung_up && now >= p->leaving_at + 3000) {
                say("the consultation call outlasts the call: hanging it up");
                p->consult.hung_up = 1;
                p->poll_now = 1;
                (void)failed("brenvo_call_hangup", brenvo_call_hangup(p->stack, p->consult.call, now));
            }
        }
        if (interrupted) {
            say("interrupted");
            /* The first signal hangs up in an orderly way and the loop goes on until the call has
               ended. A second one, or a signal without a running call, leaves at once. */
            if (c->live && !c->ended && !c->hung_up) {
                c->hung_up = 1;
                (void)brenvo_call_hangup(p->stack, c->call, now);
            } else {
                return p->exit_code != EXIT_OK ? p->exit_code : EXIT_UNREACHABLE;
            }
            interrupted = 0;
        }
        if (p->poll_now || now >= p->next_poll_at) {
            BrenvoStatus s;
            memset(&result, 0, sizeof result);
            result.size = sizeof result;
            /* Cleared before the poll and not after it, or a request made by an event during the
               poll would be lost. */
            p->poll_now = 0; /* an event handled during the poll may ask for another */
            s = brenvo_stack_poll(p->stack, now, &result);
            if (failed("brenvo_stack_poll", s)) return EXIT_LIBRARY;
            if (result.events_unclaimed > 0) {
                say("%u of the stack's events have no kind this interface delivers", (unsigned)result.events_unclaimed);
            }
            /* Without a deadline the stack is still polled once a second. */
            p->next_poll_at = result.has_deadline ? now + result.next_poll_in_ms : now + 1000;
        }
        if (p->lookup_count > 0) {
            answer_lookups(p, now);
            p->poll_now = 1;
        }
        if (p->wanted_count > 0) open_wanted_streams(p);
        if (registering && p->registration_failed) {
            printf("summary: registration failed, status %u\n", (unsigned)p->registration_status);
            return EXIT_REGISTRATION;
        }
        /* Scripts wait for this line, so it goes out with printf even under --quiet, once, and not
           before a requested registration has succeeded. */
        if (o->call == NULL && !p->announced && (!registering || p->registered_once)) {
            p->announced = 1;
            printf("waiting for calls on %s\n", p->aor);
            fflush(stdout);
        }
        if (presence_asked(o) && !p->presence_started && (!registering || p->registered_once)) {
            int code = start_presence(p, now);
            if (code != EXIT_OK) return code;
        }
        /* Counted from the acceptance of the first publication, so a slow server shifts the second
           one as well and the two cannot be mixed up. */
        if (o->republish != NULL && !p->republished && p->publications > 0 &&
            now >= p->published_at + (uint64_t)(o->republish_at_s * 1000.0)) {
            p->republished = 1;
            p->poll_now = 1;
            if (publish_presence(p, o->republish, BRENVO_ACTIVITY_NONE, now)) return EXIT_LIBRARY;
        }
        /* A caller without a registrar whose connection to the next hop never came up has no way to call. */
        if (o->call != NULL && !placed && !registering && p->flow_failure[0] != '\0') {
            printf("summary: no connection to %s\n", p->flow_failure);
            return EXIT_UNREACHABLE;
        }
        /* A caller places its call once registered (or at once without a registrar), over a connection to the
         * next hop once there is one when it speaks TCP or TLS. */
        if (o->call != NULL && !placed && (!registering || p->registered_once) &&
            (o->transport == BRENVO_TRANSPORT_UDP || p->flow_up)) {
            int code = place_call(p, now);
            if (code != EXIT_OK) return code;
            placed = 1;
            p->poll_now = 1;
        }
        if (c->live) {
            /* Comes first, because an answer or a new call made here may already have media for
               the steps below in the same turn. */
            call_actions(p, c, now);
            if (c->confirmed && !c->ended) acquire_media(p, c, now);
            else if (c->media_started && !c->ended) acquire_media(p, c, now);
            run_audio(p, c, now);
            /* An event from the media must not wait for the next deadline, hence the immediate
               poll when something of that kind came in. */
            if (pump_media(p, c, now)) p->poll_now = 1;
            if (p->opt.turn != NULL) drain_stun(p, c);
            /* Four times a second is often enough to have fresh figures when the media ends
               without warning, and cheap beside the audio work. */
            if (c->media != BRENVO_HANDLE_NONE && now >= c->sampled_at + 250) {
                sample_media(c, now);
                c->sampled_at = now;
            }
            if (c->ended) {
                /* The order counts. Releasing takes the last sample, then signalling and the RTCP
                   goodbye go out while the sockets are open, and finish_call closes them. */
                release_media(c, now);
                drain_signalling(p);
                drain_farewells(p);
                p->last_call_exit = finish_call(p, c);
                /* Keeps the first failure: calls that end with 0, 8 and 5 give an exit code of 8. */
                if (p->exit_code == EXIT_OK) p->exit_code = p->last_call_exit;
                ++p->calls_done;
                if (o->call != NULL || p->calls_done >= o->calls) {
                    /* c is no longer live here, but a consultation may still be up. The phone then
                       stays for it with leaving set instead of returning. */
                    if (!p->consult.live) return p->exit_code;
                    p->leaving = 1;
                    p->leaving_at = now;
                }
            }
        }
        if (p->consult.live) run_consultation(p, now);
        drain_signalling(p);
        drain_farewells(p);

        /* Read again, because the work above, a name lookup above all, may have taken time and the
           waiting time is computed from this value. */
        now = now_ms();
        if (now >= p->deadline) {
            if (p->consult.live && !p->consult.ended && !p->consult.hung_up) {
                p->consult.hung_up = 1;
                (void)brenvo_call_hangup(p->stack, p->consult.call, now);
                p->poll_now = 1;
                if (!c->live || c->ended) {
                    /* The main call is already over, so 5 more seconds are granted for the
                       consultation alone. Otherwise the main call's branch below grants them for
                       both. */
                    p->deadline = now + 5000;
                    continue;
                }
            }
            if (c->live && !c->ended) {
                if (!c->hung_up) {
                    say("time is up: hanging up");
                    c->hung_up = 1;
                    sample_media(c, now);
                    (void)brenvo_call_hangup(p->stack, c->call, now);
                    p->poll_now = 1;
                    p->deadline = now + 5000; /* room for the call to end */
                    continue;
                }
                /* Reached when the 5 s after the hang-up have passed too, so the far end and the
                   stack brought no end event. The program does not wait any longer. */
                say("the call did not end in time");
                return EXIT_UNREACHABLE;
            }
            if (registering && !p->registered_once) {
                printf("summary: no registration within %.1f s\n", o->timeout_s);
                return EXIT_REGISTRATION;
            }
            /* A stay for presence has the timeout as its normal end, so it is judged by what was
               achieved and not reported as a lack of calls. */
            if (o->call == NULL && presence_asked(o)) return presence_summary(p);
            if (o->call == NULL && p->calls_done == 0) {
                printf("summary: no call arrived within %.1f s\n", o->timeout_s);
                return EXIT_UNREACHABLE;
            }
            return p->exit_code;
        }

        /* wake starts with the stack's wish and is only moved earlier from here on, by the
           deadline, the next audio frame and the checks that have no event of their own. */
        wake = p->poll_now ? now : p->next_poll_at;
        if (p->deadline < wake) wake = p->deadline;
        if (c->live && c->media != BRENVO_HANDLE_NONE && c->frame_samples != 0 && c->next_frame_at < wake) {
            wake = c->next_frame_at;
        }
        if (c->live && (c->answer_at != 0 || c->confirmed || (!c->confirmed && o->cancel_after_s >= 0))) {
            if (now + 10 < wake) wake = now + 10; /* scheduled actions are checked often enough */
        }
        /* Before the answer no event announces that media has become available, so it is looked
           for every 20 ms. */
        if (c->live && !c->confirmed && c->media == BRENVO_HANDLE_NONE && now + 20 < wake) wake = now + 20;
        if (p->consult.live && now + 10 < wake) wake = now + 10;
        /* The difference is formed only when wake lies ahead, because both are unsigned and would
           wrap. The cap of one second keeps the value within int. */
        wait_ms = wake > now ? (int)(wake - now) : 0;
        if (wait_ms > 1000) wait_ms = 1000;
        fds[0].fd = p->sip_fd;
        fds[0].events = POLLIN;
        fds[0].revents = 0;
        /* The pair is added together, RTP at media_at and RTCP right behind it, which the test
           after the poll relies on. Index 0 is the SIP socket, so media_at 0 can mean that no call
           is included. */
        if (c->live && c->fd >= 0) {
            media_at = nfds;
            fds[nfds].fd = c->fd;
            fds[nfds].events = POLLIN;
            fds[nfds++].revents = 0;
            fds[nfds].fd = c->rtcp_fd;
            fds[nfds].events = POLLIN;
            fds[nfds++].revents = 0;
        }
        if (p->consult.live && p->consult.fd >= 0) {
            consult_at = nfds;
            fds[nfds].fd = p->consult.fd;
            fds[nfds].events = POLLIN;
            fds[nfds++].revents = 0;
            fds[nfds].fd = p->consult.rtcp_fd;
            fds[nfds].events = POLLIN;
            fds[nfds++].revents = 0;
        }
        first_stream = add_stream_fds(p, fds, &nfds, &wait_ms);
        /* A negative result is mostly a signal that interrupted the wait. The sets are then not
           looked at, and the next turn acts on the flag. */
        if (poll(fds, nfds, wait_ms) >= 0) {
            if (consult_at != 0 && ((fds[consult_at].revents | fds[consult_at + 1].revents) & POLLIN)) {
                leg = "consultation: ";
                if (pump_media(p, &p->consult, now_ms())) p->poll_now = 1;
                leg = "";
            }
            /* A call may end or change its sockets while a message is handled, but pump_media
               works from the call's present state and not from the descriptors in fds. */
            if (fds[0].revents & POLLIN) read_signalling(p);
            if (media_at != 0 && ((fds[media_at].revents | fds[media_at + 1].revents) & POLLIN) &&
                pump_media(p, c, now_ms())) {
                p->poll_now = 1;
            }
            serve_stream_fds(p, fds, first_stream, nfds);
        }
    }
}

int main(int argc, char **argv) {
    /* Static because it holds the connection and call tables with their buffers, which are large
       for a stack frame. */
    static phone p;
    int code;
    clock_origin = now_ms();
    memset(&p, 0, sizeof p);
    p.sip_fd = -1;
    p.listen_fd = -1;
    /* The descriptors must not stay 0 after the memset: the clean-up below and the close functions
       take every value from 0 up as open. */
    p.call.fd = p.call.rtcp_fd = -1;
    p.consult.fd = p.consult.rtcp_fd = -1;
    {
        int i;
        for (i = 0; i < PHONE_MAX_STREAMS; ++i) p.streams[i].fd = -1;
    }
    if (parse_options(argc, argv, &p.opt) != 0) {
        usage(stderr);
        return EXIT_USAGE;
    }
    quiet = p.opt.quiet;
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    /* Read before the sockets are opened, so a bad file ends the program as a usage error with
       nothing to undo but memory. */
    if (p.opt.play != NULL && wav_read(p.opt.play, &p.play) != 0) return EXIT_USAGE;
    code = setup(&p);
    if (code == EXIT_OK) code = run(&p);
    if (p.stack != BRENVO_HANDLE_NONE) {
        /* Done before the stack is destroyed, because closing also returns the port and the relay
           to it. */
        if (p.call.live) close_media_sockets(&p, &p.call);
        if (p.consult.live) close_media_sockets(&p, &p.consult);
        if (p.registered_once && p.registration == BRENVO_REGISTRATION_STATE_REGISTERED) {
            /* Take the binding away before leaving; give it a moment to be answered. */
            uint64_t until = now_ms() + 1000;
            if (brenvo_account_unregister(p.stack, p.account, now_ms()) == BRENVO_STATUS_OK) {
                /* A small loop of its own, without calls or audio. on_event updates registration
                   during the poll, and the loop ends when that says unregistered or after one
                   second, so a server that does not answer cannot hold the exit. */
                while (now_ms() < until && p.registration != BRENVO_REGISTRATION_STATE_UNREGISTERED) {
                    struct pollfd f[2 + PHONE_MAX_STREAMS];
                    nfds_t n = 1, first;
                    int wait_ms = 20;
                    /* At the start of each round, so the unregister request leaves before the
                       first wait and an answer to an authentication challenge leaves before the
                       next. */
                    drain_signalling(&p);
                    f[0].fd = p.sip_fd;
                    f[0].events = POLLIN;
                    f[0].revents = 0;
                    first = add_stream_fds(&p, f, &n, &wait_ms);
                    if (poll(f, n, wait_ms) > 0) {
                        if (f[0].revents & POLLIN) read_signalling(&p);
                        serve_stream_fds(&p, f, first, n);
                    }
                    (void)brenvo_stack_poll(p.stack, now_ms(), NULL);
                }
            }
        }
        (void)brenvo_stack_destroy(p.stack);
    }
    {
        int i;
        for (i = 0; i < PHONE_MAX_STREAMS; ++i) {
            /* stream_free instead of stream_end, since the stack is already destroyed and cannot
               be told of the closing. */
            if (p.streams[i].fd >= 0) stream_free(&p.streams[i]);
        }
    }
#ifdef PHONE_TLS
    /* After the connections, whose TLS objects were made from these contexts. Freeing NULL is
       allowed, so runs without TLS or without a certificate need no test. */
    SSL_CTX_free(p.tls_client);
    SSL_CTX_free(p.tls_server);
#endif
    if (p.listen_fd >= 0) close(p.listen_fd);
    if (p.sip_fd >= 0) close(p.sip_fd);
    free(p.play.samples);
    /* Printed even with --quiet, so that a log shows the result when the shell's exit status is
       not recorded. */
    printf("exit %d\n", code);
    return code;
}
