#pragma once
// A kamailio the test starts on 127.0.0.1 as a presence server for the domain
// example.com: its presence and presence_xml modules take every PUBLISH and
// SUBSCRIBE (presentities kept in memory, the tables they still open in a
// db_text directory of the test's own), its registrar binds REGISTERs
// without a challenge, and a MESSAGE or any other request outside a dialog
// goes to the contacts bound for its Request-URI. Every watcher is allowed
// (force_active), so a subscription is active at once.
// With `PresenceOptions` it also serves the dialog and message-summary
// packages, answers a PUBLISH below a shortest lifetime with 423 and
// Min-Expires (from the script: the presence module's min_expires checks
// SUBSCRIBE only), and challenges every PUBLISH and SUBSCRIBE with auth_db
// against a db_text table of users. It can be stopped and started again on its port, which
// forgets every publication and subscription it held.

// It needs no part of the library but its loopback helpers, so that tests of
// the C interface start it too; BRENVO_KAMAILIO names the program.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../nat/loopback.h"
#include "sip_ping.h"

namespace brenvo::test::presence_peer {

namespace lb = brenvo::test::loopback;

// kamailio, when it and the modules the server loads are installed; else empty.
inline bool has_modules(std::initializer_list<const char*> modules) {
    for (const char* module : modules) {
        if (::access((std::string("/usr/lib/x86_64-linux-gnu/kamailio/modules/") + module).c_str(), R_OK) != 0)
            return false;
    }
    return true;
}

inline std::string presence_program() {
    const std::string path = BRENVO_KAMAILIO;
    if (path.empty() || ::access(path.c_str(), X_OK) != 0) return {};
    if (!has_modules({"registrar.so", "presence.so", "presence_xml.so", "db_text.so"})) return {};
    return path;
}

// How each PUBLISH and SUBSCRIBE is challenged: not at all, with 401 and
// WWW-Authenticate, or with 407 and Proxy-Authenticate.
enum class Challenge { None, Www, Proxy };

struct PresenceUser {
    std::string name;
    std::string password;
};

struct PresenceOptions {
    // Caps the lifetime kamailio grants a publication or a subscription; it
    // drops an expired one within `clean_period` 1 s.
    int max_expires_s = 60;
    // A PUBLISH asking for less (but not 0) is answered 423 with Min-Expires; 0: no check.
    int publish_min_expires_s = 0;
    Challenge challenge = Challenge::None;
    std::vector<PresenceUser> users;  // the realm example.com's, for a challenge
    // presence_dialoginfo and presence_mwi beside presence_xml.
    bool dialog_and_message_summary = false;
};

// Whether kamailio and the modules the options need are installed; else why not.
inline std::string missing_for(const PresenceOptions& o) {
    if (presence_program().empty()) return "kamailio with its presence modules is not installed";
    if (o.challenge != Challenge::None && !has_modules({"auth.so", "auth_db.so"}))
        return "kamailio's auth and auth_db modules are not installed";
    if (o.dialog_and_message_summary && !has_modules({"presence_dialoginfo.so", "presence_mwi.so"}))
        return "kamailio's presence_dialoginfo and presence_mwi modules are not installed";
    return {};
}

class PresenceServer {
public:
    PresenceServer(std::uint16_t port, int max_expires_s)
        : PresenceServer(port, lasting(max_expires_s)) {}
    PresenceServer(std::uint16_t port, PresenceOptions options) : port_(port), options_(std::move(options)) {
        dir_ = ::testing::TempDir() + "kamailio_presence_" + std::to_string(::getpid()) + "_" + std::to_string(port_);
        std::filesystem::create_directories(dir_ + "/db");
        write_tables();
        std::ofstream(dir_ + "/k.cfg") << config();
        start();
    }
    PresenceServer(const PresenceServer&) = delete;
    PresenceServer& operator=(const PresenceServer&) = delete;
    ~PresenceServer() {
        child_.reset();
        std::filesystem::remove_all(dir_);
    }

