// The gateway's rule tables as the tests load them: schema/rule_tables.sql,
// and the tables that hold feature rows, which the firewall tests and the
// benchmark empty before writing their own.
#pragma once

#include <string>
#include <vector>

inline const std::vector<std::string> kFeatureTables = {
    "UrlFilter",     "IpFilter",    "MacFilter",    "PortForward",
    "UserTimeGroup", "UserIpGroup", "UserBehavior", "IpQoS"};
