#pragma once
// A kamailio the test starts on 127.0.0.1 as a presence server for the domain
// example.com: its presence and presence_xml modules take every PUBLISH and
// SUBSCRIBE (presentities kept in memory, the tables they still open in a
// db_text directory of the test's own), its registrar binds REGISTERs
// without a challenge, and a MESSAGE or any other request outside a dialog
// goes to the contacts bound for its Request-URI. Every watcher is allowed
// (force_active), so a subscription is active at once.

// It needs no part of the library but its loopback helpers, so that tests of
// the C interface start it too; BRENVO_KAMAILIO names the program.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../nat/loopback.h"
#include "sip_ping.h"

namespace brenvo::test::presence_peer {

namespace lb = brenvo::test::loopback;

// kamailio, when it and the modules the server loads are installed; else empty.
inline std::string presence_program() {
    const std::string path = BRENVO_KAMAILIO;
    if (path.empty() || ::access(path.c_str(), X_OK) != 0) return {};
    for (const char* module : {"registrar.so", "presence.so", "presence_xml.so", "db_text.so"}) {
        if (::access((std::string("/usr/lib/x86_64-linux-gnu/kamailio/modules/") + module).c_str(), R_OK) != 0)
            return {};
    }
    return path;
}

class PresenceServer {
public:
    // `max_expires_s` caps the lifetime kamailio grants a publication or a
    // subscription; it drops an expired one within `clean_period` 1 s.
    PresenceServer(std::uint16_t port, int max_expires_s) : port_(port) {
        dir_ = ::testing::TempDir() + "kamailio_presence_" + std::to_string(::getpid()) + "_" + std::to_string(port_);
        std::filesystem::create_directories(dir_ + "/db");
        write_tables();
        std::ofstream(dir_ + "/k.cfg") << config(max_expires_s);
        child_ = std::make_unique<lb::Child>(
            std::vector<std::string>{presence_program(), "-DD", "-E", "-f", dir_ + "/k.cfg", "-m", "64", "-M", "8",
                                     "-Y", dir_, "-w", dir_},
            dir_ + "/kamailio.log");
    }
    PresenceServer(const PresenceServer&) = delete;
    PresenceServer& operator=(const PresenceServer&) = delete;
    ~PresenceServer() {
        child_.reset();
        std::filesystem::remove_all(dir_);
    }

    SocketAddress address() const { return SocketAddress(IpAddress::v4(127, 0, 0, 1), port_); }
    std::string log() const {
        std::ifstream in(dir_ + "/kamailio.log");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{});
    }
    bool ready(int wait_ms = 5000) const { return kamailio_ping::answers_options(address(), wait_ms); }

private:
    // The column lines of the tables the presence modules check at start
    // (kamailio 5.6's schema versions).
    void write_tables() const {
        const std::string db = dir_ + "/db/";
        std::ofstream(db + "version") << "table_name(string) table_version(int) \npresentity:5\nactive_watchers:12\n"
                                         "watchers:3\nxcap:4\n";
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

    std::string config(int max_expires_s) const {
        const std::string port = std::to_string(port_);
        const std::string db = "text://" + dir_ + "/db";
        return "#!KAMAILIO\ndebug=2\nlog_stderror=yes\nchildren=2\nauto_aliases=no\n"
               "listen=udp:127.0.0.1:" + port + "\nalias=\"example.com\"\n"
               "mpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n"
               "loadmodule \"kex.so\"\nloadmodule \"tm.so\"\nloadmodule \"sl.so\"\nloadmodule \"pv.so\"\n"
               "loadmodule \"rr.so\"\nloadmodule \"maxfwd.so\"\nloadmodule \"textops.so\"\n"
               "loadmodule \"siputils.so\"\nloadmodule \"usrloc.so\"\nloadmodule \"registrar.so\"\n"
               "loadmodule \"db_text.so\"\nloadmodule \"presence.so\"\nloadmodule \"presence_xml.so\"\n"
               "modparam(\"usrloc\", \"db_mode\", 0)\n"
               "modparam(\"presence\", \"db_url\", \"" + db + "\")\n"
               "modparam(\"presence\", \"subs_db_mode\", 0)\n"
               "modparam(\"presence\", \"publ_cache\", 2)\n"
               "modparam(\"presence\", \"clean_period\", 1)\n"
               "modparam(\"presence\", \"max_expires\", " + std::to_string(max_expires_s) + ")\n"
               "modparam(\"presence\", \"server_address\", \"sip:127.0.0.1:" + port + "\")\n"
               "modparam(\"presence_xml\", \"db_url\", \"" + db + "\")\n"
               "modparam(\"presence_xml\", \"force_active\", 1)\n"
               "request_route {\n"
               "  if (!mf_process_maxfwd_header(\"10\")) { sl_send_reply(\"483\", \"Too Many Hops\"); exit; }\n"
               "  if (is_method(\"OPTIONS\") && $rU == \"ping\") { sl_send_reply(\"200\", \"OK\"); exit; }\n"
               "  if (is_method(\"PUBLISH|SUBSCRIBE\")) {\n"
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
    std::string dir_;
    std::unique_ptr<lb::Child> child_;
};

}  // namespace brenvo::test::presence_peer