    SocketAddress address() const { return SocketAddress(IpAddress::v4(127, 0, 0, 1), port_); }
    // What every run so far wrote, the earliest first.
    std::string log() const {
        std::string out;
        for (int run = 1; run <= runs_; ++run) {
            std::ifstream in(log_path(run));
            out.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{});
        }
        return out;
    }
    bool ready(int wait_ms = 5000) const { return kamailio_ping::answers_options(address(), wait_ms); }

    // Stops it; everything it held is gone, as kamailio keeps it in memory.
    void stop() { child_.reset(); }
    // Starts it (again) on the same port with the same configuration.
    void start() {
        child_.reset();
        ++runs_;
        child_ = std::make_unique<lb::Child>(
            std::vector<std::string>{presence_program(), "-DD", "-E", "-f", dir_ + "/k.cfg", "-m", "64", "-M", "8",
                                     "-Y", dir_, "-w", dir_},
            log_path(runs_));
    }

private:
    static PresenceOptions lasting(int max_expires_s) {
        PresenceOptions o;
        o.max_expires_s = max_expires_s;
        return o;
    }
    std::string log_path(int run) const {
        return dir_ + (run == 1 ? std::string("/kamailio.log") : "/kamailio." + std::to_string(run) + ".log");
    }

    // The column lines of the tables the presence modules check at start
    // (kamailio 5.6's schema versions).
    void write_tables() const {
        const std::string db = dir_ + "/db/";
        std::ofstream(db + "version") << "table_name(string) table_version(int) \npresentity:5\nactive_watchers:12\n"
                                         "watchers:3\nxcap:4\nsubscriber:7\n";
        std::ofstream users(db + "subscriber");
        users << "id(int,auto) username(string) domain(string) password(string) ha1(string,null) ha1b(string,null) \n";
        int id = 0;
        for (const PresenceUser& u : options_.users)
            users << ++id << ":" << u.name << ":example.com:" << u.password << "::\n";
        std::ofstream(db + "presentity")
            << "id(int,auto) username(string) domain(string) event(string) etag(string) expires(int) "
               "received_time(int) body(string) sender(string) priority(int) ruid(string,null) \n";
        std::ofstream(db + "active_watchers")
            << "id(int,auto) presentity_uri(string) watcher_username(string) watcher_domain(string) "
               "to_user(string) to_domain(string) event(string) event_id(string,null) to_tag(string) "
               "from_tag(string) callid(string) local_cseq(int) remote_cseq(int) contact(string) "
               "record_route(string,null) expires(int) status(int) reason(string,null) version(int) "
               "socket_info(string) local_contact(string) from_user(string) from_domain(string) updated(int) "
               "updated_winfo(int) flags(int) user_agent(string,null) \n";
        std::ofstream(db + "watchers") << "id(int,auto) presentity_uri(string) watcher_username(string) "
                                          "watcher_domain(string) event(string) status(int) reason(string,null) "
                                          "inserted_time(int) \n";
        std::ofstream(db + "xcap") << "id(int,auto) username(string) domain(string) doc(string) doc_type(int) "
                                      "etag(string) source(int) doc_uri(string) port(int) \n";
    }

