#pragma once
// The account's push settings (RFC 8599): the provider, the device token
// (prid), an optional provider parameter and whether the device refreshes its
// binding without a push. They become the Contact's pn-provider, pn-prid and
// pn-param and the REGISTER's +sip.pnsreg.

#include <string>
#include <string_view>

#include "ua/records.h"

namespace brenvo::push_binding {

// Settings with owned copies of both texts, no parameter, not waking itself.
inline agent::PushBinding new_binding(std::string_view provider, std::string_view prid) {
    agent::PushBinding out;
    out.provider = std::string(provider);
    out.prid = std::string(prid);
    return out;
}

// The same settings with the parameter replaced by a copy of `param`.
inline agent::PushBinding set_param(agent::PushBinding settings, std::string_view param) {
    settings.param = std::string(param);
    return settings;
}

}  // namespace brenvo::push_binding