    std::string config() const {
        const PresenceOptions& o = options_;
        const std::string port = std::to_string(port_);
        const std::string db = "text://" + dir_ + "/db";
        std::string modules;
        std::string checks;  // the challenge first, then the lifetime
        std::string brief;
        if (o.dialog_and_message_summary) {
            modules += "loadmodule \"presence_dialoginfo.so\"\nloadmodule \"presence_mwi.so\"\n";
        }
        if (o.publish_min_expires_s > 0) {
            const std::string least = std::to_string(o.publish_min_expires_s);
            brief = "  if (is_method(\"PUBLISH\") && is_present_hf(\"Expires\") && $(hdr(Expires){s.int}) > 0 &&\n"
                      "      $(hdr(Expires){s.int}) < " + least + ") {\n"
                      "    append_to_reply(\"Min-Expires: " + least + "\\r\\n\");\n"
                      "    sl_send_reply(\"423\", \"Interval Too Brief\");\n    exit;\n  }\n";
        }
        if (o.challenge != Challenge::None) {
            modules += "loadmodule \"auth.so\"\nloadmodule \"auth_db.so\"\n"
                       "modparam(\"auth_db\", \"db_url\", \"" + db + "\")\n"
                       "modparam(\"auth_db\", \"calculate_ha1\", 1)\n"
                       "modparam(\"auth_db\", \"password_column\", \"password\")\n"
                       "modparam(\"auth_db\", \"use_domain\", 0)\n";
            const bool www = o.challenge == Challenge::Www;
            checks += std::string("  if (!") + (www ? "www_authorize" : "proxy_authorize") +
                      "(\"example.com\", \"subscriber\")) {\n    " +
                      (www ? "www_challenge" : "proxy_challenge") + "(\"example.com\", \"0\");\n    exit;\n  }\n" +
                      "  consume_credentials();\n";
        }
        return "#!KAMAILIO\ndebug=2\nlog_stderror=yes\nchildren=2\nauto_aliases=no\n"
               "listen=udp:127.0.0.1:" + port + "\nalias=\"example.com\"\n"
               "mpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n"
               "loadmodule \"kex.so\"\nloadmodule \"tm.so\"\nloadmodule \"sl.so\"\nloadmodule \"pv.so\"\n"
               "loadmodule \"rr.so\"\nloadmodule \"maxfwd.so\"\nloadmodule \"textops.so\"\n"
               "loadmodule \"siputils.so\"\nloadmodule \"usrloc.so\"\nloadmodule \"registrar.so\"\n"
               "loadmodule \"db_text.so\"\nloadmodule \"presence.so\"\nloadmodule \"presence_xml.so\"\n" +
               modules +
               "modparam(\"usrloc\", \"db_mode\", 0)\n"
               "modparam(\"presence\", \"db_url\", \"" + db + "\")\n"
               "modparam(\"presence\", \"subs_db_mode\", 0)\n"
               "modparam(\"presence\", \"publ_cache\", 2)\n"
               "modparam(\"presence\", \"clean_period\", 1)\n"
               "modparam(\"presence\", \"max_expires\", " + std::to_string(o.max_expires_s) + ")\n"
               "modparam(\"presence\", \"server_address\", \"sip:127.0.0.1:" + port + "\")\n"
               "modparam(\"presence_xml\", \"db_url\", \"" + db + "\")\n"
               "modparam(\"presence_xml\", \"force_active\", 1)\n"
               "request_route {\n"
               "  if (!mf_process_maxfwd_header(\"10\")) { sl_send_reply(\"483\", \"Too Many Hops\"); exit; }\n"
               "  if (is_method(\"OPTIONS\") && $rU == \"ping\") { sl_send_reply(\"200\", \"OK\"); exit; }\n"
               "  if (is_method(\"PUBLISH|SUBSCRIBE\")) {\n" +
               checks + brief +
               "    if (!t_newtran()) { sl_reply_error(); exit; }\n"
               "    if (is_method(\"PUBLISH\")) handle_publish(); else handle_subscribe();\n"
               "    t_release();\n    exit;\n  }\n"
               "  if (has_totag()) {\n"
               "    if (loose_route()) { t_relay(); exit; }\n"
               "    if (is_method(\"ACK\")) { if (t_check_trans()) t_relay(); exit; }\n"
               "    sl_send_reply(\"404\", \"Not here\");\n    exit;\n  }\n"
               "  if (is_method(\"CANCEL\")) { if (t_check_trans()) t_relay(); exit; }\n"
               "  if (is_method(\"REGISTER\")) { if (!save(\"location\")) sl_reply_error(); exit; }\n"
               "  if (!lookup(\"location\")) { sl_send_reply(\"404\", \"Not Found\"); exit; }\n"
               "  t_relay();\n}\n";
    }

    std::uint16_t port_;
    PresenceOptions options_;
    int runs_ = 0;
    std::string dir_;
    std::unique_ptr<lb::Child> child_;
};

}  // namespace brenvo::test::presence_peer
